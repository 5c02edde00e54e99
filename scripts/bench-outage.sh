#!/usr/bin/env bash
# Measures the agent with its server away: the time from process start to the job loop when the
# server is down at start-up (a closed port, and a port that accepts and never answers), and
# the log bytes written per hour of an outage in the job loop (the server refused for a while,
# then back), with the lines that outage wrote most.
#
# usage: scripts/bench-outage.sh [--start-up | --no-start-up] [--outage SECONDS]
#                                [--agent BIN --home DIR]
#   --start-up     only the start-up figures
#   --no-start-up  only the outage
#   --outage    length of the outage in the job loop (default 150); 0 skips it
#   --agent     an agent binary to measure instead of the release build of build/demo/, with
#   --home      the home compiled into that binary (its config.ini and logs are replaced)
# Runs in a network namespace of its own (loopback only): nothing leaves the machine, and the
# fixed push port does not meet another agent's.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUN=$ROOT/build/demo/outage
START_UP_ONLY=0
SKIP_START_UP=0
OUTAGE=150
AGENT_BIN=${AGENT_BIN:-}
AGENT_HOME_DIR=${AGENT_HOME_DIR:-}
ARGS=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --start-up) START_UP_ONLY=1; shift ;;
    --no-start-up) SKIP_START_UP=1; shift ;;
    --outage) OUTAGE=$2; shift 2 ;;
    --agent) AGENT_BIN=$2; shift 2 ;;
    --home) AGENT_HOME_DIR=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ -z "${BENCH_OUTAGE_INSIDE:-}" ]; then
  if [ -z "$AGENT_BIN" ]; then
    # shellcheck source=lib/sandbox.sh
    . "$ROOT/scripts/lib/sandbox.sh"
    "$ROOT/scripts/install-deps.sh" >/dev/null
    sandbox_build >/dev/null
    AGENT_BIN=$AGENT
    AGENT_HOME_DIR=$HOME_DIR
    DEVSERVER_BIN=$DEVSERVER
  else
    [ -n "$AGENT_HOME_DIR" ] || { echo "bench: --agent needs --home" >&2; exit 2; }
    DEVSERVER_BIN=$(find "$ROOT/build" -type f -name devserver -perm -u+x | head -n 1)
  fi
  [ -x "$DEVSERVER_BIN" ] || { echo "bench: no devserver built" >&2; exit 1; }
  export BENCH_OUTAGE_INSIDE=1 AGENT_BIN AGENT_HOME_DIR DEVSERVER_BIN
  exec unshare -n "$0" "${ARGS[@]}"
fi

ip link set lo up
rm -rf "$RUN"
mkdir -p "$RUN"
HOME_DIR=${AGENT_HOME_DIR%/}
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

fresh_home() {
  rm -rf "$HOME_DIR"
  mkdir -p "$HOME_DIR"
}

# write_config URL CA REFRESH_CYCLE
write_config() {
  cat >"$HOME_DIR/config.ini" <<CONFIG
[General]
server_url = $1
agent_version = 1.0.0
authorization = Basic ZGVtby1hZ2VudDpkZW1vLXNlY3JldA==
activation_code = DEMO-ACTIVATION
secure_auth = Basic ZGVtby1hZ2VudDpkZW1vLXNlY3JldC0y
agent_id = 0
ca_bundle = $2
probe_address = 127.0.0.1

[Configuration]
refresh_cycle = $3
discovery_cycle = 1440
metermonitor_cycle = 5
meterdata_cycle = 60
patch_cycle = 0
repo_cycle = 0
allow_direct_download = False
connected = 0
CONFIG
  chmod 600 "$HOME_DIR/config.ini"
}

