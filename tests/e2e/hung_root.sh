#!/usr/bin/env bash
# The real program with its first shared folder on a file system that never answers (a FUSE
# mount that nobody serves, in a private mount namespace): start-up still reaches its window
# and the LAN listener, and a phone downloads a file from the other shared folder.
#   hung_root.sh <path of calvenmoor>
if [[ -z ${CALVENMOOR_E2E_PRIVATE_MOUNTS:-} ]]; then
  exec env CALVENMOOR_E2E_PRIVATE_MOUNTS="$(readlink /proc/self/ns/mnt)" \
    unshare --mount --propagation private bash "$0" "$@"
fi
e2e_session_bus=1
source "$(dirname "$0")/lib/desktop.sh"
binary=$1
tools=${CALVENMOOR_TEST_TOOLS:?}
title='Calvenmoor — Zero-Knowledge File Explorer'

# The phone: trusted, with its key pinned through the environment (as "env-peer").
phone_secret=$(head -c 32 /dev/urandom | base64 -w0)
phone_key=$("$tools/lan_phone" public-key "$phone_secret")
mkdir -p "$XDG_DATA_HOME/Calvenmoor"
echo '[{"device_id": "env-peer", "paired_at": 1700000000}]' >"$XDG_DATA_HOME/Calvenmoor/trusted_devices.json"

# config.json from a first start without a display, then both folders shared, the hung one first.
hung=$e2e_dir/hung
good=$e2e_dir/good
mkdir -p "$hung" "$good"
head -c $((3 * 512 * 1024 + 99)) /dev/urandom >"$good/photo.bin"
(unset DISPLAY WAYLAND_DISPLAY; timeout 30 "$binary" >"$e2e_dir/first.log" 2>&1) || true
config=$XDG_DATA_HOME/Calvenmoor/config.json
[[ -f $config ]] || fail "no config.json after the first start"
python3 - "$config" "$hung" "$good" <<'PY'
import json, sys
path, hung, good = sys.argv[1:]
config = json.load(open(path))
config["shared_folders"] = [hung, good]
json.dump(config, open(path, "w"), indent=2)
PY

mkfifo "$e2e_dir/mount-input"
"$tools/hung_mount" "$hung" "$CALVENMOOR_E2E_PRIVATE_MOUNTS" <"$e2e_dir/mount-input" >"$e2e_dir/mount.log" 2>&1 &
started_pids+=($!)
exec 7>"$e2e_dir/mount-input"
# Released first at clean-up: the calls waiting on the mount fail, so nothing stays stuck.
cleanup_commands+=('exec 7>&-' 'umount -l "$hung"')
eventually 30 grep -qx mounted "$e2e_dir/mount.log" || fail "the hung file system was not mounted"

start_display
start_program env MORVANTIK_PEER_PUBLIC_KEY="$phone_key" "$binary"
eventually 60 printed 'Listening for incoming P2P connections on 0.0.0.0:8765' \
  || fail "the LAN daemon did not start with a hung shared folder"
printed 'Started Auto-Sync Watcher on shared folders' || fail "the sync watcher did not start"
find_window() { xdotool search --name "^${title}\$" >/dev/null 2>&1; }
eventually 60 find_window || fail "no window titled $title"

pc_key=$(sed -n 's/^Public Key: //p' "$e2e_dir/out.log")
timeout 60 "$tools/lan_phone" fetch "$phone_secret" env-peer "$pc_key" "$good/photo.bin" "$e2e_dir/received.bin" \
  >"$e2e_dir/fetch.log" 2>&1 || fail "the download from the other folder failed: $(cat "$e2e_dir/fetch.log")"
cmp -s "$good/photo.bin" "$e2e_dir/received.bin" || fail "the phone's copy differs from the file"
echo "hung_root: passed"
