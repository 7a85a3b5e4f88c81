# Sourced by the end-to-end scripts: a temporary home, a private X display, a tray host, a
# private avahi-daemon, polling helpers, the tray menu, and the clean-up of everything
# started here. Runs inside the private network namespace.
# A script that sets e2e_session_bus=1 before sourcing runs again inside a private session
# bus, which ends with it.
set -euo pipefail

if [[ ${IN_NETNS:-} != 1 ]]; then
  echo "$(basename "$0"): run me inside scripts/in-netns.sh" >&2
  exit 2
fi
if [[ ${e2e_session_bus:-} == 1 && -z ${CALVENMOOR_E2E_SESSION:-} ]]; then
  exec env CALVENMOOR_E2E_SESSION=1 dbus-run-session -- bash "$0" "$@"
fi
e2e_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

e2e_dir=$(mktemp -d /tmp/calvenmoor-e2e.XXXXXX)
export HOME=$e2e_dir/home XDG_DATA_HOME=$e2e_dir/data XDG_CONFIG_HOME=$e2e_dir/config
export XDG_CACHE_HOME=$e2e_dir/cache XDG_RUNTIME_DIR=$e2e_dir/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1  # no accessibility bus for the toolkit
started_pids=()
cleanup_commands=()  # run first at clean-up, in order

cleanup() {
  local pid command
  for command in "${cleanup_commands[@]}"; do eval "$command" || true; done
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The web view's helper processes outlive the program for a moment and may still write
  # into the cache folder.
  local deadline=$((SECONDS + 30))
  until rm -rf "$e2e_dir" 2>/dev/null; do
    ((SECONDS < deadline)) || { rm -rf "$e2e_dir" || true; break; }
    sleep 0.2
  done
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$e2e_dir"/*.log; do [[ -f $f ]] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }; done
  exit 1
}

# Polls `command...` every 0.2 s for up to $1 seconds. While a program started by
# start_program should be running, its end fails the script at once.
eventually() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    program_still_running
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# A private X server; DISPLAY is set once it accepts clients. -noreset: without it the server
# resets whenever its last client disconnects, and a client connecting meanwhile fails or hangs.
start_display() {
  local fd_file=$e2e_dir/display
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$fd_file" >"$e2e_dir/xvfb.log" 2>&1 &
  started_pids+=($!)
  eventually 30 test -s "$fd_file" || fail "Xvfb did not start"
  export DISPLAY=:$(head -n 1 "$fd_file")
  eventually 30 xdpyinfo >/dev/null 2>&1 || fail "display $DISPLAY does not answer"
}

# The program with its output in out.log and err.log; sets app_pid.
start_program() {
  # Emptied before the program runs, so that no wait reads the lines of an earlier one.
  : >"$e2e_dir/out.log"
  : >"$e2e_dir/err.log"
  "$@" >"$e2e_dir/out.log" 2>"$e2e_dir/err.log" &
  app_pid=$!
  started_pids+=("$app_pid")
}

# Ends the program started by start_program; waiting for lines of it is over.
stop_program() {
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}

# Fails with the program's exit status and error output when it has ended on its own, where
# waiting on for its lines could only time out. A script that expects the end clears app_pid.
program_still_running() {
  [[ -n ${app_pid:-} ]] || return 0
  kill -0 "$app_pid" 2>/dev/null && return 0
  local code=0
  wait "$app_pid" 2>/dev/null || code=$?
  app_pid=""
  fail "the program ended early with exit status $code"
}

printed() { grep -qxF -- "$1" "$e2e_dir/out.log"; }

# "r g b" of one pixel of the X window $window.
pixel() {
  xwd -id "$window" -silent | xwdtopnm 2>/dev/null | pnmcut -left "$1" -top "$2" -width 1 -height 1 \
    | pnmtoplainpnm | tail -n 1 | xargs
}
pixel_is() { [[ $(pixel "$1" "$2") == "$3" ]]; }

bus_has() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true; }

