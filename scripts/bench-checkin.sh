#!/usr/bin/env bash
# Measures what a check-in costs: runs the release build against the development server, which
# answers every check-in with no work and nudges the agent over the push channel a few seconds
# later, and prints the CPU time per pushed check-in (the agent's own and that of the programs
# it runs to describe the machine) and the time from the push to the check-in's arrival, then
# follows a few more check-ins with strace and counts the programs they start.
#
# usage: scripts/bench-checkin.sh [--pushes N] [--gap SECONDS] [--version-answer V|none]
#   --pushes  pushed check-ins to measure (default 60)
#   --gap     seconds from a check-in's answer to the next push (default 6: the agent starts
#             pushed refreshes at least 5 s apart)
#   --version-answer  the build the server names at each check-in's upgrade check (default
#             1.0.0, the agent's own build, as a real server answers; none: an empty answer)
# Builds in build/demo/ (the demo's build and sandbox home). Nothing leaves 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUN=$ROOT/build/demo/bench-checkin
PUSHES=60
GAP=6
VERSION=1.0.0  # the agent_version write_sandbox_config gives the agent
TRACED=3
# shellcheck source=lib/sandbox.sh
. "$ROOT/scripts/lib/sandbox.sh"

while [ $# -gt 0 ]; do
  case "$1" in
    --pushes) PUSHES=$2; shift 2 ;;
    --gap) GAP=$2; shift 2 ;;
    --version-answer) VERSION=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
done

sandbox_prepare_quietly

# Check-in 1 (start-up) and every later one answer with nothing to do and a push GAP s later.
python3 - "$((PUSHES + TRACED))" "$GAP" "$VERSION" >"$RUN/scenario.json" <<'PY'
import json, sys
pushes, gap, version = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
answer = {"skipServiceDiscovery": True, "commandList": [],
          "push": {"afterSeconds": gap, "command": "REFRESH"}}
print(json.dumps({"agentId": 57, "checkins": [answer] * (pushes + 1),
                  "idle": {"skipServiceDiscovery": True, "commandList": []},
                  "buildDetails": {} if version == "none" else {"version": version}}))
PY
# A loopback address whose port 9449 is free: another server (a demo) may hold 127.0.0.1's.
PUSH_ADDRESS=$(free_push_address)
[ -n "$PUSH_ADDRESS" ] || { echo "bench: no loopback address with port 9449 free" >&2; exit 1; }
start_devserver --scenario "$RUN/scenario.json" --address "$PUSH_ADDRESS"
write_sandbox_config 15

wait_s=$(start_up_wait 305)
if [ "$wait_s" -gt 0 ]; then
  echo "waiting $wait_s s until the machine has been up 5 minutes"
  sleep "$wait_s"
fi

"$AGENT" >"$RUN/agent.out" 2>&1 &
AGENT_PID=$!
checkins() { grep -c "POST /api/agent/refresh" "$RUN/devserver.log" || true; }
# Own and waited-for children's ticks.
ticks() { awk '{ print $14 + $15, $16 + $17 }' "/proc/$AGENT_PID/stat"; }

for _ in $(seq 600); do
  [ "$(checkins)" -ge 1 ] && break
  kill -0 "$AGENT_PID" 2>/dev/null || { cat "$RUN/agent.out"; exit 1; }
  sleep 0.1
done
[ "$(checkins)" -ge 1 ] || { echo "bench: no check-in within 60 s"; exit 1; }
sleep 2  # the start-up check-in's follow-ups
read -r own0 kids0 < <(ticks)
logs0=$(du -sb "$HOME_DIR/logs" | cut -f1)
first=$(checkins)
limit=$(( (PUSHES + 2) * (${GAP%.*} + 5) ))
for _ in $(seq "$limit"); do
  [ "$(checkins)" -ge $((first + PUSHES)) ] && break
  kill -0 "$AGENT_PID" 2>/dev/null || { cat "$RUN/agent.out"; exit 1; }
  sleep 1
done
sleep 1
read -r own1 kids1 < <(ticks)
logs1=$(du -sb "$HOME_DIR/logs" | cut -f1)
last=$(checkins)
# A few more check-ins under strace: the programs a check-in starts (none is the goal).
execs=unknown
if command -v strace >/dev/null 2>&1; then
  strace -f -qq -e trace=execve -o "$RUN/strace.txt" -p "$AGENT_PID" 2>/dev/null &
  STRACE_PID=$!
  sleep 1
  for _ in $(seq $(( (TRACED + 1) * (${GAP%.*} + 5) ))); do
    [ "$(checkins)" -ge $((last + TRACED)) ] && break
    sleep 1
  done
  sleep 1
  traced=$(( $(checkins) - last ))
  kill -INT "$STRACE_PID" 2>/dev/null || true
  wait "$STRACE_PID" 2>/dev/null || true
  execs="$(grep -c 'execve(' "$RUN/strace.txt" || true) in $traced check-ins"
fi
kill -TERM "$AGENT_PID"
wait "$AGENT_PID" || true
AGENT_PID=""

python3 - "$RUN/devserver.log" "$own0" "$own1" "$kids0" "$kids1" "$((last - first))" \
  "$(getconf CLK_TCK)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$((logs1 - logs0))" "$VERSION" \
  "$execs" <<'PY'
import re, statistics, sys
log, own0, own1, kids0, kids1, n, tck, load, log_bytes, version, execs = sys.argv[1:]
own = (int(own1) - int(own0)) / int(tck)
kids = (int(kids1) - int(kids0)) / int(tck)
n = int(n)
def ms(stamp):
    h, m, s = stamp.split(":")
    return (int(h) * 3600 + int(m) * 60 + float(s)) * 1000
latencies, pushed_at = [], None
for line in open(log):
    m = re.match(r"(\d\d:\d\d:\d\d\.\d+)\s+(.*)", line)
    if not m:
        continue
    at, text = ms(m.group(1)), m.group(2)
    if text.startswith("PUSH "):
        pushed_at = at
    elif text.startswith("POST /api/agent/refresh") and pushed_at is not None:
        latencies.append(at - pushed_at)
        pushed_at = None
if n <= 0 or not latencies:
    sys.exit("bench: no pushed check-in was seen")
latencies.sort()
p99 = latencies[min(len(latencies) - 1, int(round(0.99 * (len(latencies) - 1))))]
print("check-in cost (release build, %d pushed check-ins, version answer %s, load %s)" %
      (n, "empty" if version == "none" else '{"version": "%s"}' % version, load))
print("  CPU per check-in, agent       %.1f ms" % (own / n * 1000))
print("  CPU per check-in, children    %.1f ms" % (kids / n * 1000))
print("  CPU per check-in, in all      %.1f ms   goal <= 10 ms: %s" % ((own + kids) / n * 1000,
      "met" if (own + kids) / n * 1000 <= 10 else "NOT met"))
print("  programs started (strace)     %s" % execs)
print("  push to check-in, median      %.0f ms   goal < 50 ms: %s" % (statistics.median(latencies),
      "met" if statistics.median(latencies) < 50 else "NOT met"))
print("  push to check-in, p99         %.0f ms   (of %d)" % (p99, len(latencies)))
print("  push to check-in, min / max   %.0f / %.0f ms" % (latencies[0], latencies[-1]))
print("  log volume per check-in       %.0f bytes" % (int(log_bytes) / n))
PY
