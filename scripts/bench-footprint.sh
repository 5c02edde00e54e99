#!/usr/bin/env bash
# Measures the agent's footprint: runs the release build against the development server, lets
# it idle after its first check-in and prints memory, CPU, threads, descriptors, binary size
# and the time from process start to the first check-in.
#
# usage: scripts/bench-footprint.sh [--idle SECONDS] [--refresh-cycle MINUTES]
#   --idle           idle window after the first check-in (default 600: at least 10 minutes,
#                    as CPU time is counted in ticks of 10 ms)
#   --refresh-cycle  refresh_cycle in config.ini (default 15, as the installed template)
# Builds in build/demo/ (the demo's build and sandbox home). Nothing leaves 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUN=$ROOT/build/demo/bench
IDLE=600
REFRESH_CYCLE=15
# shellcheck source=lib/sandbox.sh
. "$ROOT/scripts/lib/sandbox.sh"

while [ $# -gt 0 ]; do
  case "$1" in
    --idle) IDLE=$2; shift 2 ;;
    --refresh-cycle) REFRESH_CYCLE=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
done

sandbox_prepare_quietly
# Answers that skip service discovery, which the development server does not simulate: without
# it the start-up would spend the idle window in its three 150-second polls, not in the job loop.
cat >"$RUN/scenario.json" <<'SCENARIO'
{"agentId": 57, "checkins": [{"skipServiceDiscovery": true, "commandList": []}],
 "idle": {"skipServiceDiscovery": true, "commandList": []}}
SCENARIO
start_devserver --scenario "$RUN/scenario.json"
write_sandbox_config "$REFRESH_CYCLE"

# The start-up delay must not apply.
wait_s=$(start_up_wait 305)
if [ "$wait_s" -gt 0 ]; then
  echo "waiting $wait_s s until the machine has been up 5 minutes"
  sleep "$wait_s"
fi

start_ms=$(date +%s%3N)
/usr/bin/time -v "$AGENT" >"$RUN/agent.out" 2>"$RUN/time.txt" &
TIME_PID=$!
for _ in $(seq 50); do
  AGENT_PID=$(pgrep -P "$TIME_PID" -x agent_service || true)
  [ -n "$AGENT_PID" ] && break
  sleep 0.02
done
[ -n "$AGENT_PID" ] || { echo "bench: the agent did not start"; exit 1; }

for _ in $(seq 600); do
  grep -q "POST /api/agent/refresh" "$RUN/devserver.log" && break
  kill -0 "$AGENT_PID" 2>/dev/null || { cat "$RUN/agent.out"; exit 1; }
  sleep 0.1
done
grep -q "POST /api/agent/refresh" "$RUN/devserver.log" || { echo "bench: no check-in within 60 s"; exit 1; }
sleep 2  # let the check-in finish
grep -q "Entering the job loop" "$HOME_DIR/logs/main.log" ||
  echo "bench: the agent is not in its job loop yet; the window measures its start-up" >&2

status_field() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$AGENT_PID/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$AGENT_PID/stat"; }
TICKS=$(getconf CLK_TCK)

# Per-thread CPU ticks, as "tid name ticks" lines.
thread_ticks() {
  for t in /proc/"$AGENT_PID"/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(tr ' ' '_' <"$t/comm")" "$(awk '{ print $14 + $15 }' "$t/stat")"
  done
}
# Bytes in the logs folder, and the check-ins the server has seen.
log_bytes() { du -sb "$HOME_DIR/logs" | cut -f1; }
check_ins() { grep -c "POST /api/agent/refresh" "$RUN/devserver.log" || true; }
thread_ticks | sort >"$RUN/threads.0"
logs0=$(log_bytes)
checkins0=$(check_ins)
cpu0=$(cpu_ticks)
rss_samples=()
for _ in $(seq "$IDLE"); do
  sleep 1
  rss_samples+=("$(status_field VmRSS)")
