#!/usr/bin/env bash
# The real binary's start-up: identity created and kept, printed lines and their order
# (the sync watcher's before the sleep line), the environment peer, a damaged or FIFO config.json kept
# aside. Usage: startup.sh PATH_TO_CALVENMOOR
set -euo pipefail
binary=$1
work=$(mktemp -d /tmp/calvenmoor-e2e-startup.XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data HOSTNAME=e2e-host
unset DISPLAY WAYLAND_DISPLAY MORVANTIK_PEER_PUBLIC_KEY || true
sleep_line="💡 Windows sleep prevention enabled (ES_SYSTEM_REQUIRED)"
sync_line="Started Auto-Sync Watcher on shared folders"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Starts the program and returns once start-up has printed its sleep line (or it ended).
start() {
  local out=$1; shift
  env "$@" "$binary" >"$out" 2>"$out.err" &
  local pid=$!
  for _ in $(seq 1 300); do
    grep -qF "$sleep_line" "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# First start: a new identity, saved owner-only, lines in order.
start "$work/first"
config=$XDG_DATA_HOME/Calvenmoor/config.json
[[ -f $config ]] || fail "config.json not written"
[[ $(stat -c %a "$config") == 600 ]] || fail "config.json mode is $(stat -c %a "$config")"
head -n 3 "$work/first" | sed -n 1p | grep -qE '^Device ID: e2e-host-[a-z0-9]{4}$' || fail "first line: $(sed -n 1p "$work/first")"
sed -n 2p "$work/first" | grep -qE '^Public Key: [A-Za-z0-9+/]{43}=$' || fail "second line: $(sed -n 2p "$work/first")"
[[ $(sed -n 3p "$work/first") == "$sync_line" ]] || fail "third line: $(sed -n 3p "$work/first")"
[[ $(sed -n 4p "$work/first") == "$sleep_line" ]] || fail "fourth line: $(sed -n 4p "$work/first")"

# Second start: the same identity.
start "$work/second"
[[ $(head -n 2 "$work/first") == $(head -n 2 "$work/second") ]] || fail "identity changed between starts"

# The environment peer is pinned only for a valid 32-byte key.
env_line="Pre-loaded peer public key from environment"
key32=$(head -c 32 /dev/urandom | base64 -w0)
key31=$(head -c 31 /dev/urandom | base64 -w0)
start "$work/env-valid" MORVANTIK_PEER_PUBLIC_KEY="$key32"
[[ $(sed -n 3p "$work/env-valid") == "$env_line" ]] || fail "valid key not pinned"
[[ $(sed -n 4p "$work/env-valid") == "$sync_line" ]] || fail "sync line not after the environment peer"
grep -q '"env-peer"' "$config" && fail "env-peer saved without a change of state"
for value in "" "$key31" "not base64" "${key32%=}"; do
  start "$work/env-bad" MORVANTIK_PEER_PUBLIC_KEY="$value"
  grep -qF "$env_line" "$work/env-bad" && fail "pinned a bad key: '$value'"
done

# A bad secret key: the file is kept aside with a line, and a new identity is saved.
old_id=$(sed -n 1p "$work/first")
sed -i 's/"secret_key_b64": "[^"]*"/"secret_key_b64": "c2hvcnQ="/' "$config"
start "$work/bad-key"
[[ $(sed -n 1p "$work/bad-key") != "$old_id" ]] || fail "bad secret key kept the old identity"
grep -q '"secret_key_b64": "c2hvcnQ="' "$config" && fail "bad secret key not replaced"
kept=$(ls "$XDG_DATA_HOME"/Calvenmoor/config.json.damaged-* 2>/dev/null | head -n 1)
[[ -n $kept ]] && grep -q '"secret_key_b64": "c2hvcnQ="' "$kept" || fail "the old file was not kept aside"
grep -qF "kept it as $kept" "$work/bad-key.err" || fail "no line names the kept file: $(cat "$work/bad-key.err")"

# A FIFO in place of config.json: start-up does not wait on it, and it is kept aside.
rm -f "$XDG_DATA_HOME"/Calvenmoor/config.json*
mkfifo "$config"
start "$work/fifo"
grep -qF "$sleep_line" "$work/fifo" || fail "start-up did not finish with a FIFO as config.json"
[[ -f $config ]] || fail "no new config.json beside the FIFO"
[[ -p $(ls "$XDG_DATA_HOME"/Calvenmoor/config.json.damaged-* | head -n 1) ]] || fail "the FIFO was not kept aside"
echo "startup e2e: ok"
