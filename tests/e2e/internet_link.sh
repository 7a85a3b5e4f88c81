#!/usr/bin/env bash
# The real program's internet link, pointed through the environment at a test signaling server
# (TLS with the test's own CA, trusted through SSL_CERT_FILE) on a free port of 127.0.0.1, with
# no STUN server. The program starts before the server listens, so it retries after 1 s and 2 s;
# then a webrtcbin test phone registers, joins the program's room, offers, opens the data
# channel, and gets a sealed READ_DIR reply and a small download, byte for byte. Before that,
# malformed values of the two variables: one line on the error output, built-in servers. Last,
# five phones vanish mid-download and are let go.
#   internet_link.sh <path of calvenmoor>
if [[ -z ${CALVENMOOR_E2E_SESSION:-} ]]; then
  exec env CALVENMOOR_E2E_SESSION=1 dbus-run-session -- bash "$0" "$@"
fi
source "$(dirname "$0")/lib/desktop.sh"
binary=$1
tools=${CALVENMOOR_TEST_TOOLS:?}
out=$e2e_dir/out.log
err=$e2e_dir/err.log
: >"$out"
: >"$err"

# Ends the program and empties its logs, so the next start's lines are its own.
stop_and_empty_logs() {
  stop_program
  : >"$out"
  : >"$err"
}
signaling_lines() { grep -E '^(Connecting to Signaling Server at |Failed to connect to signaling server: |Connected to Signaling Server$|Registered deviceId: |Joined room )' "$out"; }

# The first start shares "Calvenmoor" in the user's Downloads folder.
mkdir -p "$HOME/Downloads" "$XDG_CONFIG_HOME"
printf 'XDG_DOWNLOAD_DIR="%s"\n' "$HOME/Downloads" >"$XDG_CONFIG_HOME/user-dirs.dirs"
shared=$HOME/Downloads/Calvenmoor
mkdir -p "$shared"
head -c 40000 /dev/urandom >"$shared/small.bin"

start_display
certs=$e2e_dir/certs
"$tools/signaling_relay" certs "$certs" || fail "no test certificates"
port=$("$tools/signaling_relay" free-port) || fail "no free port"
url=wss://localhost:$port
export SSL_CERT_FILE=$certs/ca.pem SSL_CERT_DIR=$certs/no-such-dir
builtin_url=wss://signal.calvenmoor.app
builtin_stun=stun:stun.l.google.com:19302

