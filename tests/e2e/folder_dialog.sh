#!/usr/bin/env bash
# The owner's folder dialog, reached from the keyboard alone: on Folders, Tab goes past Share
# Entire PC and the remove buttons to "+ Add folders", Return opens the dialog, and the dialog
# starts in the home folder, so its Open (Return) adds the home folder.
#   folder_dialog.sh <path of calvenmoor>
e2e_session_bus=1
source "$(dirname "$0")/lib/desktop.sh"
binary=$1
title='Calvenmoor — Zero-Knowledge File Explorer'
config=$XDG_DATA_HOME/Calvenmoor/config.json

find_window() { window=$(xdotool search --name "^${title}\$" 2>/dev/null | head -n 1) && [[ -n $window ]]; }
find_dialog() { dialog=$(xdotool search --onlyvisible --name '^Select Shared Folders$' 2>/dev/null | head -n 1) && [[ -n $dialog ]]; }
shared_folders() { python3 -c 'import json, sys; print("\n".join(json.load(open(sys.argv[1]))["shared_folders"]))' "$config"; }
shares_home() { shared_folders | grep -qxF "$HOME"; }

start_display
start_program "$binary"
eventually 120 find_window || fail "no window titled $title"
# The page has painted its dark sidebar.
eventually 120 pixel_is 110 500 '26 26 26' || fail "the page did not paint: $(pixel 110 500)"
shares_home && fail "the home folder is shared before the dialog: $(shared_folders)"
folders=$(shared_folders | wc -l)

# "📁 Folders" in the sidebar; the pointer then rests over the content (no window manager:
# the keyboard goes to the window under it), and the button shows itself active, not hovered.
xdotool mousemove --window "$window" 60 170 click 1 mousemove --window "$window" 600 500
eventually 30 pixel_is 200 170 '37 37 37' || fail "Folders did not open: $(pixel 200 170)"
# From the Folders button: Activity, Settings, Share Entire PC, each folder's ✕, "+ Add folders".
for _ in $(seq 1 $((folders + 4))); do xdotool key Tab; done
xdotool key Return
eventually 30 find_dialog || fail "Return on \"+ Add folders\" opened no dialog"
# Open with nothing chosen takes the folder the dialog shows. Return again while the dialog
# is still there, in case it took the first before it could answer keys.
open_in_dialog() {
  if find_dialog; then xdotool key Return; fi
  shares_home
}
eventually 30 open_in_dialog || fail "the dialog did not start in the home folder: $(shared_folders)"
echo "folder dialog test passed"