# A TCP relay to the development server: SIGUSR1 closes its port (connections refused, the
# open ones cut), SIGUSR2 opens it again. "silent" mode accepts and never answers.
relay() {
  exec python3 - "$@" <<'PY'
import os, signal, socket, sys, threading
mode, port_file = sys.argv[1], sys.argv[2]
target = int(sys.argv[3]) if len(sys.argv) > 3 else 0
state = {"sock": None, "port": 0, "conns": []}
lock = threading.Lock()
def listen():
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", state["port"])); s.listen(64)
    state["port"] = s.getsockname()[1]; state["sock"] = s
    threading.Thread(target=accept, args=(s,), daemon=True).start()
def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d: break
            b.sendall(d)
    except OSError: pass
    for x in (a, b):
        try: x.close()
        except OSError: pass
def accept(s):
    while True:
        try: c, _ = s.accept()
        except OSError: return
        with lock: state["conns"].append(c)
        if mode == "silent": continue
        try: u = socket.create_connection(("127.0.0.1", target))
        except OSError: c.close(); continue
        with lock: state["conns"].append(u)
        threading.Thread(target=pipe, args=(c, u), daemon=True).start()
        threading.Thread(target=pipe, args=(u, c), daemon=True).start()
def down(*_):
    with lock:
        if state["sock"]:
            # shutdown wakes the accepting thread; a bare close would leave the port listening
            try: state["sock"].shutdown(socket.SHUT_RDWR)
            except OSError: pass
            state["sock"].close(); state["sock"] = None
        for c in state["conns"]:
            try: c.shutdown(socket.SHUT_RDWR); c.close()
            except OSError: pass
        state["conns"] = []
def up(*_):
    if state["sock"] is None: listen()
signal.signal(signal.SIGUSR1, down); signal.signal(signal.SIGUSR2, up)
listen()
open(port_file + ".tmp", "w").write(str(state["port"])); os.rename(port_file + ".tmp", port_file)
while True: signal.pause()
PY
}

wait_for_file() {
  for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.05; done
  return 1
}

now_ms() { date +%s%3N; }

# start_agent: sets AGENT_PID.
start_agent() {
  "$AGENT_BIN" >"$RUN/agent.out" 2>&1 &
  AGENT_PID=$!
  PIDS+=("$AGENT_PID")
}

# wait_for_loop LIMIT_S: seconds from now until "Entering the job loop", or "none".
wait_for_loop() {
  local start; start=$(now_ms)
  local limit=$(($1 * 10))
  for _ in $(seq "$limit"); do
    if grep -q "Entering the job loop" "$HOME_DIR/logs/main.log" 2>/dev/null; then
      echo "$(( ($(now_ms) - start) ))"
      return
    fi
    sleep 0.1
  done
  echo none
}

stop_agent() {
  kill -TERM "$AGENT_PID" 2>/dev/null || true
  wait "$AGENT_PID" 2>/dev/null || true
}

# A CA file that trusts nothing the relay could show: the start-up runs never reach TLS anyway.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$RUN/none.key" -out "$RUN/none.pem" \
  -subj /CN=none -days 1 >/dev/null 2>&1

start_up_case() {
  local name=$1 url=$2
  fresh_home
  write_config "$url" "$RUN/none.pem" 15
  local start; start=$(now_ms)
  start_agent
  local waited; waited=$(wait_for_loop 1500)
  if [ "$waited" = none ]; then
    echo "start-up, server $name: no job loop within 1500 s"
  else
    local total=$(( $(now_ms) - start ))
    printf 'start-up, server %s: %.1f s from start to "Entering the job loop"\n' "$name" \
      "$(echo "$total / 1000" | bc -l)"
  fi
  stop_agent
}

if [ "$SKIP_START_UP" = 0 ]; then
  # A port nothing listens on: bound for its number, then closed.
  closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  start_up_case "on a closed port" "https://127.0.0.1:$closed_port/api"
  relay silent "$RUN/silent.port" &
  PIDS+=("$!")
  wait_for_file "$RUN/silent.port"
  start_up_case "accepting and never answering" "https://127.0.0.1:$(cat "$RUN/silent.port")/api"
fi

[ "$START_UP_ONLY" = 1 ] && exit 0
[ "$OUTAGE" -gt 0 ] || exit 0

