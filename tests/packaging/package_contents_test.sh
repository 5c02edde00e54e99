#!/usr/bin/env bash
# Builds the .deb (and the .rpm when rpmbuild is present) from an existing build
# tree and checks what they would install: the binary, the config.ini template and
# the build details under /opt/Zentrova/agent_service/, the service unit where the
# package manager owns units, the man page and the documents, nothing else; and what
# the maintainer scripts do when the real dpkg runs them (systemd's helpers replaced
# by programs that record their calls), in throw-away roots.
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
UNIT=zentrova_tarnwick.service
DOC=usr/share/doc/zentrova-agent
expected_files=$(printf '%s\n' \
  "/$HOME_DIR/agent_service -rwxr-xr-x" \
  "/$HOME_DIR/config.ini.template -rw-r--r--" \
  "/$HOME_DIR/.agent_build.txt -rw-r--r--" \
  "/lib/systemd/system/$UNIT -rw-r--r--" \
  "/usr/share/man/man8/agent_service.8.gz -rw-r--r--" \
  "/$DOC/copyright -rw-r--r--" \
  "/$DOC/changelog.gz -rw-r--r--" \
  "/usr/share/lintian/overrides/zentrova-agent -rw-r--r--" | sort)

# --- .deb --------------------------------------------------------------------
cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$WORK/deb" >"$WORK/cpack-deb.log" 2>&1 \
  || { cat "$WORK/cpack-deb.log"; exit 1; }
