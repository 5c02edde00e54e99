# As the systemd_postun_with_restart macro: after an upgrade ($1 >= 1) a running agent is restarted
# on the new build. On erase, config.ini, agent.db and the logs stay in the agent home.
UNIT=zentrova_tarnwick.service
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload >/dev/null 2>&1 || :
  if [ "$1" -ge 1 ]; then
    systemctl try-restart "$UNIT" >/dev/null 2>&1 || :
  fi
fi
exit 0
