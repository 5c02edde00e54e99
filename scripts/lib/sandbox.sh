# Shared by demo.sh and the benchmark scripts: a release build with a sandbox home under
# build/demo/, the development server, and a config.ini that points the agent at it.
# Source it from the repository root after setting RUN (the run folder).

DEMO=$ROOT/build/demo
BUILD=$DEMO/build
HOME_DIR=$DEMO/home
AGENT=$BUILD/src/agent_service
DEVSERVER=$BUILD/tools/devserver/devserver
SERVER_PID=""
AGENT_PID=""

sandbox_cleanup() {
  [ -n "$AGENT_PID" ] && kill -TERM "$AGENT_PID" 2>/dev/null || true
  [ -n "$SERVER_PID" ] && kill -TERM "$SERVER_PID" 2>/dev/null || true
  wait 2>/dev/null || true
}

# Configures and builds the agent and the development server without sanitizers.
sandbox_build() {
  mkdir -p "$DEMO"
  # shellcheck source=toolchain.sh
  . "$ROOT/scripts/lib/toolchain.sh"
  local toolchain
  mapfile -t toolchain < <(toolchain_args)
  cmake -S "$ROOT" -B "$BUILD" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_SANITIZE=OFF \
    -DAGENT_BUILD_BENCHMARKS=OFF -DAGENT_HOME="$HOME_DIR/" >"$DEMO/configure.log" 2>&1 \
    || { cat "$DEMO/configure.log"; return 1; }
  cmake --build "$BUILD" -j "$(nproc)" --target agent_service devserver
}

# A fresh home and run folder: no database, logs or enrolment from an earlier run.
sandbox_reset() {
  rm -rf "$HOME_DIR" "$RUN"
  mkdir -p "$HOME_DIR" "$RUN"
}

# What a benchmark does first: the packages and the release build, silently, then a fresh
# home and the clean-up at exit.
sandbox_prepare_quietly() {
  "$ROOT/scripts/install-deps.sh" >/dev/null
  sandbox_build >/dev/null
  sandbox_reset
  trap sandbox_cleanup EXIT
}

# start_devserver [devserver flags...]: starts it with its CA in $RUN and waits for its ready
# line; sets SERVER_PID and SERVER_URL. In a session of its own, so that a Ctrl-C meant for
# the script does not stop it before the script does.
start_devserver() {
  setsid "$DEVSERVER" --ca-out "$RUN/devserver-ca.pem" --summary "$RUN/summary.json" "$@" \
    >"$RUN/devserver.log" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do
    grep -q "^devserver ready" "$RUN/devserver.log" && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "^devserver ready" "$RUN/devserver.log"; then
    cat "$RUN/devserver.log"
    echo "the development server did not start (is one of its ports in use?)" >&2
    return 1
  fi
  SERVER_URL=$(sed -n 's/^devserver ready on \([^ ]*\) .*/\1/p' "$RUN/devserver.log")
}

# write_sandbox_config REFRESH_CYCLE: agent_id 0, the devserver's CA, the loopback probe.
# The credentials are placeholders: the development server accepts any.
write_sandbox_config() {
  cat >"$HOME_DIR/config.ini" <<CONFIG
[General]
server_url = $SERVER_URL
agent_version = 1.0.0
authorization = Basic ZGVtby1hZ2VudDpkZW1vLXNlY3JldA==
activation_code = DEMO-ACTIVATION
secure_auth = Basic ZGVtby1hZ2VudDpkZW1vLXNlY3JldC0y
agent_id = 0
ca_bundle = $RUN/devserver-ca.pem
probe_address = 127.0.0.1

[Configuration]
refresh_cycle = $1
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

# free_udp_port: a UDP port on 127.0.0.1 that nothing uses now.
free_udp_port() {
  python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# free_push_address: a loopback address whose port 9449 (the agent's fixed push port) is free,
# so that the server there can publish; nothing when every one is taken.
free_push_address() {
  python3 - <<'PY'
import socket
for last in range(1, 255):
    s = socket.socket()
    try:
        s.bind(("127.0.0.%d" % last, 9449))
        print("127.0.0.%d" % last)
        break
    except OSError:
        pass
    finally:
        s.close()
PY
}

# start_up_wait MIN_UPTIME: seconds until the machine has been up MIN_UPTIME seconds. The agent
# holds its first check-in until 300 s after boot, and only when "who -b" gives the boot time.
start_up_wait() {
  local up
  if [ -n "$(who -b 2>/dev/null)" ]; then
    up=$(cut -d. -f1 /proc/uptime)
    if [ "$up" -lt "$1" ]; then echo $(($1 - up)); return; fi
  fi
  echo 0
}
