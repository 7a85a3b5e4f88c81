#!/usr/bin/env bash
# LAN downloads through the program as a user runs it, then "Quit Calvenmoor" while everything
# runs in the background: multicast DNS browsing on a private avahi-daemon, the folder watch,
# the internet link, and a LAN download in flight. A trusted phone first downloads a file of
# 17 chunks and a bit, opening every chunk, and gets it byte for byte; then it starts a large
# download and stops reading. The program still ends with exit code 0.
#   quit_download.sh <path of calvenmoor>
e2e_session_bus=1
source "$(dirname "$0")/lib/desktop.sh"
binary=$1
tools=${CALVENMOOR_TEST_TOOLS:?}

start_display
start_tray_host
start_avahi

# The phone: trusted and with its key pinned before the PC starts, so its handshake is
# accepted without a pairing token (the key through MORVANTIK_PEER_PUBLIC_KEY as "env-peer").
phone_secret=$(head -c 32 /dev/urandom | base64 -w0)
phone_key=$("$tools/lan_phone" public-key "$phone_secret")
mkdir -p "$XDG_DATA_HOME/Calvenmoor"
echo '[{"device_id": "env-peer", "paired_at": 1700000000}]' >"$XDG_DATA_HOME/Calvenmoor/trusted_devices.json"

# A large file in the default shared folder Downloads/Calvenmoor: far more than the socket
# buffers and the outbound queue hold, so its download is still running when Quit comes.
shared=$HOME/Downloads/Calvenmoor
mkdir -p "$XDG_CONFIG_HOME" "$shared"
echo 'XDG_DOWNLOAD_DIR="$HOME/Downloads"' >"$XDG_CONFIG_HOME/user-dirs.dirs"
truncate -s 512M "$shared/large.bin"
photos_size=$((17 * 512 * 1024 + 4321))
head -c $photos_size /dev/urandom >"$shared/photos.bin"

start_program env MORVANTIK_PEER_PUBLIC_KEY="$phone_key" "$binary"
eventually 120 printed 'Listening for incoming P2P connections on 0.0.0.0:8765' || fail "the LAN daemon did not start"
eventually 60 printed '🔍 Browsing for mDNS services of type _calvenmoor._tcp.local.' \
  || fail "multicast DNS discovery did not start"
printed 'Pre-loaded peer public key from environment' || fail "the phone's key was not pinned"
printed 'Started Auto-Sync Watcher on shared folders' || fail "the folder watch did not start"
eventually 30 tray_registered || fail "the tray item is not registered"

pc_key=$(sed -n 's/^Public Key: //p' "$e2e_dir/out.log")
timeout 60 "$tools/lan_phone" fetch "$phone_secret" env-peer "$pc_key" "$shared/photos.bin" "$e2e_dir/received.bin" \
  >"$e2e_dir/fetch.log" 2>&1 || fail "the phone's whole download failed"
grep -qx "fetched $photos_size bytes in 18 chunks" "$e2e_dir/fetch.log" || fail "the phone got: $(cat "$e2e_dir/fetch.log")"
cmp -s "$shared/photos.bin" "$e2e_dir/received.bin" || fail "the phone's copy differs from the file"
eventually 10 grep -q "^📤 Completed stream of 'photos.bin' (id=" "$e2e_dir/out.log" \
  || fail "no line for the completed stream"

"$tools/lan_phone" download "$phone_secret" env-peer "$pc_key" "$shared/large.bin" \
  >"$e2e_dir/phone.log" 2>&1 &
started_pids+=($!)
eventually 60 grep -qx downloading "$e2e_dir/phone.log" || fail "the phone's download did not start"
printed '🔑 Multi-device handshake: [env-peer] paired' || fail "the phone was not accepted"
printed "🔐 [Decrypted] DOWNLOAD_FILE: '$shared/large.bin' is allowed." || fail "the download was not allowed"
grep -qF "📤 Completed stream of 'large.bin'" "$e2e_dir/out.log" && fail "the download ended before Quit"

quit_from_tray
echo "quit_download: passed"
