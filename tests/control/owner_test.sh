#!/usr/bin/env bash
# One owner per data directory, with real processes: web mode as the owner, `keldora call`,
# `ps` and `logs` against it and without it, a second owner refused, a killed owner's stale lock,
# and the control socket refusing another user (the client run as nobody).
# Usage: owner_test.sh PATH_TO_KELDORA
set -euo pipefail
tmp=$(mktemp -d)
owners=()
cleanup() {
  for pid in "${owners[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
# nobody must be able to run the binary and reach the directories for the refusals to mean
# anything: a copy in a directory everyone can traverse.
chmod 0711 "$tmp"
install -m 0755 "$1" "$tmp/keldora"
bin=$tmp/keldora
export SHELL=/bin/bash HOME=$tmp/home KELDORA_TEST_HOOKS=1
mkdir -p "$HOME"

fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/*.log; do [[ -f $f ]] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}

# run ARGS...: runs keldora, keeping stdout, stderr and the exit status in $out, $err, $rc.
run() {
  set +e
  "$@" >"$tmp/stdout" 2>"$tmp/stderr"
  rc=$?
  set -e
  out=$(cat "$tmp/stdout")
  err=$(cat "$tmp/stderr")
}

# start_owner DIR LOG [ENV...]: web mode in the background; waits for its socket.
start_owner() {
  local dir=$1 log=$2
  shift 2
  env "$@" "$bin" --serve --no-open --port 0 --data-dir "$dir" >"$log" 2>&1 &
  owner=$!
  owners+=("$owner")
  for _ in $(seq 1 100); do
    [[ -S $dir/keldora.sock ]] && return 0
    kill -0 "$owner" 2>/dev/null || fail "the owner on $dir exited"
    sleep 0.1
  done
  fail "no socket in $dir"
}

# running PID: the process exists and has not ended (a killed process whose new parent has not
# reaped it yet counts as ended).
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [[ ${stat##*) } != Z* ]]
}

wait_gone() {
  for _ in $(seq 1 100); do
    running "$1" || return 0
    sleep 0.1
  done
  return 1
}

dir=$tmp/data
no_owner="no Keldora is running for $dir; start one with \`keldora up\` or open the window"

# --- without an owner: store commands run here, process commands are refused -----------------
run "$bin" --data-dir "$dir" call create_service \
  '{"payload":{"projectId":"tindrake","name":"ticker","port":"9000","commands":["echo ready; exec sleep 600"]}}'
[[ $rc == 0 && $out == *'"id":"ticker"'* ]] || fail "create_service without an owner: $rc $out $err"
# name and arguments of each process command, one per line
while read -r name args; do
  run "$bin" --data-dir "$dir" call "$name" "$args"
  [[ $rc == 1 && $err == "$no_owner" && -z $out ]] || fail "$name without an owner: $rc '$out' '$err'"
done <<'CASES'
start_service {"projectId":"tindrake","serviceId":"ticker"}
list_running_services {"projectId":"tindrake"}
pty_spawn {}
owner:services {}
CASES
run "$bin" --data-dir "$dir" ps
[[ $rc == 1 && $err == "$no_owner" ]] || fail "ps without an owner: $rc '$out' '$err'"
run "$bin" --data-dir "$dir" logs Tindrake backend
[[ $rc == 0 && $out == *"uvicorn import graph ready"* ]] || fail "stored logs: $rc '$out' '$err'"

# --- one owner -----------------------------------------------------------------------------------
start_owner "$dir" "$tmp/owner.log"
first=$owner
[[ $(stat -c %a "$dir/keldora.sock") == 600 ]] || fail "socket mode $(stat -c %a "$dir/keldora.sock")"
[[ $(cat "$dir/sqlite/keldora.lock") == "$first" ]] || fail "the lock file does not name $first"

run "$bin" --serve --no-open --port 0 --data-dir "$dir"
[[ $rc == 1 && $err == "keldora: already running for $dir (pid $first)" ]] ||
  fail "second owner: $rc '$err'"

# A service started through the owner outlives the call and shows in ps.
run "$bin" --data-dir "$dir" call start_service '{"projectId":"tindrake","serviceId":"ticker"}'
[[ $rc == 0 && $out == null ]] || fail "start_service through the owner: $rc '$out' '$err'"
for _ in $(seq 1 100); do
  run "$bin" --data-dir "$dir" ps
  [[ $out == *"Tindrake  ticker   running"* ]] && break
  sleep 0.1
done
[[ $rc == 0 && $out == "PROJECT   SERVICE  STATUS   PHASE    RESTARTS  PID"* &&
  $out == *"Tindrake  ticker   running  running  0"* ]] || fail "ps: $rc '$out' '$err'"
service_pid=$(awk '$2 == "ticker" { print $6 }' <<<"$out")
if ! [[ $service_pid =~ ^[0-9]+$ ]] || ! kill -0 "$service_pid"; then fail "ps names no live pid: $out"; fi
[[ $out == *" 9000"* ]] || fail "ps lacks the port: $out"
[[ $(head -n 1 <<<"$out") == *"PORT  CPU"*"MEM"*"PORTS" ]] || fail "ps lacks what it costs: $out"

# logs -f: the live lines of the running service arrive (the owner prints "ready" once; a
# restart prints it again).
set +e
timeout 5 "$bin" --data-dir "$dir" logs tindrake ticker -f >"$tmp/follow" 2>&1 &
follower=$!
set -e
sleep 0.5
run "$bin" --data-dir "$dir" call stop_service '{"projectId":"tindrake","serviceId":"ticker"}'
wait_gone "$service_pid" || fail "the service outlived stop_service"
run "$bin" --data-dir "$dir" call start_service '{"projectId":"tindrake","serviceId":"ticker"}'
for _ in $(seq 1 50); do [[ $(grep -c '^ticker | ready$' "$tmp/follow") == 2 ]] && break; sleep 0.1; done
[[ $(grep -c '^ticker | ready$' "$tmp/follow") == 2 ]] || fail "logs -f printed no live line: $(cat "$tmp/follow")"
kill "$follower" 2>/dev/null || true

# --- a killed owner: its lock and socket file block nothing, its leftovers are stopped --------
run "$bin" --data-dir "$dir" ps
service_pid=$(awk '$2 == "ticker" { print $6 }' <<<"$out")
[[ $service_pid =~ ^[0-9]+$ ]] || fail "no pid after the restart: $out"
kill -KILL "$first"
wait_gone "$first" || fail "the owner survived SIGKILL"
[[ -S $dir/keldora.sock ]] || fail "expected the killed owner's socket file to remain"
# Without the lock nothing may stop it: a command line that only reads (or writes the store)
# cannot tell a killed owner from one that is still starting.
while read -r what; do
  # shellcheck disable=SC2086 # each case is a list of arguments
  run "$bin" --data-dir "$dir" $what
  [[ $rc == 0 ]] || fail "$what without an owner: $rc '$out' '$err'"
  running "$service_pid" || fail "$what stopped the killed owner's service"
done <<'CASES'
logs tindrake ticker
call get_project_options
--summary
CASES
start_owner "$dir" "$tmp/owner2.log"
second=$owner
wait_gone "$service_pid" || fail "the killed owner's service was not stopped at the next start"
run "$bin" --data-dir "$dir" ps
[[ $rc == 0 && $(wc -l <<<"$out") == 1 ]] || fail "ps after the restart: $out"

# Stopped by SIGTERM: what it runs stops, its socket goes.
run "$bin" --data-dir "$dir" call start_service '{"projectId":"tindrake","serviceId":"ticker"}'
for _ in $(seq 1 100); do
  run "$bin" --data-dir "$dir" ps
  service_pid=$(awk '$2 == "ticker" && $6 ~ /^[0-9]+$/ { print $6 }' <<<"$out")
  [[ -n $service_pid ]] && break
  sleep 0.1
done
kill -TERM "$second"
wait_gone "$second" || fail "the owner ignored SIGTERM"
! kill -0 "$service_pid" 2>/dev/null || fail "a service outlived its owner"
[[ ! -e $dir/keldora.sock ]] || fail "the socket outlived its owner"

# --- every way web mode and the window end stops their services ---------------------------------
# A service whose only process carries a tag of this run in its argv, so that what is left of it
# can be looked for without touching other runs on the machine.
tag=keldora-owner-test-$$
run "$bin" --data-dir "$dir" call create_service \
  "{\"payload\":{\"projectId\":\"tindrake\",\"name\":\"tagged\",\"commands\":[\"exec -a $tag sleep 600\"]}}"
[[ $rc == 0 && $out == *'"id":"tagged"'* ]] || fail "create_service tagged: $rc $out $err"
tagged_pids() { pgrep -f -- "^$tag" || true; }
start_tagged() {
  run "$bin" --data-dir "$1" call start_service '{"projectId":"tindrake","serviceId":"tagged"}'
  [[ $rc == 0 ]] || fail "start_service tagged: $rc '$out' '$err'"
  for _ in $(seq 1 100); do
    [[ -n $(tagged_pids) ]] && return 0
    sleep 0.1
  done
  fail "the tagged service never ran"
}

# SIGHUP (the terminal or the ssh connection went) ends web mode as SIGTERM does, unless it was
# ignored at start (nohup), where it stays ignored.
for hup in handled ignored; do
  log=$tmp/hup-$hup.log
  if [[ $hup == handled ]]; then
    start_owner "$dir" "$log"
  else
    start_owner "$dir" "$log" bash -c 'trap "" HUP; exec "$0" "$@"'
  fi
  start_tagged "$dir"
  kill -HUP "$owner"
  if [[ $hup == ignored ]]; then
    sleep 0.5
    kill -0 "$owner" 2>/dev/null || fail "web mode ended on a SIGHUP ignored at start"
    [[ -n $(tagged_pids) ]] || fail "a SIGHUP ignored at start stopped the service"
    kill -TERM "$owner"
  fi
  wait_gone "$owner" || fail "web mode outlived SIGHUP ($hup)"
  set +e
  wait "$owner"
  status=$?
  set -e
  [[ $status == 0 ]] || fail "web mode ended with $status after SIGHUP ($hup): $(cat "$log")"
  [[ -z $(tagged_pids) ]] || fail "a service outlived web mode's SIGHUP ($hup): $(tagged_pids)"
  [[ ! -e $dir/keldora.sock ]] || fail "the socket outlived web mode ($hup)"
done

# A client attached to web mode hears a service's last line and final status when web mode is
# stopped, although the line comes from a process that left the service (holding its output
# open for a second after the service was told to stop).
run "$bin" --data-dir "$dir" call create_service \
  '{"payload":{"projectId":"tindrake","name":"holder","commands":["trap '"'"'env -u KELDORA_SERVICE setsid sh -c \"sleep 1; echo released\" & exit 0'"'"' INT TERM; echo up; while :; do sleep 0.1; done"]}}'
[[ $rc == 0 && $out == *'"id":"holder"'* ]] || fail "create_service holder: $rc $out $err"
start_owner "$dir" "$tmp/final.log"
# Every line the owner sends, raw, until it closes the connection.
node -e '
  const fs = require("fs");
  const out = fs.openSync(process.argv[2], "w");
  const socket = require("net").createConnection(process.argv[1], () =>
    socket.write(JSON.stringify({kind: "subscribe", id: 1, keepEveryLine: true}) + "\n"));
  socket.on("data", (data) => fs.writeSync(out, data));
  socket.on("end", () => process.exit(0));
  socket.on("error", () => process.exit(1));
' "$dir/keldora.sock" "$tmp/attached" &
attached=$!
for _ in $(seq 1 100); do grep -q '"kind":"reply"' "$tmp/attached" 2>/dev/null && break; sleep 0.1; done
run "$bin" --data-dir "$dir" call start_service '{"projectId":"tindrake","serviceId":"holder"}'
for _ in $(seq 1 100); do grep -q '"line":"up"' "$tmp/attached" && break; sleep 0.1; done
grep -q '"line":"up"' "$tmp/attached" || fail "the attached client saw no output: $(cat "$tmp/attached")"
kill -TERM "$owner"
wait_gone "$owner" || fail "web mode ignored SIGTERM"
wait "$attached" || fail "the attached client ended badly: $(cat "$tmp/attached")"
holder_events=$(grep '"serviceId":"holder"' "$tmp/attached")
last_status=$(grep '"name":"service-status"' <<<"$holder_events" | tail -n 1)
[[ $last_status == *'"status":"stopped"'* ]] ||
  fail "the attached client missed the final status: $holder_events"
# Once statuses carry their phase, the final one says so.
[[ $last_status != *'"phase"'* || $last_status == *'"phase":"ended"'* ]] ||
  fail "the last status is not the final one: $last_status"
released_at=$(grep -n '"line":"released"' <<<"$holder_events" | cut -d: -f1)
final_at=$(grep -n '"name":"service-status"' <<<"$holder_events" | tail -n 1 | cut -d: -f1)
[[ -n $released_at && $released_at -lt $final_at ]] ||
  fail "the last line did not come before the final status: $holder_events"

# --- another user --------------------------------------------------------------------------------
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
chmod -R a+rX "$dir"
start_owner "$dir" "$tmp/owner3.log"
run as_nobody "$bin" --data-dir "$dir" call get_project_options
[[ $rc == 1 && $err == "keldora: cannot reach the Keldora running for $dir: Permission denied" ]] ||
  fail "nobody through a 0600 socket: $rc '$out' '$err'"
kill -TERM "$owner"
wait_gone "$owner"

# Even through a socket anyone may open (a test-only mode), the owner refuses another uid
# before reading a request, and the client refuses a server of another user before sending one.
start_owner "$dir" "$tmp/owner4.log" KELDORA_TEST_SOCKET_MODE=0666 KELDORA_LOG=warn
[[ $(stat -c %a "$dir/keldora.sock") == 666 ]] || fail "the test mode did not apply"
run as_nobody "$bin" --data-dir "$dir" call create_project '{"payload":{"name":"Intruder"}}'
[[ $rc == 1 && $err == "keldora: cannot reach the Keldora running for $dir: the socket is served by another user (uid $(id -u), pid $owner)" ]] ||
  fail "nobody through a 0666 socket: $rc '$out' '$err'"
grep -q "refused a connection from uid $(id -u nobody)" "$tmp/owner4.log" ||
  fail "no refusal logged: $(cat "$tmp/owner4.log")"
run "$bin" --data-dir "$dir" call get_project_options
[[ $rc == 0 && $out != *Intruder* ]] || fail "nobody's request ran: $out"

kill -TERM "$owner"
wait_gone "$owner"

# --- the window: a second launch brings the first to the front and exits 0 -----------------------
if command -v xvfb-run >/dev/null; then
  cat >"$tmp/windows.sh" <<'INNER'
set -u
bin=$1 dir=$2 tmp=$3 tag=$4
KELDORA_LOG=info "$bin" --data-dir "$dir" >"$tmp/window.log" 2>&1 &
first=$!
echo "$first" >"$tmp/first-window.pid"
for _ in $(seq 1 200); do [[ -S $dir/keldora.sock ]] && break; sleep 0.1; done
"$bin" --data-dir "$dir" >"$tmp/second.out" 2>&1
echo "second window: $?"
grep -c "brought the window to the front" "$tmp/window.log"
kill -0 "$first" && echo "first still running"
"$bin" --serve --no-open --port 0 --data-dir "$dir" 2>&1
echo "web mode: $?"
kill -TERM "$first"
wait "$first"
echo "first ended: $?"
# The terminal the window was started from goes: SIGHUP ends it as a close request does.
"$bin" --data-dir "$dir" >"$tmp/window-hup.log" 2>&1 &
window=$!
for _ in $(seq 1 200); do [[ -S $dir/keldora.sock ]] && break; sleep 0.1; done
"$bin" --data-dir "$dir" call start_service '{"projectId":"tindrake","serviceId":"tagged"}'
for _ in $(seq 1 100); do pgrep -f -- "^$tag" >/dev/null && break; sleep 0.1; done
pgrep -f -- "^$tag" >/dev/null && echo "tagged service running"
kill -HUP "$window"
wait "$window"
echo "window after SIGHUP: $?"
pgrep -f -- "^$tag" && echo "the tagged service outlived the window"
INNER
  run "$bin" --data-dir "$tmp/window-data" call create_service \
    "{\"payload\":{\"projectId\":\"tindrake\",\"name\":\"tagged\",\"commands\":[\"exec -a $tag sleep 600\"]}}"
  [[ $rc == 0 ]] || fail "create_service tagged for the window: $rc $out $err"
  run xvfb-run -a -s "-screen 0 1280x800x24" bash "$tmp/windows.sh" "$bin" "$tmp/window-data" "$tmp" "$tag"
  expected="second window: 0
1
first still running
keldora: already running for $tmp/window-data (pid $(head -n 1 "$tmp/first-window.pid"))
web mode: 1
first ended: 0
null
tagged service running
window after SIGHUP: 0"
  [[ $out == "$expected" ]] || fail "two windows: '$out' '$err' $(cat "$tmp/window.log" "$tmp/second.out")"
fi

echo "owner tests passed"
