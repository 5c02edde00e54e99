#!/usr/bin/env bash
# Measures the agent's idle footprint side by side with Debian's puppet agent in the same
# window: runs the release build against the development server, which answers as a real
# server does (service discovery polled and answered, a version answer naming the agent's own
# build), lets both idle and prints CPU per hour, wake-ups per second, RSS, PSS and USS of
# each, the agent's per-thread and per-job figures, and its start-up times.
#
# usage: scripts/bench-footprint.sh [--window SECONDS] [--refresh-cycle MINUTES]
#                                   [--skip-service-discovery] [--no-peer]
#   --window          idle window once both idle (default 900; shorter for trying)
#   --refresh-cycle   refresh_cycle in config.ini (default 15, as the installed template)
#   --skip-service-discovery  the server tells the agent to skip service discovery, which
#                     otherwise holds its start-up for one 150-second poll
#   --no-peer         the agent alone
# The puppet agent is installed with apt-get when missing and runs in the foreground with a
# configuration of its own under the run folder, its server a closed port on 127.0.0.1.
# Builds in build/demo/ (the demo's build and sandbox home). Nothing leaves 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUN=$ROOT/build/demo/bench
WINDOW=900
REFRESH_CYCLE=15
SKIP_SD=false
PEER=true
BUILD_VERSION=1.0.0  # the agent_version write_sandbox_config gives the agent
# shellcheck source=lib/sandbox.sh
. "$ROOT/scripts/lib/sandbox.sh"
SAMPLE=$ROOT/scripts/lib/proc_sample.py

while [ $# -gt 0 ]; do
  case "$1" in
    --window|--idle) WINDOW=$2; shift 2 ;;
    --refresh-cycle) REFRESH_CYCLE=$2; shift 2 ;;
    --skip-service-discovery) SKIP_SD=true; shift ;;
    --no-peer) PEER=false; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
done

PEER_PID=""
peer_cleanup() {
  [ -n "$PEER_PID" ] && kill -TERM "$PEER_PID" 2>/dev/null || true
  sandbox_cleanup
}

sandbox_prepare_quietly
trap peer_cleanup EXIT

peer_note=""
if $PEER && ! command -v puppet >/dev/null 2>&1; then
  echo "installing Debian's puppet-agent for the side-by-side run"
  if ! { apt-get install -y --no-install-recommends puppet-agent >"$RUN/peer-install.log" 2>&1 ||
         { apt-get update >>"$RUN/peer-install.log" 2>&1 &&
           apt-get install -y --no-install-recommends puppet-agent >>"$RUN/peer-install.log" 2>&1; }; }; then
    peer_note="the puppet agent could not be installed (see $RUN/peer-install.log): agent alone"
    echo "bench: $peer_note" >&2
    PEER=false
  fi
fi

# A real server polls service discovery and names its current build: the agent's own.
python3 - "$SKIP_SD" "$BUILD_VERSION" >"$RUN/scenario.json" <<'PY'
import json, sys
skip, version = sys.argv[1] == "true", sys.argv[2]
answer = {"commandList": []}
if skip:
    answer["skipServiceDiscovery"] = True
print(json.dumps({"agentId": 57, "checkins": [answer], "idle": answer,
                  "buildDetails": {"version": version},
                  "serviceDiscoveryInfo": {"shouldSkipExecution": True, "commandId": 900},
                  "targets": {"900": {}}}))
PY
# A loopback address whose port 9449 is free: another server (a demo) may hold 127.0.0.1's.
PUSH_ADDRESS=$(free_push_address)
[ -n "$PUSH_ADDRESS" ] || { echo "bench: no loopback address with port 9449 free" >&2; exit 1; }
start_devserver --scenario "$RUN/scenario.json" --address "$PUSH_ADDRESS"
write_sandbox_config "$REFRESH_CYCLE"

wait_s=$(start_up_wait 305)
if [ "$wait_s" -gt 0 ]; then
  echo "waiting $wait_s s until the machine has been up 5 minutes"
  sleep "$wait_s"
