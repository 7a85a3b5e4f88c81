#!/usr/bin/env bash
# The real program under a private X display and session bus with a tray host and, as on most
# desktops, an avahi-daemon: start-up lines, multicast DNS discovery, the window "main", close
# to the tray while the LAN daemon keeps serving, Activate from the tray, and "Quit Calvenmoor"
# from the tray menu while discovery still browses. Keeps a screenshot of the window.
#   shell_tray.sh <path of calvenmoor>
e2e_session_bus=1
source "$(dirname "$0")/lib/desktop.sh"
binary=$1
tools=${CALVENMOOR_TEST_TOOLS:?}
artifacts=${CALVENMOOR_ARTIFACTS:-$(dirname "$binary")/../artifacts}
title='Calvenmoor — Zero-Knowledge File Explorer'

start_display
start_tray_host
start_avahi

start_program "$binary"
eventually 120 grep -q '^Listening for incoming P2P connections on ' "$e2e_dir/out.log" \
  || fail "the LAN daemon did not start"

# Start-up lines in their order, then the LAN daemon's (the services print side by side, so
# only the daemon's own two lines keep a fixed order among the rest).
mapfile -t lines <"$e2e_dir/out.log"
[[ ${lines[0]} =~ ^Device\ ID:\ .+-[a-z0-9]{4}$ ]] || fail "first line: ${lines[0]}"
[[ ${lines[1]} =~ ^Public\ Key:\ [A-Za-z0-9+/]{43}=$ ]] || fail "second line: ${lines[1]}"
[[ ${lines[2]} == 'Started Auto-Sync Watcher on shared folders' ]] || fail "third line: ${lines[2]}"
[[ ${lines[3]} == '💡 Windows sleep prevention enabled (ES_SYSTEM_REQUIRED)' ]] || fail "fourth line: ${lines[3]}"
services=$(printf '%s\n' "${lines[@]:4}" | grep -nE '^(Starting Calvenmoor Desktop Local P2P daemon\.\.\.|Listening for incoming P2P connections on 0\.0\.0\.0:8765)$' | cut -d: -f2-)
[[ $services == $'Starting Calvenmoor Desktop Local P2P daemon...\nListening for incoming P2P connections on 0.0.0.0:8765' ]] \
  || fail "the LAN daemon's lines after start-up: $services"

# Multicast DNS: registered, browsing (its consumer waits on the daemon from now on), and the
# PC's own service resolved.
eventually 60 printed '🔍 Browsing for mDNS services of type _calvenmoor._tcp.local.' \
  || fail "multicast DNS discovery did not start"
printed "✅ mDNS Service registered: ${lines[0]#Device ID: }" || fail "the service was not registered"
eventually 60 printed '🎯 mDNS Discovered local peer at 10.77.0.1:8765' || fail "the own service was not resolved"

# The window "main": titled, 800 by 600, shown.
find_window() { window=$(xdotool search --name "^${title}\$" 2>/dev/null | head -n 1) && [[ -n $window ]]; }
eventually 60 find_window || fail "no window titled $title"
xprop -id "$window" _NET_WM_NAME | grep -qF "\"$title\"" || fail "_NET_WM_NAME is not the title"
map_state() { xwininfo -id "$window" | sed -n 's/^  Map State: //p'; }
is_viewable() { [[ $(map_state) == IsViewable ]]; }
is_unmapped() { [[ $(map_state) == IsUnMapped ]]; }
eventually 30 is_viewable || fail "the window is not shown"
geometry=$(xwininfo -id "$window" | awk '/^  Width:/ {w=$2} /^  Height:/ {h=$2} END {print w "x" h}')
[[ $geometry == 800x600 ]] || fail "window geometry $geometry"

# Once the page has painted (its sidebar, below the buttons, in the default dark palette),
# keep a picture of the window.
eventually 120 pixel_is 110 500 '26 26 26' || fail "the page did not paint its sidebar: $(pixel 110 500)"
mkdir -p "$artifacts"
xwd -id "$window" -silent | xwdtopnm 2>/dev/null | pnmtopng >"$artifacts/main-window.png"
[[ -s $artifacts/main-window.png ]] || fail "no screenshot"

# The tray item: registered with the host, tooltip, icon, and the menu in its order.
item=$(tray_item)
eventually 30 tray_registered || fail "the tray item is not registered"
property() { gdbus call --session --dest "$item" --object-path /StatusNotifierItem \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"; }
property ToolTip | grep -qF "'Calvenmoor — Running in background'" || fail "tooltip: $(property ToolTip)"
property IconPixmap | grep -qF '(32, 32, [byte 0xff,' || fail "icon pixmap"
labels=$(menu_layout | grep -oE "'label': <'[^']*'>" | tr '\n' ' ')
[[ $labels == "'label': <'Show Window'> 'label': <'Quit Calvenmoor'> " ]] || fail "menu labels: $labels"

# A close request hides the window; the program and its LAN daemon go on serving.
"$tools/x_close_request" "$window" || fail "close request not sent"
eventually 30 is_unmapped || fail "the window did not hide on close"
kill -0 "$app_pid" || fail "the program ended on close"
# A phone on the LAN: WebSocket opening handshake, then an unpaired HANDSHAKE, which is
# answered with the unsealed challenge.
phone_check() {
  exec 5<>/dev/tcp/127.0.0.1/8765 || return 1
  printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' >&5
  local status
  IFS= read -r -t 30 status <&5 || return 1
  [[ $status == "HTTP/1.1 101"* ]] || return 1
  local line
  while IFS= read -r -t 30 line <&5 && [[ $line != $'\r' ]]; do :; done
  local payload='{"type":"HANDSHAKE","deviceId":"e2e-phone","publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE="}'
  # A masked text frame with a zero mask, so the payload goes as it is.
  printf "\\x81\\x$(printf '%02x' $((0x80 + ${#payload})))\\x00\\x00\\x00\\x00%s" "$payload" >&5
  local reply
  reply=$(timeout 30 head -c 45 <&5 | tail -c +3)
  exec 5<&-
  [[ $reply == '{"message":"AUTH_CHALLENGE","type":"ERROR"}' ]]
}
phone_check || fail "the LAN daemon did not serve a phone after the window was hidden"

# Activate (a left click on the tray icon) shows the window again.
gdbus call --session --dest "$item" --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate \
  0 0 >/dev/null || fail "Activate failed"
eventually 30 is_viewable || fail "Activate did not show the window"

# "Show Window", chosen from the tray menu, brings the hidden window back as well.
"$tools/x_close_request" "$window" || fail "close request not sent"
eventually 30 is_unmapped || fail "the window did not hide on the second close"
click_menu 'Show Window' || fail "Show Window not delivered"
eventually 30 is_viewable || fail "Show Window did not show the window"

# "Quit Calvenmoor": the cleared line and exit code 0, with multicast DNS still browsing.
quit_from_tray
echo "shell_tray: passed"
