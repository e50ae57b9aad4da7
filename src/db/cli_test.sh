#!/usr/bin/env bash
# The command line against real files: `call` and `--summary` on a fresh database, and the start-up
# failures (a file that is not a database, a data directory that cannot be created), which must
# end the process with a fatal text on standard error naming the database path, and leave the
# file untouched. Usage: cli_test.sh PATH_TO_KELDORA
set -euo pipefail
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# run NAME ARGS...: runs keldora, keeping stdout, stderr and the exit status in $out, $err, $rc.
run() {
  set +e
  "$bin" "$@" >"$tmp/stdout" 2>"$tmp/stderr"
  rc=$?
  set -e
  out=$(cat "$tmp/stdout")
  err=$(cat "$tmp/stderr")
}

run --version
[[ $rc == 0 && $out == "0.1.0" ]] || fail "--version: $rc '$out'"

# A first start creates the file with the demonstration project.
run --data-dir "$tmp/a" --summary
[[ $rc == 0 ]] || fail "summary exited $rc: $err"
[[ $out == *"Database: $tmp/a/sqlite/keldora.db"* ]] || fail "summary does not name the file: $out"
[[ $out == *"tindrake  Tindrake (4 services)"* ]] || fail "summary lacks the seed: $out"
[[ $out == *$'\nServices: cgroup ('* || $out == *$'\nServices: process marker ('* ]] ||
  fail "summary does not say how services are tracked: $out"
[[ -z $err ]] || fail "summary wrote to stderr: $err"

# call: the JSON result on stdout with status 0, an error text on stderr with status 1.
run --data-dir "$tmp/a" call get_project '{"projectId":"tindrake"}'
[[ $rc == 0 && $out == '{"project":{"id":"tindrake","name":"Tindrake","services":[{"id":"backend",'* ]] ||
  fail "get_project: $rc '$out' '$err'"
run --data-dir "$tmp/a" call create_project '{"payload":{"name":"My Shop"}}'
[[ $rc == 0 && $out == '{"project":{"id":"my-shop","name":"My Shop","services":[],"logs":{}},"description":"","tags":[]}' ]] ||
  fail "create_project: $rc '$out' '$err'"
run --data-dir "$tmp/a" call get_project_options
[[ $rc == 0 && $out == *'"id":"my-shop"'* && $out == *'"id":"tindrake"'* ]] || fail "the new project was not kept: $out"
run --data-dir "$tmp/a" call get_project '{"projectId":"nope"}'
[[ $rc == 1 && $err == "Project not found" && -z $out ]] || fail "unknown project: $rc '$out' '$err'"
run --data-dir "$tmp/a" call get_projects '{}'
[[ $rc == 1 && $err == "command get_projects not found" ]] || fail "unknown command: $rc '$err'"
run --data-dir "$tmp/a" call create_project '{"payload":'
[[ $rc == 2 && $err == "invalid JSON arguments:"* ]] || fail "invalid JSON: $rc '$err'"

# A file that is not a database: fatal, named, untouched.
mkdir -p "$tmp/b/sqlite"
printf 'my notes, not a database\n' >"$tmp/b/sqlite/keldora.db"
before=$(sha256sum "$tmp/b/sqlite/keldora.db")
for mode in --summary call; do
  args=(--data-dir "$tmp/b" "$mode")
  [[ $mode == call ]] && args+=(get_project_options)
  run "${args[@]}"
  [[ $rc == 1 ]] || fail "$mode on a non-database exited $rc"
  [[ $err == "keldora: fatal: cannot open the database $tmp/b/sqlite/keldora.db: file is not a database" ]] ||
    fail "$mode on a non-database: '$err'"
  [[ $(sha256sum "$tmp/b/sqlite/keldora.db") == "$before" ]] || fail "$mode changed the file"
  [[ $(ls -A "$tmp/b/sqlite") == "keldora.db" ]] || fail "$mode left files beside it: $(ls -A "$tmp/b/sqlite")"
done
# The plain start (window, web mode or summary, as built) fails the same way before anything else.
run --data-dir "$tmp/b"
[[ $rc == 1 && $err == *"cannot open the database $tmp/b/sqlite/keldora.db: file is not a database"* ]] ||
  fail "plain start on a non-database: $rc '$err'"
[[ $(sha256sum "$tmp/b/sqlite/keldora.db") == "$before" ]] || fail "plain start changed the file"

# A data directory that cannot be created (a regular file in the way; root ignores mode bits).
touch "$tmp/file"
run --data-dir "$tmp/file/sub" --summary
[[ $rc == 1 && $err == "keldora: fatal: cannot open the database $tmp/file/sub/sqlite/keldora.db: Not a directory" ]] ||
  fail "uncreatable directory: $rc '$err'"

echo "cli ok"