fi

if $PEER; then
  # Its own folders, and a server on a port nothing listens on: it contacts nobody.
  P=$RUN/puppet
  mkdir -p "$P/etc" "$P/var" "$P/log" "$P/run" "$P/code"
  closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$P/etc/puppet.conf" <<CONF
[main]
server = 127.0.0.1
masterport = $closed_port
ca_server = 127.0.0.1
ca_port = $closed_port
report_server = 127.0.0.1
use_srv_records = false
[agent]
CONF
  setsid puppet agent --no-daemonize --confdir "$P/etc" --vardir "$P/var" --logdir "$P/log" \
    --rundir "$P/run" --codedir "$P/code" --logdest "$P/log/agent.log" \
    >"$RUN/peer.out" 2>&1 &
  PEER_PID=$!
fi

start_ms=$(date +%s%3N)
"$AGENT" >"$RUN/agent.out" 2>&1 &
AGENT_PID=$!

checked_in() { grep -q "POST /api/agent/refresh" "$RUN/devserver.log"; }
for _ in $(seq 600); do
  checked_in && break
  kill -0 "$AGENT_PID" 2>/dev/null || { cat "$RUN/agent.out"; exit 1; }
  sleep 0.1
done
checked_in || { echo "bench: no check-in within 60 s"; exit 1; }
# Service discovery polls once 150 s after the start-up check-in; the window starts in the loop.
for _ in $(seq 600); do
  grep -q "Entering the job loop" "$HOME_DIR/logs/main.log" 2>/dev/null && break
  kill -0 "$AGENT_PID" 2>/dev/null || { cat "$RUN/agent.out"; exit 1; }
  sleep 1
done
grep -q "Entering the job loop" "$HOME_DIR/logs/main.log" ||
  echo "bench: the agent is not in its job loop yet; the window measures its start-up" >&2
sleep 5  # let the loop's first moments pass
if [ -n "$PEER_PID" ] && ! kill -0 "$PEER_PID" 2>/dev/null; then
  peer_note="the puppet agent ended before the window (see $RUN/peer.out): agent alone"
  echo "bench: $peer_note" >&2
  PEER_PID=""
fi

log_bytes() { du -sb "$HOME_DIR/logs" | cut -f1; }
check_ins() { grep -c "POST /api/agent/refresh" "$RUN/devserver.log" || true; }
logs0=$(log_bytes)
checkins0=$(check_ins)
load0=$(cut -d' ' -f1-3 /proc/loadavg)
python3 "$SAMPLE" snap "$AGENT_PID" >"$RUN/agent.0.json"
[ -n "$PEER_PID" ] && python3 "$SAMPLE" snap "$PEER_PID" >"$RUN/peer.0.json"
echo "window of $WINDOW s from $(date -u +%H:%M:%S) UTC, load $load0"
sleep "$WINDOW"
python3 "$SAMPLE" snap "$AGENT_PID" >"$RUN/agent.1.json"
[ -n "$PEER_PID" ] && python3 "$SAMPLE" snap "$PEER_PID" >"$RUN/peer.1.json"
load1=$(cut -d' ' -f1-3 /proc/loadavg)
logs1=$(log_bytes)
checkins1=$(check_ins)
python3 "$SAMPLE" diff "$RUN/agent.0.json" "$RUN/agent.1.json" "$WINDOW" >"$RUN/agent.json"
echo '{}' >"$RUN/peer.json"
[ -n "$PEER_PID" ] && python3 "$SAMPLE" diff "$RUN/peer.0.json" "$RUN/peer.1.json" "$WINDOW" >"$RUN/peer.json"

# The agent logs its per-job totals as it stops.
kill -TERM "$AGENT_PID"
wait "$AGENT_PID" || true
AGENT_PID=""
if [ -n "$PEER_PID" ]; then
  kill -TERM "$PEER_PID" 2>/dev/null || true
  wait "$PEER_PID" 2>/dev/null || true
  PEER_PID=""
