#!/usr/bin/env bash
# Builds the agent with a sandbox home under build/demo/, runs it for about a minute against
# the development server (tools/devserver) and shows what happened. Nothing needs root and
# nothing leaves 127.0.0.1.
#
# usage: scripts/demo.sh [--seconds N]   (N: how long the agent runs after its first check-in)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUN=$ROOT/build/demo/run
SECONDS_AFTER_CHECKIN=60
WOL_PORT=40009
# shellcheck source=lib/sandbox.sh
. "$ROOT/scripts/lib/sandbox.sh"

while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECONDS_AFTER_CHECKIN=$2; shift 2 ;;
    -h|--help) sed -n '2,6p' "$0"; exit 0 ;;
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
  --wol-port "$WOL_PORT" --upload-dir "$RUN/uploads"
grep "^devserver ready" "$RUN/devserver.log"
write_sandbox_config 1
cp "$HOME_DIR/config.ini" "$RUN/config.ini.before"

wait_s=$(start_up_wait 300)
if [ "$wait_s" -gt 0 ]; then
  echo "note: the agent holds its first check-in until the machine has been up 300 s" \
       "(its start-up delay): ${wait_s} s more, and the demo waits with it"
fi

say "Starting the agent ($AGENT)"
AGENT_START=$(date +%s.%N)
"$AGENT" >"$RUN/agent.out" 2>&1 &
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
for _ in $(seq "$SECONDS_AFTER_CHECKIN"); do
  kill -0 "$AGENT_PID" 2>/dev/null || break
  sleep 1
done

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

say "The agent's command.log"
sed 's/^/  /' "$HOME_DIR/logs/command.log" 2>/dev/null || echo "  (no command.log)"

say "config.ini changes"
changes=$(diff "$RUN/config.ini.before" "$HOME_DIR/config.ini" | grep '^[<>] .' || true)
echo "${changes:-(none)}" | sed 's/^/  /'

say "Summary"
status=0
python3 - "$RUN/summary.json" "$HOME_DIR" "$agent_status" <<'EOF' || status=$?
import json, os, re, sqlite3, sys
summary = json.load(open(sys.argv[1]))
home, agent_status = sys.argv[2], sys.argv[3]
config = open(os.path.join(home, "config.ini")).read()
command_log = open(os.path.join(home, "logs", "command.log")).read() if os.path.exists(
    os.path.join(home, "logs", "command.log")) else ""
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
    ("commands acknowledged: %s" % summary["acknowledged"],
     all(i in summary["acknowledged"] for i in (101, 102, 103, 104))),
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
