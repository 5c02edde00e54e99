#!/usr/bin/env bash
# Builds the agent with a sandbox home under build/demo/, runs it for about a minute against
# the development server (tools/devserver), deploys a script package through the server's web
# console and tells what happened. Nothing needs root and nothing leaves the loopback network.
# Its ports are free ones, so two demos on one machine do not meet; the agent's push port is
# fixed, so each demo's server takes a loopback address where that port is free.
#
# usage: scripts/demo.sh [-v] [--seconds N] [--console] [--console-port N]
#   -v                also show the installation, the build, every request and the agent's logs
#   --seconds N       how long the agent runs after its first check-in (default 60)
#   --console         keep the server and the agent running until Ctrl-C, to use the console
#   --console-port N  the console's port on 127.0.0.1 (default 0: a free one, printed)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUN=$ROOT/build/demo/run
SECONDS_AFTER_CHECKIN=60
CONSOLE_PORT=0
KEEP_RUNNING=""
VERBOSE=""
# shellcheck source=lib/sandbox.sh
. "$ROOT/scripts/lib/sandbox.sh"

while [ $# -gt 0 ]; do
  case "$1" in
    -v|--verbose) VERBOSE=yes; shift ;;
    --seconds) SECONDS_AFTER_CHECKIN=$2; shift 2 ;;
    --console) KEEP_RUNNING=yes; shift ;;
    --console-port) CONSOLE_PORT=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "demo: unknown argument $1" >&2; exit 2 ;;
  esac
done

# say: a heading, shown with -v only; tell: a line of the story, always shown.
say() { if [ -n "$VERBOSE" ]; then printf '\n== %s\n' "$*"; fi; }
tell() { printf '%s\n' "$*"; }
# quietly LOG COMMAND...: the command's output goes to LOG, and to the terminal with -v or
# when the command fails.
quietly() {
  local log=$1
  shift
  if [ -n "$VERBOSE" ]; then "$@" 2>&1 | tee "$log"; return "${PIPESTATUS[0]}"; fi
  "$@" >"$log" 2>&1 || { cat "$log" >&2; return 1; }
}
mkdir -p "$DEMO"

say "Installing what is missing"
quietly "$DEMO/install.log" "$ROOT/scripts/install-deps.sh"

say "Building the agent and the development server (home: $HOME_DIR/)"
quietly "$DEMO/build.log" sandbox_build
compiled=$(grep -c 'Building CXX object' "$DEMO/build.log" || true)
if [ "$compiled" = 0 ]; then
  tell "build: nothing to rebuild ($BUILD)"
else
  tell "build: $compiled source files compiled ($BUILD, log: $DEMO/build.log)"
fi
sandbox_reset
trap sandbox_cleanup EXIT

say "Starting the development server"
WOL_PORT=$(free_udp_port)
PUSH_ADDRESS=$(free_push_address)
push_flags=(--address "$PUSH_ADDRESS")
if [ -z "$PUSH_ADDRESS" ]; then
  # Every loopback address has port 9449 taken (a listener on all addresses): no pushes.
  push_flags=(--zmq-port 0)
  tell "note: port 9449 is in use on every loopback address; the demo runs without pushes"
fi
# The scenario with this run's wake-on-LAN port.
sed "s/\"wolport\": 40009/\"wolport\": $WOL_PORT/" "$ROOT/tools/devserver/scenarios/demo.json" \
  >"$RUN/scenario.json"
start_devserver --scenario "$RUN/scenario.json" "${push_flags[@]}" \
  --wol-port "$WOL_PORT" --upload-dir "$RUN/uploads" --console-port "$CONSOLE_PORT"
CONSOLE_URL=$(sed -n 's/^devserver console on \([^ ]*\) .*/\1/p' "$RUN/devserver.log")
if [ -n "$VERBOSE" ]; then grep "^devserver ready" "$RUN/devserver.log"; fi
tell "server: $SERVER_URL, push tcp://${PUSH_ADDRESS:-none}:9449, wake-on-LAN on udp 127.0.0.1:$WOL_PORT"
tell "console: $CONSOLE_URL (open it in a browser on this machine while the demo runs)"
write_sandbox_config 1
cp "$HOME_DIR/config.ini" "$RUN/config.ini.before"

wait_s=$(start_up_wait 300)
if [ "$wait_s" -gt 0 ]; then
  tell "note: the agent holds its first check-in until the machine has been up 300 s" \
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
tell "agent: started (pid $AGENT_PID), first check-in" \
     "$(awk -v s="$AGENT_START" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1f", n - s }') s later;" \
     "it runs ${SECONDS_AFTER_CHECKIN} s more"

say "Deploying the built-in script package through the console ($CONSOLE_URL)"
queued=$(curl -sS --max-time 10 -H 'Content-Type: application/json' \
  -d '{"kind": "package", "file": "hello-console.sh", "action": "INSTALL"}' \
  "${CONSOLE_URL}api/queue")
if [ -n "$VERBOSE" ]; then echo "  $queued" | cut -c1-200; fi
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
if [ -n "$VERBOSE" ]; then echo "  deployment $PACKAGE_ID: $(deployment_result || true)"; fi