# The outage: enrolled against the development server through the relay, then the relay's
# port closed for OUTAGE seconds, then open again. A package whose install outlasts the start
# of the outage leaves a deployment report to retry through it.
mkdir -p "$RUN/packages"
printf '#!/bin/sh\nsleep 20\necho installed\n' >"$RUN/packages/slow-install.sh"
"$DEVSERVER_BIN" --ca-out "$RUN/devserver-ca.pem" --zmq-port 0 --console-port 0 \
  --package-dir "$RUN/packages" \
  --scenario <(echo '{"agentId": 57, "checkins": [{"skipServiceDiscovery": true, "commandList": []}], "idle": {"skipServiceDiscovery": true, "commandList": []}}') \
  >"$RUN/devserver.log" 2>&1 &
PIDS+=("$!")
for _ in $(seq 100); do grep -q "^devserver console on" "$RUN/devserver.log" && break; sleep 0.1; done
server_port=$(sed -n 's/^devserver ready on https:\/\/127.0.0.1:\([0-9]*\)\/api.*/\1/p' "$RUN/devserver.log")
console=$(sed -n 's/^devserver console on \(http[^ ]*\).*/\1/p' "$RUN/devserver.log")
[ -n "$server_port" ] && [ -n "$console" ] || { cat "$RUN/devserver.log"; exit 1; }
relay forward "$RUN/relay.port" "$server_port" &
RELAY_PID=$!
PIDS+=("$RELAY_PID")
wait_for_file "$RUN/relay.port"
fresh_home
write_config "https://localhost:$(cat "$RUN/relay.port")/api" "$RUN/devserver-ca.pem" 1
start_agent
[ "$(wait_for_loop 300)" != none ] || { echo "bench: no job loop"; exit 1; }
curl -s -H "Host: ${console#http://}" -H 'Content-Type: application/json' \
  -d '{"kind": "package", "file": "slow-install.sh", "action": "INSTALL", "installCommand": "sh slow-install.sh"}' \
  "$console/api/queue" >/dev/null
for _ in $(seq 300); do
  grep -q "GET /api/files/" "$RUN/devserver.log" && break
  sleep 0.1
done
grep -q "GET /api/files/" "$RUN/devserver.log" || echo "bench: the package was not fetched; no report to retry" >&2
sleep 1

log_bytes() { du -sb "$HOME_DIR/logs" | cut -f1; }
for f in "$HOME_DIR"/logs/*.log; do cp "$f" "$RUN/before.$(basename "$f")"; done
before=$(log_bytes)
kill -USR1 "$RELAY_PID"
sleep "$OUTAGE"
during=$(( $(log_bytes) - before ))
for f in "$HOME_DIR"/logs/*.log; do
  b="$RUN/before.$(basename "$f")"
  [ -f "$b" ] || : >"$b"
  tail -c +"$(( $(stat -c %s "$b") + 1 ))" "$f" >"$RUN/outage.$(basename "$f")"
done
kill -USR2 "$RELAY_PID"
sleep 75  # one refresh cycle and a few deployment cycles with the server back
after=$(( $(log_bytes) - before - during ))
printf 'outage of %s s: %s bytes of log lines (%s bytes per hour); %s bytes in the 75 s after it\n' \
  "$OUTAGE" "$during" "$(( during * 3600 / OUTAGE ))" "$after"
echo "bytes per log file during the outage:"
for f in "$RUN"/outage.*.log; do printf '  %-16s %s\n' "${f##*/outage.}" "$(stat -c %s "$f")"; done
echo "most written lines during the outage (count, text without time stamps):"
cat "$RUN"/outage.*.log | sed -E 's/^[0-9-]+ [0-9:,.]+ *//; s/[0-9]+/N/g' | cut -c1-110 |
  sort | uniq -c | sort -rn | head -n 12
echo "recovery lines:"
grep -h "answered again" "$HOME_DIR"/logs/*.log || echo "  (none)"
