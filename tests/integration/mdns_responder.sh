#!/usr/bin/env bash
# mdns_responder.sh start DIR | stop DIR
# Starts (or stops) a private system bus and an avahi-daemon for the multicast DNS tests.
# Both run only inside a private network namespace (scripts/in-netns.sh), the daemon also in a
# mount namespace of its own with a fresh /run, so that parallel runs never meet. The bus
# listens at unix:path=DIR/bus; the process ids go to DIR/*.pid.
set -euo pipefail
action=${1:?start or stop} dir=${2:?state folder}

if [[ $action == stop ]]; then
  for name in avahi dbus; do
    if [[ -f $dir/$name.pid ]]; then
      pid=$(cat "$dir/$name.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      rm -f "$dir/$name.pid"
    fi
  done
  exit 0
fi

# Multicast must stay inside the private namespace of in-netns.sh: loopback and the test
# veth pair, no other interface.
interfaces=$(ip -o link show 2>/dev/null | awk -F': ' '{sub(/@.*/, "", $2); print $2}' | sort | tr '\n' ' ')
if [[ $interfaces != "lo v0 v1 " ]]; then
  echo "mdns_responder.sh: not inside the test network namespace" >&2
  exit 3
fi
for tool in dbus-daemon avahi-daemon unshare; do
  command -v "$tool" >/dev/null || { echo "mdns_responder.sh: $tool is missing" >&2; exit 3; }
done
[[ $(id -u) -eq 0 ]] || { echo "mdns_responder.sh: needs root" >&2; exit 3; }

mkdir -p "$dir"
bus="unix:path=$dir/bus"
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>$bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
CONF
cat >"$dir/avahi.conf" <<CONF
[server]
host-name=calvenmoor-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=v0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF

dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/dbus.log" 2>&1 &
echo $! >"$dir/dbus.pid"
for _ in $(seq 100); do [[ -S $dir/bus ]] && break; sleep 0.1; done
[[ -S $dir/bus ]] || { echo "mdns_responder.sh: the bus did not start" >&2; exit 4; }

DBUS_SYSTEM_BUS_ADDRESS=$bus unshare --mount --propagation private -- sh -c '
  mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon &&
  exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits --no-proc-title' avahi "$dir/avahi.conf" \
  >"$dir/avahi.log" 2>&1 &
echo $! >"$dir/avahi.pid"

# Ready once the daemon owns its bus name and has registered its host name (state 2, running).
for _ in $(seq 300); do
  state=$(DBUS_SYSTEM_BUS_ADDRESS=$bus dbus-send --system --print-reply=literal --dest=org.freedesktop.Avahi / \
    org.freedesktop.Avahi.Server.GetState 2>/dev/null | awk '{print $2}') || true
  [[ $state == 2 ]] && exit 0
  kill -0 "$(cat "$dir/avahi.pid")" 2>/dev/null || break
  sleep 0.1
done
echo "mdns_responder.sh: avahi-daemon did not start:" >&2
cat "$dir/avahi.log" >&2
exit 4
