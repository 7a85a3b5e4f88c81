#!/usr/bin/env bash
# Without a session bus the tray cannot be made: the program stops with the error and a
# non-zero code before the LAN daemon starts.
#   tray_failure.sh <path of calvenmoor>
source "$(dirname "$0")/lib/desktop.sh"
binary=$1
start_display
export DBUS_SESSION_BUS_ADDRESS=unix:path=$e2e_dir/no-bus
start_program "$binary"
code=0
timeout 120 tail --pid="$app_pid" -f /dev/null || fail "the program kept running without a tray"
wait "$app_pid" || code=$?
((code != 0)) || fail "exit code 0 without a tray"
grep -q 'failed to create the tray icon' "$e2e_dir/err.log" || fail "no tray error on the error output"
printed '💡 Windows sleep prevention enabled (ES_SYSTEM_REQUIRED)' || fail "start-up did not reach the shell"
! grep -q 'Starting Calvenmoor Desktop Local P2P daemon' "$e2e_dir/out.log" || fail "the LAN daemon started"
echo "tray_failure: passed"
