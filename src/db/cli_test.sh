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

# logs on a fresh data directory: the demonstration lines, said to be none of a real run.
run --data-dir "$tmp/fresh" logs tindrake
[[ $rc == 0 ]] || fail "logs of the demonstration project exited $rc: $err"
[[ $err == "(demonstration lines, not output of a real run)" ]] || fail "logs said on stderr: '$err'"
[[ $(wc -l <<<"$out") == 14 && $(head -n 1 <<<"$out") == "frontend | [09:12:04] Serving Tindrake at http://localhost:3000 🚀" &&
  $(tail -n 1 <<<"$out") == "db       | [09:04:27] Subscription: player-inventory -> 4 listeners" ]] ||
  fail "logs of the demonstration project: '$out'"
run --data-dir "$tmp/fresh" logs tindrake db -n 1 --json
[[ $rc == 0 && $(jq -c '[.projectId, .serviceId, .run, .stream, .line, .demo]' <<<"$out") == \
  '["tindrake","db",0,"stdout","[09:04:27] Subscription: player-inventory -> 4 listeners",true]' ]] ||
  fail "logs --json of a demonstration line: $rc '$out'"
# Options it cannot use: a text and status 2, before anything is read.
while IFS='|' read -r args want; do
  # shellcheck disable=SC2086 # each case is a list of arguments
  run --data-dir "$tmp/fresh" logs tindrake $args
  [[ $rc == 2 && $err == *"$want"* && -z $out ]] || fail "logs $args: $rc '$out' '$err'"
done <<'CASES'
-n many|keldora: invalid -n value 'many': expected a number of lines
-n -3|keldora: invalid -n value '-3': expected a number of lines
--since 5y|keldora: invalid --since value '5y': expected a duration such as 10m, 2h or 30s, or a time such as 2026-12-16T10:00
--since 2026-02-30|keldora: invalid --since value '2026-02-30': no such date
--grep (open|keldora: invalid search pattern: missing closing parenthesis at character 5
--colour|The following argument was not expected: --colour
CASES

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

# export and import: a project written as keldora.yaml, read into another data directory and
# written again gives the same text; directories are relative to the file's folder.
mkdir -p "$tmp/checkout"
run --data-dir "$tmp/a" call create_service '{"payload":{"projectId":"my-shop","name":"api","commands":["npm ci","npm run dev"],"directory":"'"$tmp"'/checkout/api","port":"3000","readiness":{"kind":"http","target":"http://localhost:3000/health","intervalMs":500},"restart":"on-failure","env":{"NODE_ENV":"development"},"envFile":".env","tags":["backend"]}}'
[[ $rc == 0 ]] || fail "create_service: $err"
run --data-dir "$tmp/a" export "My Shop" -o "$tmp/checkout/keldora.yaml"
[[ $rc == 0 && -z $out && -z $err ]] || fail "export: $rc '$out' '$err'"
grep -qx '    directory: api' "$tmp/checkout/keldora.yaml" || fail "export directory: $(cat "$tmp/checkout/keldora.yaml")"
run --data-dir "$tmp/into" import --yes "$tmp/checkout/keldora.yaml"
[[ $rc == 0 && $out =~ ^[a-z0-9-]+$ && $err == 'Project "My Shop" from keldora.yaml, 1 service:'* ]] ||
  fail "import: $rc '$out' '$err'"
imported=$out
run --data-dir "$tmp/into" call get_project "{\"projectId\":\"$imported\"}"
[[ $out == *'"directory":"'"$tmp"'/checkout/api"'* ]] || fail "import directory: $out"
(cd "$tmp/checkout" && "$bin" --data-dir "$tmp/into" export "$imported" >"$tmp/again.yaml") ||
  fail "export to stdout failed"
diff "$tmp/checkout/keldora.yaml" "$tmp/again.yaml" >&2 || fail "export, import, export differ"
printf 'name: Shop\nservices:\n  api:\n    commands: [x]\n    readiness:\n      kind: tcp\n' >"$tmp/bad.yaml"
run --data-dir "$tmp/into" import "$tmp/bad.yaml"
[[ $rc == 2 && -z $out &&
  $err == "$tmp/bad.yaml:6:13: services.api.readiness.kind: expected one of port, http, log, command" ]] ||
  fail "invalid file: $rc '$out' '$err'"

echo "cli ok"