debs=("$WORK"/deb/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { fail "expected one .deb, got: ${debs[*]}"; exit 1; }
deb=${debs[0]}

listing=$(dpkg-deb -c "$deb")
files=$(echo "$listing" | awk '$1 !~ /^d/ { p = $6; sub(/^\./, "", p); print p " " $1 }' | sort)
[ "$files" = "$expected_files" ] || fail "deb files differ:"$'\n'"$files"$'\n'"expected:"$'\n'"$expected_files"
dirs=$(echo "$listing" | awk '$1 ~ /^d/ && $6 != "./" { print $6 }' | sort | tr '\n' ' ')
[ "$dirs" = "./lib/ ./lib/systemd/ ./lib/systemd/system/ ./opt/Zentrova/ ./opt/Zentrova/agent_service/ ./usr/ ./usr/share/ ./usr/share/doc/ ./$DOC/ ./usr/share/lintian/ ./usr/share/lintian/overrides/ ./usr/share/man/ ./usr/share/man/man8/ " ] \
  || fail "deb directories: $dirs"

[ "$(dpkg-deb -f "$deb" Package)" = "zentrova-agent" ] || fail "deb package name"
dpkg-deb -f "$deb" Depends | grep -q libzmq || fail "deb Depends lacks the shared libraries: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -e "$deb" "$WORK/control"
for script in preinst postinst prerm postrm; do
  [ -x "$WORK/control/$script" ] || fail "deb control script $script missing or not executable"
  sh -n "$WORK/control/$script" || fail "deb control script $script is not valid sh"
done
dpkg-deb -f "$deb" Depends | grep -Eq 'init-system-helpers \(>= [0-9.]+\)' \
  || fail "deb Depends lacks a versioned init-system-helpers: $(dpkg-deb -f "$deb" Depends)"
# Every line of the description fits a terminal.
long=$(dpkg-deb -f "$deb" Description | awk 'length($0) > 79')
[ -z "$long" ] || fail "deb description lines over 79 characters: $long"

# The unit and the template as the package carries them.
dpkg-deb -x "$deb" "$WORK/root"
unit=$WORK/root/lib/systemd/system/$UNIT
grep -qx "ExecStart=/$HOME_DIR/agent_service" "$unit" || fail "unit ExecStart is not the installed binary"
grep -qx "Restart=on-failure" "$unit" || fail "unit lacks Restart=on-failure"
grep -qx "WantedBy=multi-user.target" "$unit" || fail "unit is not wanted by multi-user.target"
grep -qx "ConditionPathExists=/$HOME_DIR/config.ini" "$unit" || fail "unit does not wait for config.ini"
if command -v systemd-analyze >/dev/null 2>&1; then
  # Checks the syntax only; the binary path does not exist on the build machine.
  complaints=$(systemd-analyze verify "$unit" 2>&1 | grep -v -e "is not executable" -e "^Failed to" -e "^$" || true)
  [ -z "$complaints" ] || fail "systemd-analyze verify: $complaints"
fi

# The build details name the package's version, a commit and a date; the changelog's
# latest entry is this version.
version=$(dpkg-deb -f "$deb" Version)
build_file=$WORK/root/$HOME_DIR/.agent_build.txt
grep -qx "version: $version" "$build_file" || fail "build details lack the version: $(cat "$build_file")"
grep -Eq '^commit: [0-9a-f]{7,}|^commit: unknown$' "$build_file" || fail "build details lack the commit"
grep -Eq '^build date: [0-9]{4}-[0-9]{2}-[0-9]{2} ' "$build_file" || fail "build details lack the date"
top=$(gzip -dc "$WORK/root/$DOC/changelog.gz" | head -n 1)
[ "$top" != "${top#zentrova-agent ($version) }" ] || fail "changelog's latest entry is not $version: $top"
grep -q '^Copyright: ' "$WORK/root/$DOC/copyright" || fail "copyright file lacks a Copyright field"
# The man page renders without complaint from groff.
if command -v man >/dev/null 2>&1; then
  complaints=$(MANWIDTH=80 man --warnings -l "$WORK/root/usr/share/man/man8/agent_service.8.gz" 2>&1 >/dev/null || true)
  [ -z "$complaints" ] || fail "the man page does not render cleanly: $complaints"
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

# The self-upgrade stops and starts the agent by this unit's name.
for command in AGENT_STOP_COMMAND AGENT_START_COMMAND; do
  grep -Eq "$command\[\] = \"systemctl (stop|start) ${UNIT%.service}\"" "$SRC/src/upgrade/upgrade.hpp" \
    || fail "the self-upgrade's $command does not name the packaged unit $UNIT"
done

# --- the maintainer scripts, run by the real dpkg ------------------------------
# Fake systemd helpers record each call (one line of arguments) in $CALLS.
FAKES=$WORK/fakes
CALLS=$WORK/calls
mkdir -p "$FAKES"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 0\n' "$tool" "$CALLS" >"$FAKES/$tool"
  chmod 0755 "$FAKES/$tool"
done
calls() { cat "$CALLS" 2>/dev/null; : >"$CALLS"; }

# Into a root of its own: dpkg runs the scripts there with DPKG_ROOT set, so they tell no
# running systemd anything, and enable the unit through deb-systemd-helper.
SYSROOT=$WORK/sysroot
ADMIN=$SYSROOT/var/lib/dpkg
mkdir -p "$ADMIN/updates" "$ADMIN/info" "$SYSROOT/$HOME_DIR"
touch "$ADMIN/status"
# The installation wrote config.ini before the package came, too openly.
printf '[General]\nauthorization = Basic c2VjcmV0\n' >"$SYSROOT/$HOME_DIR/config.ini"
chmod 0644 "$SYSROOT/$HOME_DIR/config.ini"
echo "agent.db" >"$SYSROOT/$HOME_DIR/agent.db"
dpkg_root() {
  PATH="$FAKES:$PATH" dpkg --root="$SYSROOT" --admindir="$ADMIN" --force-script-chrootless \
    --force-not-root --force-depends --log=/dev/null "$@" >"$WORK/dpkg.log" 2>&1 \
    || { cat "$WORK/dpkg.log"; fail "dpkg $*"; }
}
dpkg_root --install "$deb"
[ -f "$SYSROOT/lib/systemd/system/$UNIT" ] || fail "dpkg did not install the unit in /lib/systemd/system"
[ ! -e "$SYSROOT/etc/systemd/system/$UNIT" ] || fail "the unit was copied into /etc/systemd/system"
[ "$(stat -c %a "$SYSROOT/$HOME_DIR/config.ini")" = 600 ] || fail "postinst left config.ini readable by others"
got=$(calls)
echo "$got" | grep -qx "deb-systemd-helper enable $UNIT" || fail "postinst did not enable the unit: $got"
echo "$got" | grep -q -e "deb-systemd-invoke" -e "^systemctl" \
  && fail "installing into another root told the running systemd: $got"
dpkg_root --remove zentrova-agent
[ ! -e "$SYSROOT/lib/systemd/system/$UNIT" ] || fail "remove left the unit behind"
[ -f "$SYSROOT/$HOME_DIR/config.ini" ] && [ -f "$SYSROOT/$HOME_DIR/agent.db" ] \
  || fail "remove took config.ini or agent.db"
got=$(calls)
echo "$got" | grep -qx "deb-systemd-helper mask $UNIT" || fail "postrm remove did not mask: $got"
dpkg_root --purge zentrova-agent
[ ! -e "$SYSROOT/$HOME_DIR" ] || fail "purge left the agent home: $(ls -A "$SYSROOT/$HOME_DIR")"
[ ! -e "$SYSROOT/opt/Zentrova" ] || fail "purge left an empty /opt/Zentrova"
got=$(calls)
echo "$got" | grep -qx "deb-systemd-helper purge $UNIT" || fail "postrm purge did not purge the unit state: $got"

# A first installation into a fresh root (the folders base-files makes, nothing of the agent):
# config.ini is the template with mode 0600, and the agent is not started while it holds the
# template's @...@ values. Removal keeps config.ini; purge takes only what the package and the
# agent made, never /opt or the root's other folders, also when the home held nothing but the
# package's own files at removal (config.ini deleted by hand), which dpkg would take up to
# /opt itself.
# A stand-in for base-files: it owns the system's folders, as on a real installation, except
# /opt, which base-files only makes.
BASE=$WORK/base-files
mkdir -p "$BASE/DEBIAN"
for folder in etc lib/systemd/system usr/share/doc usr/share/man/man8 usr/share/lintian/overrides \
              var/log tmp; do mkdir -p "$BASE/$folder"; done
printf 'Package: base-files\nVersion: 12.4\nArchitecture: all\nMaintainer: x <x@x.invalid>\nDescription: system folders\n' \
  >"$BASE/DEBIAN/control"
dpkg-deb --root-owner-group -b "$BASE" "$WORK/base-files.deb" >/dev/null
for case in configured emptied; do
  FRESH=$WORK/fresh-$case
  mkdir -p "$FRESH/var/lib/dpkg/updates" "$FRESH/var/lib/dpkg/info" "$FRESH/opt"
  touch "$FRESH/var/lib/dpkg/status"
  dpkg_fresh() {
    PATH="$FAKES:$PATH" dpkg --root="$FRESH" --admindir="$FRESH/var/lib/dpkg" \
      --force-script-chrootless --force-not-root --force-depends --log=/dev/null "$@" \
      >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log"; fail "dpkg $* ($case)"; }
  }
  dpkg_fresh --install "$WORK/base-files.deb"
  before=$(cd "$FRESH" && find . -type d | sort)
  dpkg_fresh --install "$deb"
  config=$FRESH/$HOME_DIR/config.ini
  [ -f "$config" ] || fail "$case: postinst did not write config.ini"
  [ "$(stat -c '%a %U' "$config" 2>/dev/null)" = "600 $(id -un)" ] \
    || fail "$case: config.ini mode and owner: $(stat -c '%a %U' "$config" 2>/dev/null)"
  cmp -s "$config" "$FRESH/$HOME_DIR/config.ini.template" || fail "$case: config.ini is not the template"
  [ "$(stat -c %a "$FRESH/$HOME_DIR/agent_service")" = 755 ] || fail "$case: binary mode"
  [ ! -e "$FRESH/$HOME_DIR/config.ini.new" ] || fail "$case: postinst left config.ini.new"
  grep -q "Fill in the @...@ values of /.*config.ini" "$WORK/dpkg.log" \
    || fail "$case: postinst did not say what to fill in: $(cat "$WORK/dpkg.log")"
  calls >/dev/null
  if [ $case = configured ]; then
    mkdir -p "$FRESH/$HOME_DIR/logs" && echo x >"$FRESH/$HOME_DIR/logs/main.log"
    echo db >"$FRESH/$HOME_DIR/agent.db"
  else
    rm -f "$config"
  fi
  dpkg_fresh --remove zentrova-agent
  if [ $case = configured ]; then
    [ -f "$config" ] && [ -f "$FRESH/$HOME_DIR/agent.db" ] || fail "$case: remove took config.ini or agent.db"
  fi
  dpkg_fresh --purge zentrova-agent
  [ ! -e "$FRESH/opt/Zentrova" ] || fail "$case: purge left /opt/Zentrova: $(ls -AR "$FRESH/opt/Zentrova")"
  after=$(cd "$FRESH" && find . -type d | sort)
  missing=$(comm -23 <(echo "$before") <(echo "$after"))
  [ -z "$missing" ] || fail "$case: purge took folders of the system:"$'\n'"$missing"
  [ "$(stat -c %a "$FRESH/opt")" = 755 ] || fail "$case: /opt mode is $(stat -c %a "$FRESH/opt")"
done

# On the running system (a private mount namespace with its own /run and /opt), the scripts
# start the agent on installation, restart it on upgrade and stop it on removal.
if unshare -m true 2>/dev/null; then
  cp "$WORK/control/postinst" "$WORK/control/prerm" "$WORK/control/postrm" "$WORK/"
  got=$(unshare -m sh -c '
    set -e
    mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system
    mount -t tmpfs tmpfs /opt
    mkdir -p "/$3"
    printf "[General]\nserver_url = https://manage.example.org/api\n" >"/$3/config.ini"
    export PATH="$1:$PATH"
    unset DPKG_ROOT
    sh "$2/postinst" configure
    sh "$2/postinst" configure 0.9.0
    sh "$2/prerm" upgrade 1.1.0
    sh "$2/prerm" remove
    sh "$2/postrm" remove' sh "$FAKES" "$WORK" "$HOME_DIR" 2>&1; cat "$CALLS")
  : >"$CALLS"
  for call in "deb-systemd-invoke start $UNIT" "deb-systemd-invoke restart $UNIT" \
              "deb-systemd-invoke stop $UNIT" "systemctl --system daemon-reload"; do
    echo "$got" | grep -qx "$call" || fail "the scripts on a running system lack '$call':"$'\n'"$got"
  done
  [ "$(echo "$got" | grep -c "deb-systemd-invoke stop")" = 1 ] \
    || fail "prerm stops the agent on upgrade too:"$'\n'"$got"
else
  echo "unshare -m not permitted: scripts on a running system not checked"
fi

# An upgrade from a package that copied the unit into /etc/systemd/system/ removes that copy
# and its enable link, unless the copy was edited.
for edited in no yes; do
  OLD=$WORK/old-$edited
  mkdir -p "$OLD/$HOME_DIR" "$OLD/etc/systemd/system/multi-user.target.wants"
  cp "$SRC/packaging/$UNIT" "$OLD/$HOME_DIR/$UNIT"
  cp "$SRC/packaging/$UNIT" "$OLD/etc/systemd/system/$UNIT"
  [ $edited = yes ] && echo "Environment=LOCAL=1" >>"$OLD/etc/systemd/system/$UNIT"
  ln -s "/etc/systemd/system/$UNIT" "$OLD/etc/systemd/system/multi-user.target.wants/$UNIT"
  DPKG_ROOT=$OLD sh "$WORK/control/preinst" upgrade 0.9.0 || fail "preinst upgrade failed"
  if [ $edited = no ]; then
    [ ! -e "$OLD/etc/systemd/system/$UNIT" ] || fail "preinst kept the old unit copy"
    [ ! -L "$OLD/etc/systemd/system/multi-user.target.wants/$UNIT" ] || fail "preinst kept the old enable link"
  else
    [ -f "$OLD/etc/systemd/system/$UNIT" ] || fail "preinst removed an edited unit copy"
  fi
done

# --- .rpm --------------------------------------------------------------------
if command -v rpmbuild >/dev/null 2>&1; then
  cpack --config "$BUILD/CPackConfig.cmake" -G RPM -B "$WORK/rpm" >"$WORK/cpack-rpm.log" 2>&1 \
    || { cat "$WORK/cpack-rpm.log"; exit 1; }
  rpm_file=$(ls "$WORK"/rpm/*.rpm)
  rpm_files=$(rpm -qlp --dump "$rpm_file" 2>/dev/null | awk '{ print $1 " " $5 }' | sort)
  expected_rpm=$(printf '%s\n' "/opt/Zentrova 040755" "/$HOME_DIR 040755" \
    "/$HOME_DIR/agent_service 0100755" "/$HOME_DIR/config.ini.template 0100644" \
    "/$HOME_DIR/.agent_build.txt 0100644" "/usr/share/man/man8/agent_service.8.gz 0100644" \
    "/usr/share/licenses/zentrova-agent 040755" "/usr/share/licenses/zentrova-agent/COPYING 0100644" \
    "/usr/lib/systemd/system/$UNIT 0100644" | sort)
  [ "$rpm_files" = "$expected_rpm" ] || fail "rpm files differ:"$'\n'"$rpm_files"
  scripts=$(rpm -qp --scripts "$rpm_file" 2>/dev/null)
  for s in "preinstall scriptlet" "postinstall scriptlet" "preuninstall scriptlet" "postuninstall scriptlet"; do
    echo "$scripts" | grep -q "$s" || fail "rpm lacks its $s"
  done
  for line in 'systemctl --no-reload enable "$UNIT"' 'systemctl --no-reload disable --now "$UNIT"' \
              'systemctl try-restart "$UNIT"'; do
    echo "$scripts" | grep -qF "$line" || fail "rpm scriptlets lack: $line"
  done
else
  echo "rpmbuild not found: RPM package not checked"
fi

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "package contents ok: $(basename "$deb")${rpm_file:+ and $(basename "$rpm_file")}"
