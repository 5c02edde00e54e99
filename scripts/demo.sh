#!/usr/bin/env bash
# Builds the agent with a sandbox home under build/demo/, runs it for about a minute against
# the development server (tools/devserver), deploys a script package through the server's web
# console and shows what happened. Nothing needs root and nothing leaves 127.0.0.1.
#
# usage: scripts/demo.sh [--seconds N] [--console] [--console-port N]
#   --seconds N       how long the agent runs after its first check-in (default 60)
#   --console         keep the server and the agent running until Ctrl-C, to use the console
#   --console-port N  the console's port on 127.0.0.1 (default 0: a free one, printed)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUN=$ROOT/build/demo/run
SECONDS_AFTER_CHECKIN=60
WOL_PORT=40009
CONSOLE_PORT=0
KEEP_RUNNING=""
# shellcheck source=lib/sandbox.sh
. "$ROOT/scripts/lib/sandbox.sh"

while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECONDS_AFTER_CHECKIN=$2; shift 2 ;;
    --console) KEEP_RUNNING=yes; shift ;;
    --console-port) CONSOLE_PORT=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "demo: unknown argument $1" >&2; exit 2 ;;
  esac
done

say() { printf '\n== %s\n' "$*"; }

say "Installing what is missing"
"$ROOT/scripts/install-deps.sh"

say "Building the agent and the development server (home: $HOME_DIR/)"
sandbox_build
sandbox_reset
trap sandbox_cleanup EXIT

say "Starting the development server"
start_devserver --scenario "$ROOT/tools/devserver/scenarios/demo.json" \
  --wol-port "$WOL_PORT" --upload-dir "$RUN/uploads" --console-port "$CONSOLE_PORT"
grep "^devserver ready" "$RUN/devserver.log"
CONSOLE_URL=$(sed -n 's/^devserver console on \([^ ]*\) .*/\1/p' "$RUN/devserver.log")
echo "console: $CONSOLE_URL  (open it in a browser on this machine while the demo runs)"
write_sandbox_config 1
cp "$HOME_DIR/config.ini" "$RUN/config.ini.before"

wait_s=$(start_up_wait 300)
if [ "$wait_s" -gt 0 ]; then
  echo "note: the agent holds its first check-in until the machine has been up 300 s" \
       "(its start-up delay): ${wait_s} s more, and the demo waits with it"
fi

say "Starting the agent ($AGENT)"
AGENT_START=$(date +%s.%N)
setsid "$AGENT" >"$RUN/agent.out" 2>&1 &
AGENT_PID=$!

first_checkin=""
deadline=$((SECONDS + wait_s + 60))
while [ $SECONDS -lt $deadline ]; do
  if grep -q "POST /api/agent/refresh" "$RUN/devserver.log"; then first_checkin=yes; break; fi
  kill -0 "$AGENT_PID" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$first_checkin" ]; then
  echo "demo: the agent did not check in; its output and error log follow" >&2
  cat "$RUN/agent.out" "$HOME_DIR/logs/error.log" 2>/dev/null >&2 || true
  exit 1
fi
echo "first check-in $(awk -v s="$AGENT_START" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1f", n - s }') s after start;" \
     "letting the agent run for ${SECONDS_AFTER_CHECKIN} s"

say "Deploying the built-in script package through the console ($CONSOLE_URL)"
queued=$(curl -sS --max-time 10 -H 'Content-Type: application/json' \
  -d '{"kind": "package", "file": "hello-console.sh", "action": "INSTALL"}' \
  "${CONSOLE_URL}api/queue")
echo "  $queued" | cut -c1-200
PACKAGE_ID=$(python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])' <<<"$queued")

# The command's result, as the console has it ("" while there is none).
deployment_result() {
  curl -sS --max-time 5 "${CONSOLE_URL}api/state" | python3 -c '
import json, sys
state = json.load(sys.stdin)
for d in state["deployments"]:
    if d["id"] == int(sys.argv[1]) and d["success"] is not None:
        print("success" if d["success"] else "failed", ",".join(d["results"]))' "$PACKAGE_ID" \
    2>/dev/null || true
}
end=$((SECONDS + SECONDS_AFTER_CHECKIN))
# The agent's start-up discovery can hold its next check-in for a few minutes.
while [ $SECONDS -lt $end ] || { [ -z "$(deployment_result)" ] && [ $SECONDS -lt $((end + 240)) ]; }; do
  kill -0 "$AGENT_PID" 2>/dev/null || break
  sleep 1
done
echo "  deployment $PACKAGE_ID: $(deployment_result || true)"

SCREENSHOT=$RUN/console.png
if python3 "$ROOT/tests/devserver/console_browser_test.py" --screenshot "$SCREENSHOT" \
     "$CONSOLE_URL" >/dev/null 2>&1; then
  echo "  a picture of the console: $SCREENSHOT"
fi

if [ -n "$KEEP_RUNNING" ]; then
  say "Server and agent keep running: console on $CONSOLE_URL  (Ctrl-C stops both)"
  # The agent and the server run in sessions of their own, so Ctrl-C reaches only this
  # script; it stops them as below.
  stop_asked=""
  trap 'stop_asked=yes' INT
  while [ -z "$stop_asked" ] && kill -0 "$AGENT_PID" 2>/dev/null && kill -0 "$SERVER_PID" 2>/dev/null; do
    sleep 1 || true
  done
  trap - INT
  echo