fi
kill -TERM "$SERVER_PID"
wait "$SERVER_PID" || true
SERVER_PID=""

python3 - "$RUN" "$HOME_DIR/logs" "$start_ms" "$WINDOW" "$load0" "$load1" "$REFRESH_CYCLE" \
  "$((logs1 - logs0))" "$((checkins1 - checkins0))" "$SKIP_SD" "$peer_note" <<'PY'
import glob, json, re, sys, time
run, logs, start_ms, window, load0, load1, cycle, log_bytes, checkins, skip, note = sys.argv[1:]
start_ms, window = int(start_ms), float(window)
agent = json.load(open(run + "/agent.json"))
peer = json.load(open(run + "/peer.json"))
first_ms = json.load(open(run + "/summary.json")).get("firstRefreshAtMs")

def logged_at(pattern):
    for path in sorted(glob.glob(logs + "/*.log")):
        for line in open(path, errors="replace"):
            if pattern in line:
                m = re.match(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),(\d{3})", line)
                if m:
                    return time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")) * 1000 + int(m.group(2))
    return None

loop_ms = logged_at("Entering the job loop")
print("idle footprint, window %d s, refresh_cycle %s, service discovery %s, version answer "
      "naming the agent's build; load %s at the start, %s at the end" %
      (window, cycle, "skipped" if skip == "true" else "polled", load0, load1))
if note:
    print("  " + note)
rows = [("CPU, s per hour", "cpu_s_per_hour", "%.3f"),
        ("  children, s per hour", "child_cpu_s_per_hour", "%.3f"),
        ("wake-ups per second", "wakeups_per_s", "%.3f"),
        ("RSS, MiB", "rss_mib", "%.1f"), ("PSS, MiB", "pss_mib", "%.1f"),
        ("USS, MiB", "uss_mib", "%.1f"), ("peak RSS, MiB", "hwm_mib", "%.1f"),
        ("threads", "thread_count", "%d")]
print("  %-26s %14s %14s" % ("", "agent", "puppet agent"))
for name, key, fmt in rows:
    print("  %-26s %14s %14s" % (name, fmt % agent[key], fmt % peer[key] if key in peer else "-"))
print("  goals: idle CPU <= 0.2 s/hour: %s; wake-ups <= 0.12/s: %s" %
      ("met" if agent["cpu_s_per_hour"] <= 0.2 else "NOT met",
       "met" if agent["wakeups_per_s"] <= 0.12 else "NOT met"))
print("  agent per thread (CPU s/hour, wake-ups/s):")
for t in agent["threads"]:
    print("    %-22s %8.3f %8.3f%s" % (t["name"], t["cpu_s_per_hour"], t["wakeups_per_s"],
                                      "  (started in the window)" if t["new"] else ""))
if peer.get("threads"):
    print("  puppet agent per thread:")
    for t in peer["threads"]:
        print("    %-22s %8.3f %8.3f" % (t["name"], t["cpu_s_per_hour"], t["wakeups_per_s"]))
totals = None
for path in sorted(glob.glob(logs + "/*.log")):
    for line in open(path, errors="replace"):
        if "Job totals since start:" in line:
            totals = line.split("Job totals since start:", 1)[1].strip()
if totals:
    print("  agent per job, since start: " + totals)
print("  log volume in the window    %d bytes, %s check-ins (%.0f bytes per hour)" %
      (int(log_bytes), checkins, int(log_bytes) * 3600 / window))
if first_ms:
    print("  exec to first check-in      %.0f ms   goal < 100 ms: %s" %
          (first_ms - start_ms, "met" if first_ms - start_ms < 100 else "NOT met"))
if loop_ms:
    print("  exec to the job loop        %.0f ms%s" % (loop_ms - start_ms,
          "" if skip == "true" else "   (one 150 s service-discovery poll included)"))
PY
