#!/usr/bin/env bash
# The tray item follows the desktop's tray host: a StatusNotifierWatcher that starts after the
# program, and one that is killed and started again ten times (a panel restarting), gets the
# item every time; after each, Activate shows the hidden window and the menu answers; at the
# end "Quit Calvenmoor" from the menu ends the program.
#   tray_watcher.sh <path of calvenmoor>
e2e_session_bus=1
source "$(dirname "$0")/lib/desktop.sh"
binary=$1
tools=${CALVENMOOR_TEST_TOOLS:?}

start_display
start_program "$binary"
eventually 120 printed 'Listening for incoming P2P connections on 0.0.0.0:8765' || fail "the LAN daemon did not start"
eventually 60 find_window || fail "no main window"
eventually 30 is_viewable || fail "the window is not shown"

# Hides the window with a close request, then shows it with Activate, and again with the menu.
tray_works() {
  "$tools/x_close_request" "$window" || fail "close request not sent"
  eventually 30 is_unmapped || fail "the window did not hide on close ($1)"
  gdbus call --session --dest "$(tray_item)" --object-path /StatusNotifierItem \
    --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null || fail "Activate failed ($1)"
  eventually 30 is_viewable || fail "Activate did not show the window ($1)"
  "$tools/x_close_request" "$window" || fail "close request not sent"
  eventually 30 is_unmapped || fail "the window did not hide on the second close ($1)"
  click_menu 'Show Window' || fail "Show Window not delivered ($1)"
  eventually 30 is_viewable || fail "Show Window did not show the window ($1)"
}

watcher_gone() { ! bus_has org.kde.StatusNotifierWatcher; }

# A watcher that starts only now, long after the program looked for one.
start_tray_host
eventually 30 tray_registered || fail "the tray item did not register with a watcher started late"
tray_works "watcher started late"

for round in $(seq 10); do
  kill "$watcher_pid"
  wait "$watcher_pid" 2>/dev/null || true
  eventually 30 watcher_gone || fail "the watcher did not go (round $round)"
  start_tray_host
  eventually 30 tray_registered || fail "the tray item did not register again (round $round)"
  tray_works "round $round"
done

quit_from_tray
echo "tray_watcher: passed"