fi

say "Stopping the agent (SIGTERM)"
agent_status="did not stop within 15 s"
if kill -TERM "$AGENT_PID" 2>/dev/null; then
  for _ in $(seq 150); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
  if ! kill -0 "$AGENT_PID" 2>/dev/null; then
    set +e; wait "$AGENT_PID"; code=$?; set -e
    agent_status="exit status $code"
  fi
else
  set +e; wait "$AGENT_PID"; code=$?; set -e
  agent_status="had already ended (exit status $code)"
fi
AGENT_PID=""
kill -TERM "$SERVER_PID"
wait "$SERVER_PID" || true
SERVER_PID=""

say "Requests the server received"
sed -n '/^devserver ready/,/^devserver stopped/p' "$RUN/devserver.log" | sed '1d;$d'

say "The package deployment in the agent's deployment.log"
grep -E "command $PACKAGE_ID|successfully|Executing command" "$HOME_DIR/logs/deployment.log" 2>/dev/null \
  | cut -c1-160 | sed 's/^/  /' || echo "  (no deployment.log)"

say "The agent's command.log"
sed 's/^/  /' "$HOME_DIR/logs/command.log" 2>/dev/null || echo "  (no command.log)"

say "config.ini changes"
changes=$(diff "$RUN/config.ini.before" "$HOME_DIR/config.ini" | grep '^[<>] .' || true)
echo "${changes:-(none)}" | sed 's/^/  /'

say "Summary"
status=0
python3 - "$RUN/summary.json" "$HOME_DIR" "$agent_status" "$PACKAGE_ID" <<'EOF' || status=$?
import json, os, re, sqlite3, sys
summary = json.load(open(sys.argv[1]))
home, agent_status, package_id = sys.argv[2], sys.argv[3], int(sys.argv[4])
config = open(os.path.join(home, "config.ini")).read()
command_log = open(os.path.join(home, "logs", "command.log")).read() if os.path.exists(
    os.path.join(home, "logs", "command.log")) else ""
deployment_log = open(os.path.join(home, "logs", "deployment.log")).read() if os.path.exists(
    os.path.join(home, "logs", "deployment.log")) else ""
def setting(key):
    m = re.search(r"^%s\s*=\s*(.*)$" % key, config, re.M)
    return m.group(1).strip() if m else None
results = {r["commandId"]: r["success"] for r in summary["results"]}
checks = [
    ("enrolled: agent_id in config.ini is %s" % setting("agent_id"),
     setting("agent_id") == str(summary["assignedAgentId"])),
    ("UPDATE_CONFIG 101 applied (discovery_cycle = %s) and reported" % setting("discovery_cycle"),
     setting("discovery_cycle") == "720" and results.get(101) is True),
    ("EXECUTE_COMMAND 102 ran (output in command.log)",
     "hello from" in command_log),
    ("WAKE_ON_LAN_COMMAND 103: magic packet on 127.0.0.1:40009 %s, status %s" % (
        summary["wolPackets"], summary["wolStatus"]),
     "00:1a:2b:3c:4d:5e" in summary["wolPackets"] and any(
         w["id"] == 7 and w["wolStatus"] == 1 for w in summary["wolStatus"])),
    ("push answered: %d push(es) sent, %d check-in(s) after a push, command 104 ran" % (
        summary["pushesSent"], summary["refreshesAfterPush"]),
     summary["refreshesAfterPush"] >= 1 and "answered the push" in command_log),
    ("package deployment %d: downloaded %s, states %s, result %s" % (
        package_id, [d["file"] for d in summary["downloads"] if d["commandId"] == package_id],
        [u["commandState"] for u in summary["statusUpdates"] if u["commandId"] == package_id],
        [(r["success"], r.get("result")) for r in summary["results"] if r["commandId"] == package_id]),
     any(d["commandId"] == package_id for d in summary["downloads"]) and
     {"commandId": package_id, "commandState": "IN_PROGRESS"} in summary["statusUpdates"] and
     {"commandId": package_id, "success": True, "result": "SUCCESS"} in summary["results"]),
    ("deployment.log: DOWNLOAD_SUCCESS then EXECUTE_SUCCESS for %d" % package_id,
     re.search(r"command %d status .*DOWNLOAD_SUCCESS[\s\S]*command %d status .*EXECUTE_SUCCESS" % (
         package_id, package_id), deployment_log) is not None),
    ("commands acknowledged: %s" % summary["acknowledged"],
     all(i in summary["acknowledged"] for i in (101, 102, 103, 104, package_id))),
    ("agent stopped by SIGTERM: %s" % agent_status, agent_status == "exit status 0"),
]
db = os.path.join(home, "agent.db")
if os.path.exists(db):
    state = sqlite3.connect(db).execute("PRAGMA integrity_check").fetchone()[0]
    checks.append(("agent.db integrity: %s" % state, state == "ok"))
print("  %d requests, %d check-ins" % (summary["requests"], summary["refreshes"]))
for text, ok in checks:
    print("  [%s] %s" % ("ok" if ok else "MISSING", text))
sys.exit(0 if all(ok for _, ok in checks) else 1)
EOF
echo
echo "Files: $RUN/ (server log, summary.json, agent output) and $HOME_DIR/ (config.ini, agent.db, logs/)"
exit $status