done
cpu1=$(cpu_ticks)
thread_ticks | sort >"$RUN/threads.1"
logs1=$(log_bytes)
checkins1=$(check_ins)
# The same tick counts for the children the agent waited for (what check-ins start).
child_ticks=$(awk '{ print $16 + $17 }' "/proc/$AGENT_PID/stat")
rss_anon=$(status_field RssAnon)
rss_file=$(status_field RssFile)
pss=$(awk '$1 == "Pss:" { print $2 }' "/proc/$AGENT_PID/smaps_rollup" 2>/dev/null || echo 0)
per_thread=$(join "$RUN/threads.0" "$RUN/threads.1" 2>/dev/null | awk -v t="$TICKS" -v w="$IDLE" \
  '{ printf "%s%s %.2f s/h", (NR > 1 ? ", " : ""), $2, ($5 - $3) / t * 3600 / w }')
hwm=$(status_field VmHWM)
rss=$(status_field VmRSS)
threads=$(status_field Threads)
fds=$(ls "/proc/$AGENT_PID/fd" | wc -l)
rss_max=$(printf '%s\n' "${rss_samples[@]}" | sort -n | tail -1)

kill -TERM "$AGENT_PID"
wait "$TIME_PID" || true
AGENT_PID=""
kill -TERM "$SERVER_PID"
wait "$SERVER_PID" || true
SERVER_PID=""
first_ms=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["firstRefreshAtMs"])' "$RUN/summary.json")
time_max_kb=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$RUN/time.txt")

size=$(stat -c %s "$AGENT")
stripped=$(strip -o "$RUN/agent_service.stripped" "$AGENT" && stat -c %s "$RUN/agent_service.stripped")

python3 - <<EOF
idle, ticks = $IDLE, $TICKS
cpu_s = ($cpu1 - $cpu0) / ticks
per_hour = cpu_s * 3600 / idle
mib = lambda kb: kb / 1024
first = ($first_ms - $start_ms) / 1000
rows = [
  ("peak RSS (VmHWM)", "%.1f MiB" % mib($hwm), ""),
  ("peak RSS (/usr/bin/time)", "%.1f MiB" % mib(${time_max_kb:-0}), ""),
  ("steady RSS (VmRSS, end)", "%.1f MiB" % mib($rss), "goal <= 8 MiB: %s" % ("met" if mib($rss) <= 8 else "NOT met")),
  ("steady RSS (max while idle)", "%.1f MiB" % mib($rss_max), ""),
  ("  of which anonymous", "%.1f MiB" % mib($rss_anon), "the agent's own memory"),
  ("  of which file-backed", "%.1f MiB" % mib($rss_file), "code of the binary and shared libraries"),
  ("proportional set size (PSS)", "%.1f MiB" % mib(${pss:-0}), "shared pages counted by share"),
  ("idle CPU", "%.2f s in %d s = %.2f s/hour" % (cpu_s, idle, per_hour),
   "goal <= 0.5 s/hour: %s" % ("met" if per_hour <= 0.5 else "NOT met")),
  ("  children, since start", "%.2f s" % ($child_ticks / ticks), "programs the agent ran and waited for"),
  ("log volume while idle", "%d bytes, %d check-ins" % ($logs1 - $logs0, $checkins1 - $checkins0),
   "%.0f bytes per hour" % (($logs1 - $logs0) * 3600 / idle)),
  ("  per thread", "$per_thread", "jobs run on the main thread"),
  ("threads", "$threads", ""),
  ("open file descriptors", "$fds", ""),
  ("binary size", "%.1f MiB (stripped %.1f MiB)" % ($size / 1048576, $stripped / 1048576), ""),
  ("start to first check-in", "%.3f s" % first, "goal < 1 s + the payload's commands: %s" % ("met" if first < 1 else "check")),
]
print("agent footprint (release build, refresh_cycle $REFRESH_CYCLE, idle window %d s)" % idle)
for name, value, goal in rows:
  print("  %-28s %-36s %s" % (name, value, goal))
EOF