# A StatusNotifierWatcher on the session bus, as a desktop's tray host runs one; sets watcher_pid.
start_tray_host() {
  status-notifier-watcher >>"$e2e_dir/watcher.log" 2>&1 &
  watcher_pid=$!
  started_pids+=($!)
  eventually 30 bus_has org.kde.StatusNotifierWatcher || fail "no StatusNotifierWatcher"
}

# A private system bus with an avahi-daemon on it, as most Linux desktops have, so that the
# program's multicast DNS discovery really starts. Stopped at clean-up.
start_avahi() {
  local dir=$e2e_dir/mdns
  cleanup_commands+=("'$e2e_lib/../../integration/mdns_responder.sh' stop '$dir'")
  "$e2e_lib/../../integration/mdns_responder.sh" start "$dir" || fail "avahi-daemon did not start"
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/bus
}

# The program's tray item and its menu as a tray host sees them; set once app_pid is known.
tray_item() { echo "org.kde.StatusNotifierItem-$app_pid-1"; }
tray_registered() { gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems \
  | grep -qF "$(tray_item)"; }
menu_layout() { gdbus call --session --dest "$(tray_item)" --object-path /MenuBar \
  --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []'; }
# The id of the menu item labelled $1.
menu_id() { menu_layout | grep -oE "\(([0-9]+), \{[^}]*'label': <'$1'>" | grep -oE '^\([0-9]+' | tr -d '('; }
# Chooses the menu item labelled $1 as a tray host does: a dbusmenu "clicked" event.
click_menu() {
  local id
  id=$(menu_id "$1")
  [[ -n $id ]] || fail "no menu item '$1' in $(menu_layout)"
  gdbus call --session --dest "$(tray_item)" --object-path /MenuBar --method com.canonical.dbusmenu.Event \
    "$id" clicked '<int32 0>' 0 >/dev/null
}

# A phone whose key is pinned before the PC starts (through MORVANTIK_PEER_PUBLIC_KEY, as
# "env-peer") and that is trusted, so its handshake is accepted without a pairing token. Sets
# phone_secret and phone_key; the program is to be started with the variable set.
trust_env_phone() {
  phone_secret=$(head -c 32 /dev/urandom | base64 -w0)
  phone_key=$("$tools/lan_phone" public-key "$phone_secret")
  mkdir -p "$XDG_DATA_HOME/Calvenmoor"
  echo '[{"device_id": "env-peer", "paired_at": 1700000000}]' >"$XDG_DATA_HOME/Calvenmoor/trusted_devices.json"
}

# The default shared folder Downloads/Calvenmoor, made; sets shared.
make_shared_folder() {
  shared=$HOME/Downloads/Calvenmoor
  mkdir -p "$XDG_CONFIG_HOME" "$shared"
  echo 'XDG_DOWNLOAD_DIR="$HOME/Downloads"' >"$XDG_CONFIG_HOME/user-dirs.dirs"
}

# The window titled as the program's main window; sets window.
main_window_title='Calvenmoor — Zero-Knowledge File Explorer'
find_window() { window=$(xdotool search --name "^${main_window_title}\$" 2>/dev/null | head -n 1) && [[ -n $window ]]; }
map_state() { xwininfo -id "$window" | sed -n 's/^  Map State: //p'; }
is_viewable() { [[ $(map_state) == IsViewable ]]; }
is_unmapped() { [[ $(map_state) == IsUnMapped ]]; }

# "Quit Calvenmoor" from the tray: the cleared line comes last and the process ends with exit
# code 0, however much still runs in the background.
quit_from_tray() {
  click_menu 'Quit Calvenmoor' || fail "menu event not delivered"
  timeout 10 tail --pid="$app_pid" -f /dev/null || fail "the program did not end within 10 s of Quit"
  local code=0
  wait "$app_pid" || code=$?
  app_pid=""
  [[ $code -eq 0 ]] || fail "exit code $code after Quit"
  [[ $(tail -n 1 "$e2e_dir/out.log") == '😴 Windows sleep prevention cleared (ES_CONTINUOUS)' ]] \
    || fail "last line: $(tail -n 1 "$e2e_dir/out.log")"
}
