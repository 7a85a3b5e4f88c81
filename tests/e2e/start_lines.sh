#!/usr/bin/env bash
# Start-up prints its lines in order, the sync watcher's between the identity lines and the
# sleep-prevention line. Runs the real binary (inside the test suite's network namespace).
set -euo pipefail
binary=$1
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/home"
HOME=$work/home XDG_DATA_HOME=$work/data "$binary" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 1 300); do
  grep -q "sleep prevention enabled" "$work/out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
expected='Device ID: *
Public Key: *
Started Auto-Sync Watcher on shared folders
💡 Windows sleep prevention enabled (ES_SYSTEM_REQUIRED)'
actual=$(head -n 4 "$work/out")
i=0
while IFS= read -r want; do
  i=$((i + 1))
  got=$(sed -n "${i}p" <<<"$actual")
  # shellcheck disable=SC2053
  if [[ $got != $want ]]; then
    echo "line $i: expected '$want', got '$got'" >&2
    cat "$work/out" "$work/err" >&2
    exit 1
  fi
done <<<"$expected"
