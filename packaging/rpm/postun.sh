# After the last removal the guard's root-only update folder goes too.
if [ "$1" -eq 0 ]; then
  rm -rf /var/lib/tanvo-netguard
fi
exit 0
