# Earlier packages of the agent copied the unit into /etc/systemd/system/, where it would hide the
# one this package ships in /usr/lib/systemd/system/. An unchanged copy goes, with its enable link; a copy
# someone edited stays theirs. ($1: 1 on installation, 2 on upgrade.)
UNIT=zentrova_tarnwick.service
OLD_COPY=/etc/systemd/system/$UNIT
OLD_SOURCE=/opt/Zentrova/agent_service/$UNIT
WANTS_LINK=/etc/systemd/system/multi-user.target.wants/$UNIT
if [ "$1" -ge 2 ] && [ -f "$OLD_COPY" ] && [ ! -L "$OLD_COPY" ] &&
   [ -f "$OLD_SOURCE" ] && cmp -s "$OLD_COPY" "$OLD_SOURCE"; then
  rm -f "$OLD_COPY"
  if [ -L "$WANTS_LINK" ] && [ "$(readlink "$WANTS_LINK")" = "$OLD_COPY" ]; then
    rm -f "$WANTS_LINK"
  fi
fi
exit 0
