#!/usr/bin/env bash
# The web interface in the real program's window: the page comes from the asset table, its
# commands reach the program through the shell's bridge, and the theme chosen in Settings
# is still there after the program has been started again.
#   ui_window.sh <path of calvenmoor>
e2e_session_bus=1
source "$(dirname "$0")/lib/desktop.sh"
binary=$1
artifacts=${CALVENMOOR_ARTIFACTS:-$(dirname "$binary")/../artifacts}
title='Calvenmoor — Zero-Knowledge File Explorer'

find_window() { window=$(xdotool search --name "^${title}\$" 2>/dev/null | head -n 1) && [[ -n $window ]]; }
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
open_window() {
  start_program "$binary"
  eventually 120 find_window || fail "no window titled $title"
}

# The sidebar, below its buttons, in the dark and light palettes (--bg-main).
dark='26 26 26'
light='243 244 246'
# The pairing QR code that get_pairing_qr answers is drawn in the accent colour.
accent='110 231 183'
# Whether a region of the window holds pixels of the accent colour.
accent_in() {
  local count
  count=$(xwd -id "$window" -silent | xwdtopnm 2>/dev/null | pnmcut -left "$1" -top "$2" -width "$3" -height "$4" \
    | pnmtoplainpnm | tail -n +4 | tr -s ' \n' '\n\n' | grep . | paste -d ' ' - - - | grep -cxF "$accent")
  ((count > 0))
}

start_display
open_window
eventually 120 pixel_is 110 500 "$dark" || fail "the page did not paint its dark sidebar: $(pixel 110 500)"
# Settings, then the theme row ("☀️ Light Mode").
click 60 248
sleep 1
click 400 201
eventually 30 pixel_is 110 500 "$light" || fail "the theme did not turn light: $(pixel 110 500)"
mkdir -p "$artifacts"
xwd -id "$window" -silent | xwdtopnm 2>/dev/null | pnmtopng >"$artifacts/ui-window-light.png"

# WebKit writes local storage to disk about a second after a change; leave it time.
sleep 4
stop_program
open_window
eventually 120 pixel_is 110 500 "$light" || fail "the light theme was not kept: $(pixel 110 500)"
# Devices: the QR code of the program, fetched through the bridge, inside its box.
click 60 131
found_qr=0
eventually 60 accent_in 290 190 160 160 && found_qr=1
xwd -id "$window" -silent | xwdtopnm 2>/dev/null | pnmtopng >"$artifacts/ui-window-devices.png"
((found_qr)) || fail "no pairing QR code on the Devices screen"
# ... and it scans: the pairing payload names this program's device id.
device_id=$(sed -n 's/^Device ID: //p' "$e2e_dir/out.log" | head -n 1)
xwd -id "$window" -silent | xwdtopnm 2>/dev/null | pnmcut -left 280 -top 185 -width 175 -height 175 \
  | pnmscale 3 | pnmtopng >"$e2e_dir/qr.png"
scanned=$(zbarimg -q --raw "$e2e_dir/qr.png" 2>/dev/null || true)
[[ $scanned == *"\"deviceId\":\"$device_id\""* ]] || fail "the QR code does not scan to the pairing payload: $scanned"
echo "ui window test passed"