SCREENSHOT=$RUN/console.png
python3 "$ROOT/tests/devserver/console_browser_test.py" --screenshot "$SCREENSHOT" \
  "$CONSOLE_URL" >/dev/null 2>&1 || SCREENSHOT=""
# What the console shows, for the story below.
curl -sS --max-time 5 "${CONSOLE_URL}api/state" >"$RUN/state.json" 2>/dev/null || echo '{}' >"$RUN/state.json"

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

if [ -n "$VERBOSE" ]; then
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
fi

status=0
python3 - "$RUN/summary.json" "$HOME_DIR" "$agent_status" "$PACKAGE_ID" "$RUN/state.json" \
  "$WOL_PORT" "$VERBOSE" <<'EOF' || status=$?
import json, os, re, sqlite3, sys
summary = json.load(open(sys.argv[1]))
home, agent_status, package_id = sys.argv[2], sys.argv[3], int(sys.argv[4])
console_state = json.load(open(sys.argv[5]))
wol_port, verbose = sys.argv[6], sys.argv[7] == "yes"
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
    ("WAKE_ON_LAN_COMMAND 103: magic packet on 127.0.0.1:%s %s, status %s" % (
        wol_port, summary["wolPackets"], summary["wolStatus"]),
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

# The story: each command the server sent and what became of it, as the server knows it and
# as the agent's logs tell.
def clock(ms):
    import time
    return time.strftime("%H:%M:%S", time.localtime(ms / 1000)) if ms else "--:--:--"
def command_output(query):
    # command.log: "Executing command NAME -> QUERY." then "Command executed output TEXT".
    lines = command_log.splitlines()
    for i, line in enumerate(lines):
        if line.endswith("-> %s." % query) and i + 1 < len(lines):
            _, _, text = lines[i + 1].partition("Command executed output ")
            return text.strip()
    return ""
commands = list(reversed(console_state.get("commands", [])))
print("enrolment: agent id %s assigned at the first check-in and written to config.ini "
      "(agent_id = %s)" % (summary["assignedAgentId"], setting("agent_id")))
print("commands (%d requests, %d check-ins, %d after a push):" % (
    summary["requests"], summary["refreshes"], summary["refreshesAfterPush"]))
for c in commands:
    kind, states = c["workType"], [s["state"] for s in c["states"]]
    results = ["%s%s" % ("success" if r["body"].get("success") is True else "FAILED",
                         (" " + str(r["body"]["result"])) if r["body"].get("result") else "")
               for r in c.get("results", [])]
    sent = next((s["atMs"] for s in c["states"] if s["state"] == "SENT"), None)
    head = "  %s %d %s" % (clock(sent), c["id"], c["label"])
    if kind == "UPDATE_CONFIG":
        what = "cycles applied (refresh_cycle = %s, discovery_cycle = %s)" % (
            setting("refresh_cycle"), setting("discovery_cycle"))
    elif kind == "EXECUTE_COMMAND":
        details = (c.get("commandTarget") or {}).get("systemActionDetails", {})
        head += " \"%s\"" % details.get("name", "")
        queries = [q.get("query", "") for q in details.get("ssh", [])]
        outputs = [command_output(q) for q in queries]
        ran = "ACKNOWLEDGED" in states
        what = ("ran%s; the server gets no exit status of a shell command (command.log has it)" % (
            (": " + "; ".join(o for o in outputs if o)) if any(outputs) else "")) if ran else "not run"
    elif kind == "WAKE_ON_LAN_COMMAND":
        what = "magic packet %s on udp 127.0.0.1:%s, wolStatus %s" % (
            "seen" if summary["wolPackets"] else "NOT seen", wol_port,
            [w["wolStatus"] for w in summary["wolStatus"]] or "not reported")
    elif kind == "CONFIGURATION_COMMAND":
        what = "deployment: " + " > ".join(
            "%s %s" % (s["state"], clock(s["atMs"])) for s in c["states"])
    else:
        what = " > ".join(states)
    print(head + ": " + what + ("; result " + ", ".join(results) if results else ""))
pushes = summary["pushesSent"]
print("push: %d REFRESH sent, %d check-in(s) followed one" % (pushes, summary["refreshesAfterPush"]))
print("stop: SIGTERM, %s" % agent_status)
failed = [text for text, ok in checks if not ok]
print("checks: %d of %d as expected%s" % (len(checks) - len(failed), len(checks),
                                          "".join("\n  MISSING: " + t for t in failed)))
if verbose:
    for text, ok in checks:
        print("  [%s] %s" % ("ok" if ok else "MISSING", text))
sys.exit(0 if not failed else 1)
EOF
tell "logs: $HOME_DIR/logs/ (main.log, command.log, deployment.log, error.log, ...), config.ini and agent.db beside them"
tell "server: $RUN/devserver.log (every request), summary.json, state.json; agent output: $RUN/agent.out"
if [ -n "$SCREENSHOT" ]; then tell "console: $SCREENSHOT (a picture; --console keeps it running)"; fi
exit $status
