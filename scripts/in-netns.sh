#!/usr/bin/env bash
# in-netns.sh COMMAND [ARG...]
# Runs COMMAND in a private network namespace: loopback plus one veth pair,
# v0 = 10.77.0.1/24 (carries the default route) and v1 = 10.77.0.2/24.
# Broadcasts, multicast and fixed ports stay inside it, so nothing reaches any
# address outside this machine and two runs never fight over port 8765.
# Needs root (or CAP_SYS_ADMIN). Nested calls run COMMAND directly.
set -euo pipefail
if [[ $# -eq 0 ]]; then
  echo "usage: in-netns.sh COMMAND [ARG...]" >&2
  exit 2
fi
if [[ ${IN_NETNS:-} == 1 ]]; then
  exec "$@"
fi
# The host's system bus lives in the shared file system, and its avahi-daemon would announce
# on the real network: inside, the system bus address leads nowhere unless a test starts a
# private bus of its own and points DBUS_SYSTEM_BUS_ADDRESS at it.
exec unshare --net -- env IN_NETNS=1 DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/calvenmoor-netns-system-bus bash -c '
  set -e
  ip link set lo up
  ip link add v0 type veth peer name v1
  ip addr add 10.77.0.1/24 dev v0
  ip addr add 10.77.0.2/24 dev v1
  ip link set v0 up
  ip link set v1 up
  ip route add default via 10.77.0.254 dev v0 onlink
  exec "$@"' in-netns "$@"
