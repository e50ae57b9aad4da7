#!/usr/bin/env bash
# `keldora up` with real services in a real data directory: start order along the dependencies,
# prefixed and padded lines, colour only on a terminal, Ctrl-C and SIGTERM stopping everything in
# reverse order with no process left (found through the service marker in /proc), and the exit
# statuses. Usage: up_test.sh PATH_TO_KELDORA
set -euo pipefail
# Job control: without it bash starts background commands with SIGINT ignored (so that a
# terminal's Ctrl-C spares them), and keldora up rightly keeps an ignored SIGINT ignored.
set -m
bin=$1
tmp=$(mktemp -d)
# An empty home and a plain bash: the login shell's start-up stays short.
export HOME=$tmp/home SHELL=/bin/bash
unset NO_COLOR
mkdir -p "$HOME"
data=$tmp/data
up_pid=
owner_pid=

# Pids of the live processes of project $1 that Keldora started (their marker ends in
# /PROJECT/SERVICE).
service_pids() {
  local f
  # Zombies have an empty environment, so only live processes match.
  for f in $(grep -lasz "^KELDORA_SERVICE=.*/$1/[^/]*\$" /proc/[0-9]*/environ 2>/dev/null); do
    f=${f#/proc/}
    echo "${f%/environ}"
  done
}

cleanup() {
  [[ -n $up_pid ]] && kill -KILL "$up_pid" 2>/dev/null || true
  [[ -n $owner_pid ]] && kill -KILL "$owner_pid" 2>/dev/null || true
  local pid
  for pid in $(service_pids up-test-shop) $(service_pids up-test-once) $(service_pids up-test-stubborn) \
    $(service_pids up-test-logs) $(service_pids up-test-file); do
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in out err; do [[ -f $tmp/$f ]] && sed "s/^/  $f: /" "$tmp/$f" >&2; done
  exit 1
}

call() { "$bin" --data-dir "$data" call "$@" >/dev/null || fail "call $*"; }

# add_service PROJECT NAME COMMAND...: a service with that chain.
add_service() {
  local project=$1 name=$2 commands
  shift 2
  commands=$(printf '%s\n' "$@" | jq -R . | jq -sc .)
  call create_service "{\"payload\":{\"projectId\":\"$project\",\"name\":\"$name\",\"commands\":$commands}}"
}

# wait_for TEXT: until a line of the output is exactly TEXT (60 s: login shells start slowly on a
# busy machine).
wait_for() {
  for _ in $(seq 600); do
    grep -qxF -- "$1" "$tmp/out" && return 0
    [[ -n $up_pid ]] && ! kill -0 "$up_pid" 2>/dev/null && fail "keldora up ended before '$1'"
    sleep 0.1
  done
  fail "no line '$1'"
}

line_of() { grep -nxF -- "$1" "$tmp/out" | head -1 | cut -d: -f1; }

# gone PID: the process has ended (a zombie not waited for yet counts as ended).
gone() { [[ ! -e /proc/$1 || $(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) == Z ]]; }

# ends_within SECONDS: keldora up ends within that many seconds; its exit status in $rc.
ends_within() {
  for _ in $(seq $(($1 * 10))); do
    gone "$up_pid" && break
    sleep 0.1
  done
  gone "$up_pid" || fail "keldora up still runs $1 s later"
  set +e
  wait "$up_pid"
  rc=$?
  set -e
  up_pid=
}

# stop_with SIGNAL: sends it to keldora up and waits for its exit status in $rc.
stop_with() {
  kill "-$1" "$up_pid"
  set +e
  wait "$up_pid"
  rc=$?
  set -e
  up_pid=
}

# check_many_lines PROJECT: a service that prints many lines into a consumer that starts late:
# the service waits for the pipe, and every line arrives once, whole and in order.
check_many_lines() {
  set +e
  "$bin" --data-dir "$data" up "$1" many 2>"$tmp/err" | { sleep 1; cat; } >"$tmp/out"
  rc=${PIPESTATUS[0]}
  set -e
  [[ $rc == 0 ]] || fail "$1: the many-line run exited $rc"
  awk -v want=200000 '
    /^many \| [0-9]+$/ { if ($3 != ++n) { print "line " $3 " where " n " was due"; bad = 1; exit } }
    END { if (!bad && n != want) { print n " of " want " lines"; bad = 1 } exit bad }' "$tmp/out" >&2 ||
    fail "$1: lines lost or out of order"
}

# A project of three services: frontend depends on api, api on db. db has a setup command that
# takes a while, so a start that does not wait for it shows. Each long-lived command notes its
# stop in a file, which gives the order of the stops.
call create_project '{"payload":{"name":"Up Test Shop"}}'
call delete_project '{"projectId":"tindrake"}'
stopped=$tmp/stopped
long_lived() {
  echo "trap 'echo $1 >> $stopped; exit 0' INT TERM; echo $1 ready; echo $1 warning >&2; while :; do sleep 0.1; done"
}
add_service up-test-shop db "sleep 1; echo migrated" "$(long_lived db)"
add_service up-test-shop api "$(long_lived api)"
add_service up-test-shop frontend "$(long_lived frontend)"
sqlite3 "$data/sqlite/keldora.db" \
  "UPDATE services SET depends_on = '[\"db\"]' WHERE id = 'api';
   UPDATE services SET depends_on = '[\"api\"]' WHERE id = 'frontend';"

# The only project, all services, output into a file; Ctrl-C.
"$bin" --data-dir "$data" up >"$tmp/out" 2>"$tmp/err" &
up_pid=$!
wait_for "frontend | frontend ready"
wait_for "api      | api ready"
wait_for "db       | db ready"
wait_for "db       ! db warning"
wait_for "db       | migrated"
(($(line_of "db       * running") < $(line_of "api      * starting"))) ||
  fail "api started before db was running"
(($(line_of "api      * running") < $(line_of "frontend * starting"))) ||
  fail "frontend started before api was running"
grep -q $'\e' "$tmp/out" && fail "colour in a file"
[[ $(service_pids up-test-shop | wc -l) -ge 3 ]] || fail "the services' processes are not there"
stop_with INT
[[ $rc == 0 ]] || fail "Ctrl-C after a clean run exited $rc"
[[ -z $(service_pids up-test-shop) ]] || fail "processes left after Ctrl-C: $(service_pids up-test-shop)"
[[ $(tr '\n' ' ' <"$stopped") == "frontend api db " ]] || fail "stop order: $(cat "$stopped")"
for name in "db      " "api     " frontend; do
  grep -qxF "$name * stopped" "$tmp/out" || fail "no stopped status for $name"
done
# Nothing but service lines on stdout; our own notes go to stderr.
grep -vqE '^(db      |api     |frontend) [|!*] ' "$tmp/out" && fail "a line without a service prefix"
grep -qF "keldora: stopping frontend, api, db" "$tmp/err" || fail "no stopping note"

# Attached to a running owner: a second `keldora up` asks the first to start its services,
# follows db and ticker (already running, left alone; ticker prints all the time) and, on Ctrl-C,
# stops only what it started and leaves within a few seconds.
: >"$stopped"
add_service up-test-shop ticker "while :; do echo tick; sleep 0.1; done"
"$bin" --data-dir "$data" up up-test-shop db ticker >"$tmp/owner-out" 2>"$tmp/owner-err" &
owner_pid=$!
for _ in $(seq 600); do grep -qxF "db     | db ready" "$tmp/owner-out" && break; sleep 0.1; done
grep -qxF "db     | db ready" "$tmp/owner-out" || fail "the owner did not start db: $(cat "$tmp/owner-err")"
"$bin" --data-dir "$data" up up-test-shop >"$tmp/out" 2>"$tmp/err" &
up_pid=$!
wait_for "frontend | frontend ready"
wait_for "api      | api ready"
wait_for "ticker   | tick"
grep -qF "keldora: db is already running" "$tmp/err" || fail "db was not followed"
grep -qF "keldora: ticker is already running" "$tmp/err" || fail "ticker was not followed"
kill -INT "$up_pid"
ends_within 3
[[ $rc == 0 ]] || fail "the attached run exited $rc"
[[ $(tr '\n' ' ' <"$stopped") == "frontend api " ]] || fail "the attached run stopped: $(cat "$stopped")"
[[ $(service_pids up-test-shop | wc -l) -ge 2 ]] || fail "db or ticker went with the attached run"

# A second Ctrl-C leaves at once, while services that ignore the first stop take their time
# (the runner kills each after a while); the owner still stops them.
call create_project '{"payload":{"name":"Up Test Stubborn"}}'
for name in one two three; do
  add_service up-test-stubborn "$name" "trap '' INT TERM; echo $name ready; while :; do sleep 0.1; done"
done
"$bin" --data-dir "$data" up up-test-stubborn >"$tmp/out" 2>"$tmp/err" &
up_pid=$!
wait_for "three | three ready"
kill -INT "$up_pid"
for _ in $(seq 100); do grep -qF "keldora: stopping " "$tmp/err" && break; sleep 0.1; done
grep -qF "keldora: stopping " "$tmp/err" || fail "the first Ctrl-C stopped nothing"
kill -INT "$up_pid"
ends_within 1
[[ $rc == 1 ]] || fail "leaving at once exited $rc"
grep -qF "keldora: leaving without waiting for" "$tmp/err" || fail "no note of leaving"
for _ in $(seq 100); do [[ -z $(service_pids up-test-stubborn) ]] && break; sleep 0.1; done
[[ -z $(service_pids up-test-stubborn) ]] || fail "the stubborn services were not stopped"

# `keldora logs -f` into a reader that goes away ends quietly with 0; into one that stops reading,
# the owner cuts it off after the stall budget, and it says how many lines were not shown.
set +e
"$bin" --data-dir "$data" logs up-test-shop ticker -n 0 -f 2>"$tmp/err" | head -1 >"$tmp/out"
rc=${PIPESTATUS[0]}
set -e
[[ $rc == 0 && ! -s $tmp/err ]] || fail "logs -f into head: $rc $(cat "$tmp/err")"
[[ $(cat "$tmp/out") == "ticker | tick" ]] || fail "logs -f printed: $(cat "$tmp/out")"
add_service up-test-shop flood "seq 1 1000000"
mkfifo "$tmp/fifo"
"$bin" --data-dir "$data" logs up-test-shop flood -f >"$tmp/fifo" 2>"$tmp/err" &
logs_pid=$!
exec 3<"$tmp/fifo"
sleep 1
call start_service '{"projectId":"up-test-shop","serviceId":"flood"}'
sleep 4
cat <&3 >/dev/null
exec 3<&-
set +e
wait "$logs_pid"
rc=$?
set -e
[[ $rc == 1 ]] || fail "logs -f that fell behind exited $rc"
grep -qE "^keldora: fell behind the service's output; [0-9]+ lines were not shown$" "$tmp/err" ||
  fail "logs -f that fell behind said: $(cat "$tmp/err")"

# Lines that come through the owner's socket are all there too, after the end of the service.
add_service up-test-shop many "seq 1 200000"
check_many_lines up-test-shop
kill -INT "$owner_pid"
set +e
wait "$owner_pid"
rc=$?
set -e
owner_pid=
[[ $rc == 0 ]] || fail "the owner exited $rc: $(cat "$tmp/owner-err")"
[[ -z $(service_pids up-test-shop) ]] || fail "processes left after the owner's Ctrl-C"
[[ $(tr '\n' ' ' <"$stopped") == "frontend api db " ]] || fail "the owner stopped: $(cat "$stopped")"

# A service by name, its dependency not chosen: the owner starts the dependency first and holds
# api until it runs; SIGTERM stops api, then the owner's end stops db.
: >"$stopped"
"$bin" --data-dir "$data" up "Up Test Shop" api >"$tmp/out" 2>"$tmp/err" &
up_pid=$!
wait_for "api | api ready"
wait_for "api * waiting for db"
stop_with TERM
[[ $rc == 0 ]] || fail "SIGTERM exited $rc"
[[ -z $(service_pids up-test-shop) ]] || fail "processes left after SIGTERM"
[[ $(tr '\n' ' ' <"$stopped") == "api db " ]] || fail "SIGTERM stopped: $(cat "$stopped")"

# With a page (builds with web mode): web mode owns the directory in a child process, serves the
# page, answers `keldora ps`; Ctrl-C stops the services, then web mode, and nothing is left. A
# SIGKILL of up takes web mode and its services with it.
if [[ ${KELDORA_TEST_WEB:-} == 1 ]]; then
  for how in INT KILL; do
    : >"$stopped"
    "$bin" --data-dir "$data" up --serve --no-open --port 0 "Up Test Shop" api >"$tmp/out" 2>"$tmp/err" &
    up_pid=$!
    wait_for "api | api ready"
    url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?token=[0-9a-f]*' "$tmp/err") || fail "no address"
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$url") == 200 ]] || fail "the page is not served"
    "$bin" --data-dir "$data" ps | grep -qE '^Up Test Shop +api +running' || fail "ps: $("$bin" --data-dir "$data" ps 2>&1)"
    stop_with "$how"
    [[ $how == KILL || $rc == 0 ]] || fail "up --serve exited $rc"
    for _ in $(seq 100); do
      [[ -z $(service_pids up-test-shop) && ! -S $data/keldora.sock ]] && ! pgrep -f -- "--serve --data-dir $data" >/dev/null && break
      sleep 0.1
    done
    [[ -z $(service_pids up-test-shop) ]] || fail "processes left after $how of up --serve"
    pgrep -f -- "--serve --data-dir $data" >/dev/null && fail "web mode left after $how of up --serve"
    # api, and db, which the owner started for it (all at once when up is killed).
    [[ $(sort "$stopped" | tr '\n' ' ') == "api db " ]] || fail "$how of up --serve stopped: $(cat "$stopped")"
  done
fi

# Services that end by themselves: up ends with them, 0 when all ended cleanly, 1 when one
# failed.
call create_project '{"payload":{"name":"Up Test Once"}}'
add_service up-test-once hello "echo hello; echo to stderr >&2"
add_service up-test-once broken "echo about to fail; exit 3"
set +e
"$bin" --data-dir "$data" up up-test-once hello >"$tmp/out" 2>"$tmp/err"
rc=$?
set -e
[[ $rc == 0 ]] || fail "a clean run exited $rc"
grep -qxF "hello | hello" "$tmp/out" || fail "no hello line"
grep -qxF "hello ! to stderr" "$tmp/out" || fail "no stderr line"
grep -qxF "hello | Process exited successfully" "$tmp/out" || fail "no exit line"
grep -qF "Stop requested" "$tmp/out" && fail "a stop reached a service that had ended"
set +e
"$bin" --data-dir "$data" up up-test-once >"$tmp/out" 2>"$tmp/err"
rc=$?
set -e
[[ $rc == 1 ]] || fail "a failed service gave $rc"
grep -qxF 'broken * degraded (Command `echo about to fail; exit 3` failed with exit code 3)' "$tmp/out" ||
  fail "no degraded status"
grep -qxF "hello  | hello" "$tmp/out" || fail "the other service did not run"

add_service up-test-once many "seq 1 200000"
check_many_lines up-test-once

# Colour: only on a terminal, and not with NO_COLOR or --no-color.
while IFS='|' read -r what environment flags want; do
  set +e
  env $environment script -qec "'$bin' --data-dir '$data' up $flags up-test-once hello" /dev/null >"$tmp/out" 2>&1
  rc=$?
  set -e
  [[ $rc == 0 ]] || fail "$what: exited $rc"
  grep -qF "hello" "$tmp/out" || fail "$what: no output"
  if [[ $want == colour ]]; then
    grep -qF $'\e[36mhello |\e[0m hello' "$tmp/out" || fail "$what: not coloured"
  else
    grep -q $'\e\\[3' "$tmp/out" && fail "$what: coloured"
  fi
done <<'CASES'
a terminal|TERM=xterm||colour
NO_COLOR set|NO_COLOR=1||plain
--no-color|TERM=xterm|--no-color|plain
CASES

# Readiness and restarts: api waits for db's port, which opens a second after db starts; a
# service that exits 1 under "on-failure" is started again.
call create_project '{"payload":{"name":"Up Test Ready"}}'
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
listen="exec python3 -c \"import socket, time; time.sleep(1); s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1', $port)); s.listen(); print('listening', flush=True); time.sleep(300)\""
call create_service "$(jq -nc --arg cmd "$listen" --arg port "$port" \
  '{payload: {projectId: "up-test-ready", name: "db", port: $port, commands: [$cmd], readiness: {kind: "port"}}}')"
call create_service '{"payload":{"projectId":"up-test-ready","name":"api","commands":["echo api up; exec sleep 300"],"dependsOn":["db"]}}'
call create_service '{"payload":{"projectId":"up-test-ready","name":"flaky","commands":["echo crashing; exit 1"],"restart":"on-failure"}}'
"$bin" --data-dir "$data" up up-test-ready >"$tmp/out" 2>"$tmp/err" &
up_pid=$!
wait_for "api   | api up"
wait_for "api   * waiting for db (port $port)"
wait_for "flaky * degraded (Command \`echo crashing; exit 1\` failed with exit code 1), restarting in 2.0 s (restart 2)"
grep -qE '^db    \* ready after [0-9.]+ s$' "$tmp/out" || fail "db was not reported ready"
(($(grep -nE '^db    \* ready after' "$tmp/out" | cut -d: -f1) < $(line_of "api   * starting"))) ||
  fail "api started before db was ready"
stop_with INT
[[ -z $(service_pids up-test-ready) ]] || fail "processes left after Ctrl-C: $(service_pids up-test-ready)"
up_pid=

# What cannot run is refused with a text and status 2.
while IFS='|' read -r what args want; do
  set +e
  # shellcheck disable=SC2086
  "$bin" --data-dir "$data" up $args >"$tmp/out" 2>"$tmp/err"
  rc=$?
  set -e
  [[ $rc == 2 ]] || fail "$what: exited $rc"
  grep -qF -- "$want" "$tmp/err" || fail "$what: $(cat "$tmp/err")"
done <<'CASES'
several projects, none named||keldora: there are several projects in
an unknown project|nowhere|keldora: no project "nowhere" in
an unknown service|up-test-once nobody|keldora: no service "nobody" in project up-test-once; its services: broken hello many
CASES
# Stored output. A service prints 300 lines, every third on stderr, and crashes; the owner is
# stopped with SIGTERM and another started: `logs -n 5` still prints its last five lines, stderr
# marked, and its next start is its second run. (Lines of two pipes are ordered as they are read,
# so the last few come with a pause between them.)
call create_project '{"payload":{"name":"Up Test Logs"}}'
add_service up-test-logs keeper "echo kept; exec sleep 600"
add_service up-test-logs crasher \
  'for i in $(seq 300); do if ((i > 294)); then sleep 0.05; fi; if ((i % 3 == 0)); then echo "line $i" >&2; else echo "line $i"; fi; done; exit 3'
logs() { "$bin" --data-dir "$data" logs up-test-logs "$@"; }
# wait_logs TEXT ARGS...: until `logs ARGS...` prints exactly TEXT.
wait_logs() {
  local want=$1
  shift
  for _ in $(seq 600); do
    [[ $(logs "$@") == "$want" ]] && return 0
    sleep 0.1
  done
  fail "logs $* never printed '$want' (last: '$(logs "$@")')"
}
start_logs_owner() {
  "$bin" --data-dir "$data" up up-test-logs keeper >"$tmp/out" 2>"$tmp/err" &
  up_pid=$!
  wait_for "keeper | kept"
}
start_logs_owner
call start_service '{"projectId":"up-test-logs","serviceId":"crasher"}'
wait_logs "crasher ! line 300" crasher -n 1
stop_with TERM
start_logs_owner
[[ $(logs crasher -n 5) == $'crasher | line 296\ncrasher ! line 297\ncrasher | line 298\ncrasher | line 299\ncrasher ! line 300' ]] ||
  fail "the crashed service's last lines: $(logs crasher -n 5)"
call start_service '{"projectId":"up-test-logs","serviceId":"crasher"}'
for _ in $(seq 600); do
  [[ $(logs crasher -n 1 --json | jq .run) == 2 && $(logs crasher -n 1) == "crasher ! line 300" ]] && break
  sleep 0.1
done
[[ $(logs crasher --grep '^line 300$' --json | jq -c '[.run, .stream, .line]' | tr '\n' ' ') == \
  '[1,"stderr","line 300"] [2,"stderr","line 300"] ' ]] || fail "both runs' last lines: $(logs crasher --grep '^line 300$' --json)"

# -n, --grep, --stderr and --since over three services whose lines take turns (each waits for the
# one before through a file), merged in the order they were printed. The second half comes more
# than a second after a time noted between the halves.
gates=$tmp/gates
mkdir -p "$gates"
gate() { echo "until [ -e $gates/$1 ]; do sleep 0.02; done"; }
add_service up-test-logs alpha "$(gate go); echo 'alpha one'; touch $gates/1; $(gate later); echo 'alpha two'; touch $gates/4; exec sleep 600"
add_service up-test-logs bravo "$(gate 1); echo 'bravo one' >&2; touch $gates/2; $(gate 4); echo 'bravo two'; touch $gates/5; exec sleep 600"
add_service up-test-logs charlie "$(gate 2); echo 'charlie one'; touch $gates/3; $(gate 5); echo 'charlie ERROR two' >&2; exec sleep 600"
for name in alpha bravo charlie; do
  call start_service "{\"projectId\":\"up-test-logs\",\"serviceId\":\"$name\"}"
done
for _ in $(seq 600); do
  [[ $(logs alpha bravo charlie | grep -c '→ \[1 of 1\]') == 3 ]] && break
  sleep 0.1
done
touch "$gates/go"
for _ in $(seq 600); do [[ -e $gates/3 ]] && break; sleep 0.1; done
sleep 1.1
since=$(date +%Y-%m-%dT%H:%M:%S)
sleep 1.1
touch "$gates/later"
wait_logs "charlie ! charlie ERROR two" charlie -n 1
while IFS='@' read -r args want; do
  # shellcheck disable=SC2086 # each case is a list of arguments
  got=$(logs ${args//SINCE/$since})
  [[ $got == "${want//;/$'\n'}" ]] || fail "logs $args printed: $got"
done <<'CASES'
alpha bravo charlie -n 6@alpha   | alpha one;bravo   ! bravo one;charlie | charlie one;alpha   | alpha two;bravo   | bravo two;charlie ! charlie ERROR two
alpha bravo charlie -n 2@bravo   | bravo two;charlie ! charlie ERROR two
charlie alpha -n 4@alpha   | alpha one;charlie | charlie one;alpha   | alpha two;charlie ! charlie ERROR two
alpha bravo charlie --grep ^ALPHA@alpha   | alpha one;alpha   | alpha two
alpha bravo charlie --grep two$ -n 2@bravo   | bravo two;charlie ! charlie ERROR two
alpha bravo charlie --stderr@bravo   ! bravo one;charlie ! charlie ERROR two
alpha bravo charlie --grep error --stderr@charlie ! charlie ERROR two
alpha bravo charlie --since SINCE@alpha   | alpha two;bravo   | bravo two;charlie ! charlie ERROR two
bravo charlie --since SINCE --grep b@bravo   | bravo two
alpha --since 2099-01-01T00:00Z@
CASES
[[ $(logs charlie -n 1 --json | jq -c '[.projectId, .serviceId, .run, .stream, .line, .seq > 0, .time > 0]') == \
  '["up-test-logs","charlie",1,"stderr","charlie ERROR two",true,true]' ]] ||
  fail "logs --json: $(logs charlie -n 1 --json)"

# -f across a restart: started while the first run prints, it shows the lines of both runs,
# none twice and none lost, history and live lines joined.
runs=$tmp/pulse-runs
add_service up-test-logs pulse \
  'n=$(( $(cat '"$runs"' 2>/dev/null || echo 0) + 1 )); echo $n >'"$runs"'; for i in $(seq 300); do echo "run $n line $i"; sleep 0.005; done; exec sleep 600'
call start_service '{"projectId":"up-test-logs","serviceId":"pulse"}'
for _ in $(seq 600); do
  printed=$(logs pulse -n 1 | sed -n 's/^pulse | run 1 line //p')
  [[ -n $printed && $printed -ge 20 ]] && break
  sleep 0.05
done
logs pulse -f >"$tmp/follow" 2>"$tmp/follow-err" &
follower=$!
wait_logs "pulse | run 1 line 300" pulse -n 1
call stop_service '{"projectId":"up-test-logs","serviceId":"pulse"}'
call start_service '{"projectId":"up-test-logs","serviceId":"pulse"}'
for _ in $(seq 600); do grep -qxF "pulse | run 2 line 300" "$tmp/follow" && break; sleep 0.1; done
kill "$follower"
wait "$follower" || true
awk '
  /^pulse \| run [0-9]+ line [0-9]+$/ { if ($6 != ++n[$4]) { print "run " $4 ": line " $6 " where " n[$4] " was due"; bad = 1; exit } }
  END { if (!bad && (n[1] != 300 || n[2] != 300)) { print n[1] " and " n[2] " lines of 300"; bad = 1 } exit bad }' "$tmp/follow" >&2 ||
  fail "logs -f across a restart: $(grep -v 'line' "$tmp/follow")"
[[ $(grep -c '^pulse | → \[1 of 1\]' "$tmp/follow") == 2 ]] || fail "logs -f lacks a run's first line"
stop_with INT
[[ -z $(service_pids up-test-logs) ]] || fail "processes left after the logs checks"

# A folder with only a keldora.yaml, on a fresh data directory: `keldora up` there makes the
# project from the file and runs it, store before web; run again with -f, it uses that project.
: >"$stopped"
fresh=$tmp/fresh-data
mkdir -p "$tmp/checkout"
cat >"$tmp/checkout/keldora.yaml" <<EOF
name: Up Test File
services:
  web:
    dependsOn: [store]
    commands: ["$(long_lived web)"]
  store:
    commands: ["$(long_lived store)"]
EOF
(cd "$tmp/checkout" && exec "$bin" --data-dir "$fresh" up) >"$tmp/out" 2>"$tmp/err" &
up_pid=$!
wait_for "web   | web ready"
wait_for "store | store ready"
(($(line_of "store * running") < $(line_of "web   * starting"))) ||
  fail "web started before store was running"
grep -qxF 'keldora: keldora.yaml: imported as the new project "Up Test File" (up-test-file)' "$tmp/err" ||
  fail "no note of the import"
stop_with TERM
[[ $rc == 0 ]] || fail "SIGTERM after the file's run exited $rc"
[[ -z $(service_pids up-test-file) ]] || fail "processes left after SIGTERM: $(service_pids up-test-file)"
[[ $(tr '\n' ' ' <"$stopped") == "web store " ]] || fail "the file's stop order: $(cat "$stopped")"
linked=$(realpath "$tmp/checkout/keldora.yaml")
[[ $("$bin" --data-dir "$fresh" call get_project_options | jq -r '.[] | select(.project.id == "up-test-file") | .project.file') == "$linked" ]] ||
  fail "the imported project is not linked to its file"
# Renamed in the file, it is still the project linked to the file.
sed -i 's/^name: Up Test File$/name: Up Test Renamed/' "$tmp/checkout/keldora.yaml"
"$bin" --data-dir "$fresh" up -f "$tmp/checkout/keldora.yaml" >"$tmp/out" 2>"$tmp/err" &
up_pid=$!
wait_for "web   | web ready"
grep -qxF "keldora: $tmp/checkout/keldora.yaml: using the existing project \"Up Test File\" (up-test-file)" "$tmp/err" ||
  fail "the second run did not use the project"
stop_with INT
[[ $rc == 0 && -z $(service_pids up-test-file) ]] || fail "Ctrl-C after the second run: $rc"
[[ $("$bin" --data-dir "$fresh" call get_project_options | jq '[.[] | select(.project.name == "Up Test File")] | length') == 1 ]] ||
  fail "the file was imported twice"
printf 'name: Broken\nservices:\n  web: {}\n' >"$tmp/broken.yaml"
set +e
"$bin" --data-dir "$fresh" up -f "$tmp/broken.yaml" >"$tmp/out" 2>"$tmp/err"
rc=$?
set -e
[[ $rc == 2 && $(cat "$tmp/err") == "$tmp/broken.yaml:3:3: services.web.commands: At least one command is required to create a service" ]] ||
  fail "a broken file: $rc"

echo "keldora up: all checks passed"
