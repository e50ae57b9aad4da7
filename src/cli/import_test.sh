#!/usr/bin/env bash
# `keldora import` of the files a team already has, in a real data directory: the preview stores
# nothing, --yes makes the project, and `keldora export` then shows its services as made.
# Usage: import_test.sh PATH_TO_KELDORA
set -euo pipefail
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
data=$tmp/data

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

run() {
  set +e
  out=$("$bin" --data-dir "$data" "$@" 2>"$tmp/err")
  rc=$?
  err=$(cat "$tmp/err")
  set -e
}

# The projects' names, but for the example project an empty data directory starts with.
projects() {
  "$bin" --data-dir "$data" call get_project_options |
    jq -c '[.[].project | select(.id != "tindrake") | .name]'
}

# A runner's file: the preview lists what would be made and what was left behind; nothing stored.
mkdir -p "$tmp/stack/api"
cat >"$tmp/stack/process-compose.yaml" <<'EOF'
version: "0.5"
processes:
  db:
    command: ./db.sh
    readiness_probe:
      exec: {command: test -e db.ready}
  api:
    command: ./api.sh
    working_dir: api
    environment: [PORT=3000]
    depends_on:
      db: {condition: process_healthy}
    readiness_probe:
      http_get: {host: localhost, port: 3000, path: /health}
      period_seconds: 1
    availability: {restart: on_failure}
EOF
run import "$tmp/stack/process-compose.yaml"
[[ $rc == 0 && $out == "Project \"stack\" from process runner YAML, 2 services:
  db
    directory: $tmp/stack
    command: ./db.sh
    readiness: command test -e db.ready
  api
    directory: $tmp/stack/api
    command: ./api.sh
    dependsOn: db
    readiness: http http://localhost:3000/health, timeout 3 s, every 1000 ms
    restart: on-failure
    env: PORT
not imported: version" &&
  $err == "keldora: nothing stored; run again with --yes to create the project" ]] ||
  fail "runner preview: $rc '$out' '$err'"
[[ $(projects) == '[]' ]] || fail "the preview stored: $(projects)"

run import --yes "$tmp/stack/process-compose.yaml"
[[ $rc == 0 && $out =~ ^[a-z0-9-]+$ && $err == 'Project "stack" from process runner YAML'* ]] ||
  fail "runner import: $rc '$out' '$err'"
# Written to stdout, directories are relative to where export runs.
cd "$tmp/stack"
run export stack
[[ $rc == 0 && $out == *"
services:
  api:
    directory: api
    commands:
      - ./api.sh
    dependsOn: [db]
    readiness:
      kind: http
      target: http://localhost:3000/health
      timeoutSeconds: 3
      intervalMs: 1000
    restart: on-failure
    env:
      PORT: 3000
  db:
    directory: .
    commands:
      - ./db.sh
    readiness:
      kind: command
      target: test -e db.ready" ]] || fail "runner export: $rc '$out' '$err'"

# A Procfile with a .env beside it, and a package.json whose scripts are chosen.
mkdir -p "$tmp/shop"
# shellcheck disable=SC2016 # $PORT is for the service's shell
printf 'web: ./web -p $PORT\nworker: ./work\nclock: ./clock\n' >"$tmp/shop/Procfile"
echo "PORT=5000" >"$tmp/shop/.env"
printf '{"name": "shop-ui", "scripts": {"dev": "vite", "test": "vitest"}}' >"$tmp/shop/package.json"
run import "$tmp/shop/package.json" --yes
[[ $rc == 2 && $out == $'Scripts in package.json (choose with --scripts NAME,NAME):\n  dev: vite\n  test: vitest' &&
  $err == "keldora: nothing stored; choose the scripts with --scripts" ]] ||
  fail "package.json without --scripts: $rc '$out' '$err'"
run import --yes "$tmp/shop/Procfile"
[[ $rc == 0 ]] || fail "Procfile import: $rc '$err'"
run import --yes "$tmp/shop/package.json" --scripts dev
[[ $rc == 0 ]] || fail "package.json import: $rc '$err'"
[[ $(projects) == '["shop","shop-ui","stack"]' ]] || fail "projects: $(projects)"
cd "$tmp/shop"
run export shop
[[ $out == *"  clock:
    directory: .
    commands:
      - ./clock
    envFile: .env
  web:
    directory: .
    commands:
      - ./web -p \$PORT
    envFile: .env
  worker:"* ]] || fail "Procfile export: '$out' '$err'"
run export shop-ui
[[ $out == *$'  dev:\n    directory: .\n    commands:\n      - npm run dev'* && $out != *test* ]] ||
  fail "package.json export: '$out' '$err'"

# A file that does not read names its place and stores nothing.
printf 'web: ./web\nworker\n' >"$tmp/Procfile"
run import --yes "$tmp/Procfile"
[[ $rc == 2 && -z $out && $err == "$tmp/Procfile:2:1: expected \"name: command\"" ]] ||
  fail "bad Procfile: $rc '$out' '$err'"
[[ $(projects) == '["shop","shop-ui","stack"]' ]] || fail "a bad file stored: $(projects)"

echo "import ok"
