#!/usr/bin/env bash
# Multicast DNS follows the system's avahi-daemon: started 10 s after the program, it gets the
# program's service; restarted (with its system bus), it gets the service again. Another
# browser on the link finds it each time.
#   mdns_daemon_restart.sh <path of calvenmoor>
e2e_session_bus=1
source "$(dirname "$0")/lib/desktop.sh"
binary=$1
responder=$e2e_lib/../../integration/mdns_responder.sh
mdns=$e2e_dir/mdns
cleanup_commands+=("'$responder' stop '$mdns'")
# Where the system bus will be once the daemon starts.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$mdns/bus

start_display
start_tray_host
start_program "$binary"
eventually 120 printed 'Listening for incoming P2P connections on 0.0.0.0:8765' || fail "the LAN daemon did not start"
eventually 30 grep -q '^Failed to create mdns daemon: ' "$e2e_dir/err.log" || fail "no line about the missing daemon"
device_id=$(sed -n 's/^Device ID: //p' "$e2e_dir/out.log")
registered="✅ mDNS Service registered: $device_id"
registered_times() { (( $(grep -cxF -- "$registered" "$e2e_dir/out.log" || true) >= $1 )); }
found_by_browser() {
  timeout 20 avahi-browse --resolve --parsable --terminate _calvenmoor._tcp 2>/dev/null \
    | grep -qF "=;v0;IPv4;$device_id;_calvenmoor._tcp;local;$device_id.local;10.77.0.1;8765;"
}

# Late: the program has waited for a while before the daemon comes.
sleep 10  # the scenario itself: the daemon comes well after the program looked for it
"$responder" start "$mdns" || fail "avahi-daemon did not start"
eventually 60 registered_times 1 || fail "the service was not registered with a daemon started late"
eventually 60 found_by_browser || fail "a browser does not find the service"

# Restarted.
"$responder" stop "$mdns"
eventually 30 grep -q '^❌ mDNS daemon went away: ' "$e2e_dir/err.log" || fail "no line about the lost daemon"
"$responder" start "$mdns" || fail "avahi-daemon did not start again"
eventually 60 registered_times 2 || fail "the service was not registered again after the restart"
eventually 60 found_by_browser || fail "a browser does not find the service after the restart"
eventually 30 tray_registered || fail "the tray item is not registered"
quit_from_tray
echo "mdns_daemon_restart: passed"
