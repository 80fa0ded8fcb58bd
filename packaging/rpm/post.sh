# Sets up the network guard's socket-activated units with the guard's own
# set-up command, on a first install and on an upgrade, only where systemd
# runs the machine; elsewhere the package installs all the same, and the
# launcher offers its own set-up when a tool needs the guard.
if [ -d /run/systemd/system ]; then
  # Found through PATH, which the package tool always sets with /usr/bin in it.
  tanvo-netguard --install-units ||
    echo "tanvo-launcher: the network guard was not set up now; the launcher sets it up when a tool needs it" >&2
fi
exit 0
