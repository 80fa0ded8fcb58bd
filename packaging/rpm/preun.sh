# On the last removal (not an upgrade) the network guard's units, rules and
# cgroups go, also units that the launcher's own set-up made.
if [ "$1" -eq 0 ] && { [ -d /run/systemd/system ] || [ -e /etc/systemd/system/tanvo-netguard.socket ]; }; then
  tanvo-netguard --uninstall || true
fi
exit 0
