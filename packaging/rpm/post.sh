# As the systemd_post macro, except that the unit is enabled on first installation instead of
# following the preset (which leaves third-party services off on most distributions): an
# agent is installed to run. The unit starts the agent only once config.ini exists.
UNIT=zentrova_tarnwick.service
HOME_DIR=/opt/Zentrova/agent_service
# config.ini holds the server credentials: root only, whoever wrote it. A first installation
# gets a copy of the template, made 0600 before anything is written into it.
if [ ! -e "$HOME_DIR/config.ini" ] && [ ! -L "$HOME_DIR/config.ini" ]; then
  (umask 077 && install -m 0600 "$HOME_DIR/config.ini.template" "$HOME_DIR/config.ini.new") &&
    mv "$HOME_DIR/config.ini.new" "$HOME_DIR/config.ini"
fi
if [ -f "$HOME_DIR/config.ini" ] && [ ! -L "$HOME_DIR/config.ini" ]; then
  chmod 0600 "$HOME_DIR/config.ini"
fi
# A config.ini still holding the template's @...@ values would only make the agent fail its
# check-ins: it is started once an administrator has filled them in.
unconfigured=""
if grep -q '^[^#]*@[A-Z_]*@' "$HOME_DIR/config.ini" 2>/dev/null; then
  unconfigured=yes
fi
if [ "$1" -eq 1 ]; then
  systemctl --no-reload enable "$UNIT" >/dev/null 2>&1 || :
fi
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload >/dev/null 2>&1 || :
  if [ "$1" -eq 1 ] && [ -z "$unconfigured" ]; then
    systemctl start "$UNIT" >/dev/null 2>&1 || :
  fi
fi
if [ -n "$unconfigured" ]; then
  echo "Fill in the @...@ values of $HOME_DIR/config.ini," \
       "then run: systemctl start zentrova_tarnwick"
fi
exit 0
