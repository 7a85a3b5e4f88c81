#!/usr/bin/env bash
# The session bus goes away (the desktop session's bus daemon ends) while the program runs:
# one line says the tray is gone, and the program, its window and its LAN daemon go on: a
# trusted phone still gets HANDSHAKE_ACK and a listing. SIGTERM then ends it with code 0.
#   session_bus_loss.sh <path of calvenmoor>
source "$(dirname "$0")/lib/desktop.sh"
binary=$1
tools=${CALVENMOOR_TEST_TOOLS:?}

# A session bus of this test's own, so that it can be killed.
dbus-daemon --session --nofork --print-address=3 3>"$e2e_dir/bus-address" >"$e2e_dir/bus.log" 2>&1 &
bus_pid=$!
started_pids+=($bus_pid)
eventually 30 test -s "$e2e_dir/bus-address" || fail "no session bus"
export DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$e2e_dir/bus-address")

start_display
start_tray_host
trust_env_phone
make_shared_folder
touch "$shared/a.txt" "$shared/b.txt"
start_program env MORVANTIK_PEER_PUBLIC_KEY="$phone_key" "$binary"
eventually 120 printed 'Listening for incoming P2P connections on 0.0.0.0:8765' || fail "the LAN daemon did not start"
eventually 30 tray_registered || fail "the tray item is not registered"
eventually 60 find_window || fail "no main window"
pc_key=$(sed -n 's/^Public Key: //p' "$e2e_dir/out.log")

kill "$watcher_pid" "$bus_pid"
lost() { grep -qxF '⚠️ Lost the session bus: the tray icon is gone; the window and the connections to phones go on' \
  "$e2e_dir/err.log"; }
eventually 30 lost || fail "no line about the lost session bus"
timeout 60 "$tools/lan_phone" list "$phone_secret" env-peer "$pc_key" "$shared" >"$e2e_dir/list.log" 2>&1 \
  || fail "the phone was not served: $(cat "$e2e_dir/list.log")"
grep -qx 'listed 2 entries' "$e2e_dir/list.log" || fail "the phone got: $(cat "$e2e_dir/list.log")"
printed '🔑 Multi-device handshake: [env-peer] paired' || fail "the phone's handshake was not accepted"
find_window || fail "the window is gone"
kill -0 "$app_pid" || fail "the program ended"
[[ $(grep -c 'session bus' "$e2e_dir/err.log") -eq 1 ]] || fail "lines about the bus: $(grep 'session bus' "$e2e_dir/err.log")"

kill -s TERM "$app_pid"
timeout 30 tail --pid="$app_pid" -f /dev/null || fail "SIGTERM did not end the program"
code=0
wait "$app_pid" || code=$?
app_pid=""
[[ $code -eq 0 ]] || fail "exit code $code after SIGTERM"
echo "session_bus_loss: passed"