# Malformed values: the line naming the variable and its value, then the built-in server.
# (The built-in signaling host cannot be reached from inside the namespace.)
malformed=(
  "CALVENMOOR_SIGNALING_URL|http://localhost:$port|$builtin_url"
  "CALVENMOOR_SIGNALING_URL|wss://localhost:$port/signal|$builtin_url"
  "CALVENMOOR_SIGNALING_URL|wss://localhost:99999|$builtin_url"
  "CALVENMOOR_SIGNALING_URL|wss://|$builtin_url"
  "CALVENMOOR_STUN_URL|stun:localhost|$builtin_stun"
  "CALVENMOOR_STUN_URL|turn:127.0.0.1:3478|$builtin_stun"
)
for row in "${malformed[@]}"; do
  IFS='|' read -r variable value builtin <<<"$row"
  # The other variable stays at a harmless value: no STUN server, or the test server's URL.
  if [[ $variable == CALVENMOOR_SIGNALING_URL ]]; then other=(CALVENMOOR_STUN_URL=); else other=(CALVENMOOR_SIGNALING_URL=$url); fi
  start_program env "$variable=$value" "${other[@]}" "$binary"
  eventually 120 grep -q '^Connecting to Signaling Server at ' "$out" || fail "no connecting line for $variable=$value"
  mapfile -t errors < <(grep -F "CALVENMOOR_" "$err")
  [[ ${#errors[@]} -eq 1 && ${errors[0]} == "Ignoring $variable=\"$value\": "*"; using $builtin" ]] \
    || fail "error output for $variable=$value: ${errors[*]}"
  if [[ $variable == CALVENMOOR_SIGNALING_URL ]]; then
    [[ $(grep -m1 '^Connecting to Signaling Server at ' "$out") == "Connecting to Signaling Server at $builtin_url" ]] \
      || fail "$variable=$value did not fall back to $builtin_url"
  fi
  stop_and_empty_logs
done

# The phone's key is pinned as "env-peer", the id it registers under.
{ read -r phone_secret; read -r phone_public; } < <("$tools/test_phone" keygen)

start_program env CALVENMOOR_SIGNALING_URL="$url" CALVENMOOR_STUN_URL= MORVANTIK_PEER_PUBLIC_KEY="$phone_public" "$binary"
eventually 60 printed 'Pre-loaded peer public key from environment' || fail "the phone's key is not pinned"
# Nothing listens yet: the first two attempts fail and wait 1 s, then 2 s.
retried() { grep -q '^Failed to connect to signaling server: .*\. Retrying in 2s\.\.\.$' "$out"; }
eventually 120 retried || fail "no second retry line"
"$tools/signaling_relay" serve "$certs" "$port" >"$e2e_dir/relay.log" 2>&1 &
started_pids+=($!)
joined() { grep -qE '^Joined room [0-9]{6}$' "$out"; }
eventually 60 joined || fail "the program did not join its room"
grep -q 'CALVENMOOR_' "$err" && fail "a well-formed variable was refused: $(cat "$err")"

device_id=$(sed -n 's/^Device ID: //p' "$out")
pc_key=$(sed -n 's/^Public Key: //p' "$out")
room=$(sed -n 's/^Joined room //p' "$out")
mapfile -t signaling < <(signaling_lines)
retry() { echo "^Failed to connect to signaling server: .+\. Retrying in $1s\.\.\.$"; }
[[ ${signaling[0]} == "Connecting to Signaling Server at $url" ]] || fail "first line: ${signaling[0]}"
[[ ${signaling[1]} =~ $(retry 1) ]] || fail "first retry: ${signaling[1]}"
[[ ${signaling[2]} == "Connecting to Signaling Server at $url" ]] || fail "second attempt: ${signaling[2]}"
[[ ${signaling[3]} =~ $(retry 2) ]] || fail "second retry: ${signaling[3]}"
last=("${signaling[@]: -4}")
expected=("Connecting to Signaling Server at $url" "Connected to Signaling Server" "Registered deviceId: $device_id"
          "Joined room $room")
[[ ${last[*]} == "${expected[*]}" ]] || fail "the connection's lines: $(printf '%s | ' "${last[@]}")"

# The phone: signaling, data channel, a sealed listing and a download.
timeout 180 "$tools/test_phone" "$url" "$room" "$pc_key" "$phone_secret" "$shared" "$shared/small.bin" \
  "$e2e_dir/downloaded.bin" >"$e2e_dir/phone.log" 2>&1 || fail "the phone did not get through"
grep -q '^READ_DIR .*"status":"SUCCESS"' "$e2e_dir/phone.log" || fail "READ_DIR did not succeed"
grep -q '^READ_DIR .*"name":"small.bin"' "$e2e_dir/phone.log" || fail "the listing lacks small.bin"
grep -q '^FILE_START .*"fileName":"small.bin"' "$e2e_dir/phone.log" || fail "no FILE_START for small.bin"
cmp -s "$shared/small.bin" "$e2e_dir/downloaded.bin" || fail "the downloaded file differs"

# The program's lines on the way.
for line in 'WebRTC signaling: associated peer deviceId: env-peer' 'Received WebRTC offer' \
  'Peer Connection State has changed: connected' "🔐 [WebRTC Decrypted] READ_DIR: '$shared'" \
  "🔐 [WebRTC Decrypted] DOWNLOAD_FILE: '$shared/small.bin'"; do
  printed "$line" || fail "not printed: $line"
done
grep -qE '^New DataChannel files [0-9]+$' "$out" || fail "no data channel line"
grep -q "^Failed to add ICE candidate" "$out" && fail "a candidate of the phone was refused: $(grep "^Failed to add ICE" "$out")"
eventually 30 grep -qE "^📤 Completed WebRTC stream of 'small.bin' \(id=[^)]+\)$" "$out" \
  || fail "no completion line"
# The phone has gone: the server tells the program.
eventually 30 printed 'WebRTC signaling: peer disconnected' || fail "no peer-disconnected line"
grep -q 'Error handling WebRTC' "$err" && fail "errors: $(cat "$err")"

# Five phones vanish during a download of a large file: killed (the server reports the phone
# gone) or stopped (silent: the program notices that nothing drains). Each stream ends, and the
# program is left with the descriptors and threads it had before.
head -c $((64 << 20)) /dev/zero >"$shared/big.bin"
sleep 2  # the first phone's connection winds down
count_of() { ls "/proc/$app_pid/$1" | wc -l; }
descriptors_before=$(count_of fd)
threads_before=$(count_of task)
ended() { [[ $(grep -c "^📤 Completed WebRTC stream of 'big.bin'" "$out") -ge $1 ]]; }
for i in 1 2 3 4 5; do
  "$tools/test_phone" "$url" "$room" "$pc_key" "$phone_secret" "$shared" "$shared/big.bin" "$e2e_dir/unused.bin" hang \
    >"$e2e_dir/phone-$i.log" 2>&1 &
  phone_pid=$!
  started_pids+=("$phone_pid")
  eventually 60 grep -q '^downloading$' "$e2e_dir/phone-$i.log" || fail "phone $i did not start its download"
  if ((i % 2)); then kill -KILL "$phone_pid"; else kill -STOP "$phone_pid"; fi
  eventually 60 ended "$i" || fail "phone $i's stream did not end"
  kill -KILL "$phone_pid" 2>/dev/null || true
  wait "$phone_pid" 2>/dev/null || true
done
settled() { (($(count_of fd) <= descriptors_before + 4 && $(count_of task) <= threads_before + 3)); }
eventually 60 settled || fail "descriptors $descriptors_before -> $(count_of fd), threads $threads_before -> $(count_of task)"
echo "internet_link: after five vanished phones: descriptors $descriptors_before -> $(count_of fd)," \
  "threads $threads_before -> $(count_of task)"
stop_program
echo "internet_link: passed"
