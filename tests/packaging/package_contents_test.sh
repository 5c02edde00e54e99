#!/usr/bin/env bash
# Builds the .deb (and the .rpm when rpmbuild is present) from an existing build
# tree and checks what they would install: the binary, the service unit and the
# config.ini template under /opt/Zentrova/agent_service/, nothing else, and the
# scripts that register the unit.
# Usage: package_contents_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD=$1
SRC=$2
HOME_DIR=opt/Zentrova/agent_service
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

[ -x "$BUILD/src/agent_service" ] || { echo "agent_service is not built in $BUILD"; exit 1; }

# The files a package must carry, as path and mode.
expected_files=$(printf '%s\n' \
  "/$HOME_DIR/agent_service -rwxr-xr-x" \
  "/$HOME_DIR/config.ini.template -rw-r--r--" \
  "/$HOME_DIR/zentrova_tarnwick.service -rw-r--r--" | sort)

# --- .deb --------------------------------------------------------------------
cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$WORK/deb" >"$WORK/cpack-deb.log" 2>&1 \
  || { cat "$WORK/cpack-deb.log"; exit 1; }
debs=("$WORK"/deb/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { fail "expected one .deb, got: ${debs[*]}"; exit 1; }
deb=${debs[0]}

listing=$(dpkg-deb -c "$deb")
files=$(echo "$listing" | awk '$1 !~ /^d/ { p = $6; sub(/^\./, "", p); print p " " $1 }' | sort)
[ "$files" = "$expected_files" ] || fail "deb files differ:"$'\n'"$files"$'\n'"expected:"$'\n'"$expected_files"
dirs=$(echo "$listing" | awk '$1 ~ /^d/ { print $6 }' | sort | tr '\n' ' ')
[ "$dirs" = "./opt/ ./opt/Zentrova/ ./opt/Zentrova/agent_service/ " ] || fail "deb directories: $dirs"

[ "$(dpkg-deb -f "$deb" Package)" = "zentrova-agent" ] || fail "deb package name"
dpkg-deb -f "$deb" Depends | grep -q libzmq || fail "deb Depends lacks the shared libraries: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -e "$deb" "$WORK/control"
for script in postinst prerm postrm; do
  [ -x "$WORK/control/$script" ] || fail "deb control script $script missing or not executable"
done
grep -q 'systemctl enable "$UNIT"' "$WORK/control/postinst" || fail "postinst does not enable the unit"

# The unit and the template as the package carries them.
dpkg-deb -x "$deb" "$WORK/root"
unit=$WORK/root/$HOME_DIR/zentrova_tarnwick.service
grep -qx "ExecStart=/$HOME_DIR/agent_service" "$unit" || fail "unit ExecStart is not the installed binary"
grep -qx "Restart=on-failure" "$unit" || fail "unit lacks Restart=on-failure"
grep -qx "WantedBy=multi-user.target" "$unit" || fail "unit is not wanted by multi-user.target"
grep -qx "ConditionPathExists=/$HOME_DIR/config.ini" "$unit" || fail "unit does not wait for config.ini"
if command -v systemd-analyze >/dev/null 2>&1; then
  # Checks the syntax only; the binary path does not exist on the build machine.
  complaints=$(systemd-analyze verify "$unit" 2>&1 | grep -v -e "is not executable" -e "^Failed to" -e "^$" || true)
  [ -z "$complaints" ] || fail "systemd-analyze verify: $complaints"
fi

# Every key the agent requires is set in its section, and the optional keys are documented.
template=$WORK/root/$HOME_DIR/config.ini.template
keys=$(awk '
  /^[[:space:]]*[#;]/ || /^[[:space:]]*$/ { next }
  /^\[.*\]$/ { section = substr($0, 2, length($0) - 2); next }
  { split($0, kv, /[[:space:]]*[=:][[:space:]]*/); print section "/" kv[1] }' "$template" | sort)
required="Configuration/allow_direct_download Configuration/connected Configuration/discovery_cycle
Configuration/meterdata_cycle Configuration/metermonitor_cycle Configuration/patch_cycle
Configuration/refresh_cycle Configuration/repo_cycle General/activation_code General/agent_id
General/agent_version General/authorization General/secure_auth General/server_url"
[ "$keys" = "$(echo $required | tr ' ' '\n' | sort)" ] || fail "template keys differ:"$'\n'"$keys"
for key in ca_bundle probe_address; do
  grep -Eq "^# $key = " "$template" || fail "template does not document $key"
done
grep -Eq '^agent_id = 0$' "$template" || fail "template agent_id is not 0"
cmp -s "$template" "$SRC/packaging/config.ini.template" || fail "packaged template differs from the source"

# --- .rpm --------------------------------------------------------------------
if command -v rpmbuild >/dev/null 2>&1; then
  cpack --config "$BUILD/CPackConfig.cmake" -G RPM -B "$WORK/rpm" >"$WORK/cpack-rpm.log" 2>&1 \
    || { cat "$WORK/cpack-rpm.log"; exit 1; }
  rpm_file=$(ls "$WORK"/rpm/*.rpm)
  rpm_files=$(rpm -qlp --dump "$rpm_file" 2>/dev/null | awk '{ print $1 " " $5 }' | sort)
  expected_rpm=$(printf '%s\n' "/opt/Zentrova 040755" "/$HOME_DIR 040755" \
    "/$HOME_DIR/agent_service 0100755" "/$HOME_DIR/config.ini.template 0100644" \
    "/$HOME_DIR/zentrova_tarnwick.service 0100644" | sort)
  [ "$rpm_files" = "$expected_rpm" ] || fail "rpm files differ:"$'\n'"$rpm_files"
  scripts=$(rpm -qp --scripts "$rpm_file" 2>/dev/null)
  for s in "postinstall scriptlet" "preuninstall scriptlet" "postuninstall scriptlet"; do
    echo "$scripts" | grep -q "$s" || fail "rpm lacks its $s"
  done
else
  echo "rpmbuild not found: RPM package not checked"
fi

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "package contents ok: $(basename "$deb")${rpm_file:+ and $(basename "$rpm_file")}"
