#!/usr/bin/env bash
# One program per data folder. A second launch while the window is hidden shows the running
# program's window, prints one line and ends with code 0, leaving one tray item and
# config.json and trusted_devices.json byte for byte as they were; without a session bus it
# only prints its line. Two first starts at the same moment in a fresh data folder agree on
# one identity: one runs, the other hands over.
#   second_launch.sh <path of calvenmoor>
e2e_session_bus=1
source "$(dirname "$0")/lib/desktop.sh"
binary=$1
tools=${CALVENMOOR_TEST_TOOLS:?}
data=$XDG_DATA_HOME/Calvenmoor

start_display
start_tray_host
trust_env_phone
start_program "$binary"
eventually 120 printed 'Listening for incoming P2P connections on 0.0.0.0:8765' || fail "the LAN daemon did not start"
eventually 30 tray_registered || fail "the tray item is not registered"
eventually 60 find_window || fail "no main window"
eventually 30 is_viewable || fail "the window is not shown"
"$tools/x_close_request" "$window" || fail "close request not sent"
eventually 30 is_unmapped || fail "the window did not hide on close"
before=$(sha256sum "$data/config.json" "$data/trusted_devices.json")

tray_items() { gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems \
  | grep -oF 'org.kde.StatusNotifierItem-' | wc -l; }

# Runs a second launch with the arguments as environment changes; its output in second.log.
second_launch() {
  local code=0
  timeout 60 env "$@" "$binary" >"$e2e_dir/second.log" 2>"$e2e_dir/second-err.log" || code=$?
  [[ $code -eq 0 ]] || fail "the second launch ended with code $code: $(cat "$e2e_dir/second.log" "$e2e_dir/second-err.log")"
  [[ $(wc -l <"$e2e_dir/second.log") -eq 1 && ! -s $e2e_dir/second-err.log ]] \
    || fail "the second launch printed: $(cat "$e2e_dir/second.log" "$e2e_dir/second-err.log")"
}

second_launch
[[ $(cat "$e2e_dir/second.log") == "Calvenmoor is already running for $data: its window is shown" ]] \
  || fail "the second launch's line: $(cat "$e2e_dir/second.log")"
eventually 30 is_viewable || fail "the second launch did not show the window"
[[ $(tray_items) -eq 1 ]] || fail "tray items: $(tray_items)"
[[ $(sha256sum "$data/config.json" "$data/trusted_devices.json") == "$before" ]] || fail "the files changed"

# No session bus: the lock alone decides.
second_launch DBUS_SESSION_BUS_ADDRESS="unix:path=$e2e_dir/no-bus"
[[ $(cat "$e2e_dir/second.log") == "Calvenmoor is already running for $data" ]] \
  || fail "the second launch's line without a bus: $(cat "$e2e_dir/second.log")"
[[ $(sha256sum "$data/config.json" "$data/trusted_devices.json") == "$before" ]] || fail "the files changed"
kill -0 "$app_pid" || fail "the first program ended"
[[ $(tray_items) -eq 1 ]] || fail "tray items: $(tray_items)"
quit_from_tray

# Two first starts at once in a fresh data folder.
export XDG_DATA_HOME=$e2e_dir/data-race
"$binary" >"$e2e_dir/race-a.log" 2>&1 &
race_a=$!
started_pids+=($race_a)
"$binary" >"$e2e_dir/race-b.log" 2>&1 &
race_b=$!
started_pids+=($race_b)
# The one that hands over ends with code 0; the other runs on with the saved identity.
ended() { ! kill -0 "$1" 2>/dev/null; }
one_ended() { ended "$race_a" || ended "$race_b"; }
eventually 120 one_ended || fail "both first starts run"
if ended "$race_a"; then gone=$race_a runs=race-b; else gone=$race_b runs=race-a; fi
code=0
wait "$gone" || code=$?
[[ $code -eq 0 ]] || fail "the first start that handed over ended with code $code"
eventually 120 grep -q '^Device ID: ' "$e2e_dir/$runs.log" || fail "the running first start printed no identity"
id=$(sed -n 's/^Device ID: //p' "$e2e_dir/$runs.log")
grep -qF "\"device_id\": \"$id\"" "$XDG_DATA_HOME/Calvenmoor/config.json" || fail "config.json holds another identity"
[[ $(cat "$e2e_dir"/race-*.log | grep -c '^Device ID: ') -eq 1 ]] || fail "two identities printed"
echo "second_launch: passed"
