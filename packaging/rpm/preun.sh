# As the systemd_preun macro: on erase ($1 = 0) the agent is stopped and disabled; an upgrade
# ($1 = 1) leaves it to postun.
UNIT=zentrova_tarnwick.service
if [ "$1" -eq 0 ]; then
  systemctl --no-reload disable --now "$UNIT" >/dev/null 2>&1 || :
fi
exit 0
