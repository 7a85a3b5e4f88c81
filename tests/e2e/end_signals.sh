#!/usr/bin/env bash
# SIGTERM, SIGINT and SIGHUP end the program as "Quit Calvenmoor" does (its line last, exit
# code 0) while a phone is half-way through an upload, and the upload's temporary file goes
# with it. After a SIGKILL mid-upload, the next start removes the temporary file it left.
#   end_signals.sh <path of calvenmoor>
e2e_session_bus=1
source "$(dirname "$0")/lib/desktop.sh"
binary=$1
tools=${CALVENMOOR_TEST_TOOLS:?}

start_display
start_tray_host
trust_env_phone
make_shared_folder
mkdir -p "$shared/inbox"

temporaries() { find "$shared" -name '.calvenmoor-*.part' | wc -l; }
no_temporaries() { [[ $(temporaries) -eq 0 ]]; }

# Starts the program and has the phone send half of an upload into the shared folder.
start_with_half_upload() {
  start_program env MORVANTIK_PEER_PUBLIC_KEY="$phone_key" "$binary"
  eventually 120 printed 'Listening for incoming P2P connections on 0.0.0.0:8765' || fail "the LAN daemon did not start"
  local pc_key
  pc_key=$(sed -n 's/^Public Key: //p' "$e2e_dir/out.log")
  "$tools/lan_phone" upload-half "$phone_secret" env-peer "$pc_key" "$shared/inbox" "video.bin" \
    >"$e2e_dir/phone.log" 2>&1 &
  phone_pid=$!
  started_pids+=($phone_pid)
  eventually 60 grep -qx uploading "$e2e_dir/phone.log" || fail "the upload did not start: $(cat "$e2e_dir/phone.log")"
  [[ $(temporaries) -eq 1 ]] || fail "the half upload has $(temporaries) temporary files"
}

for signal in TERM INT HUP; do
  start_with_half_upload
  kill -s "$signal" "$app_pid"
  timeout 30 tail --pid="$app_pid" -f /dev/null || fail "SIG$signal did not end the program within 30 s"
  code=0
  wait "$app_pid" || code=$?
  app_pid=""
  [[ $code -eq 0 ]] || fail "exit code $code after SIG$signal"
  [[ $(tail -n 1 "$e2e_dir/out.log") == '😴 Windows sleep prevention cleared (ES_CONTINUOUS)' ]] \
    || fail "last line after SIG$signal: $(tail -n 1 "$e2e_dir/out.log")"
  no_temporaries || fail "SIG$signal left the upload's temporary file"
  [[ ! -e $shared/inbox/video.bin ]] || fail "the half upload became a file"
  kill "$phone_pid" 2>/dev/null || true
done

# A kill that the program cannot see leaves the file; the next start removes it.
start_with_half_upload
kill -s KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
kill "$phone_pid" 2>/dev/null || true
[[ $(temporaries) -eq 1 ]] || fail "after SIGKILL: $(temporaries) temporary files"
start_program "$binary"
eventually 120 printed 'Listening for incoming P2P connections on 0.0.0.0:8765' || fail "the LAN daemon did not start again"
eventually 30 no_temporaries || fail "the next start left the temporary file of the killed program"
eventually 30 tray_registered || fail "the tray item is not registered"
quit_from_tray
echo "end_signals: passed"
