# As the systemd_post macro, except that the unit is enabled on first installation instead of
# following the preset (which leaves third-party services off on most distributions): an
# agent is installed to run. The unit starts the agent only once config.ini exists.
UNIT=zentrova_tarnwick.service
HOME_DIR=/opt/Zentrova/agent_service
# config.ini holds the server credentials: root only, whoever wrote it.
if [ -f "$HOME_DIR/config.ini" ]; then
  chmod 0600 "$HOME_DIR/config.ini"
fi
if [ "$1" -eq 1 ]; then
  systemctl --no-reload enable "$UNIT" >/dev/null 2>&1 || :
fi
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload >/dev/null 2>&1 || :
  if [ "$1" -eq 1 ]; then
    systemctl start "$UNIT" >/dev/null 2>&1 || :
  fi
fi
if [ ! -f "$HOME_DIR/config.ini" ]; then
  echo "Write $HOME_DIR/config.ini from $HOME_DIR/config.ini.template (mode 0600)," \
       "then run: systemctl start zentrova_tarnwick"
fi
exit 0
