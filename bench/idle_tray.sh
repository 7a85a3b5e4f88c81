#!/usr/bin/env bash
# What the idle program costs: CPU of the program and its WebKit processes (the whole process
# tree) over a window of time, with its window shown and with it hidden in the tray, for 3 and
# for 52 paired devices, against an idle Syncthing with one folder measured over the same
# windows. Runs under a private X display and session bus with a tray host, inside the private
# network namespace; Syncthing runs with a temporary home, its GUI, discovery, relays and NAT
# traversal off, listening on loopback only.
#   idle_tray.sh <path of calvenmoor> <folder of the test tools>
#   CALVENMOOR_BENCH_IDLE_SECONDS   length of each window (default 60)
e2e_session_bus=1
source "$(dirname "$0")/../tests/e2e/lib/desktop.sh"
binary=${1:?usage: idle_tray.sh <calvenmoor> <tools folder>}
tools=${2:?usage: idle_tray.sh <calvenmoor> <tools folder>}
window_seconds=${CALVENMOOR_BENCH_IDLE_SECONDS:-60}
title='Calvenmoor — Zero-Knowledge File Explorer'
command -v syncthing >/dev/null || fail "syncthing is not installed (scripts/bench.sh installs it)"

# The pids of $1 and all its descendants.
process_tree() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      tree[root] = 1; grown = 1
      while (grown) { grown = 0; for (p in parent) if (!(p in tree) && (parent[p] in tree)) { tree[p] = 1; grown = 1 } }
      for (p in tree) print p
    }'
}

# "<ns on a CPU> <context switches>" summed over every thread of the tree of $1, read from
# schedstat (nanoseconds, where /proc/PID/stat counts 10 ms ticks) and status.
tree_usage() {
  local pid
  for pid in $(process_tree "$1"); do usage_of "$pid"; done | awk '{ ns += $1; switches += $2 } END { printf "%.0f %.0f\n", ns, switches }'
}
usage_of() {
  cat /proc/"$1"/task/*/schedstat /proc/"$1"/task/*/status 2>/dev/null | awk '
    /^[0-9]+ [0-9]+ [0-9]+$/ { ns += $1 }
    /^(non)?voluntary_ctxt_switches:/ { switches += $2 }
    END { printf "%.0f %.0f\n", ns, switches }'
}

# An idle Syncthing: one folder, nothing that reaches beyond loopback.
start_syncthing() {
  local home=$e2e_dir/syncthing
  mkdir -p "$home" "$e2e_dir/sync-folder"
  syncthing generate --home="$home" >"$e2e_dir/syncthing-generate.log" 2>&1 || fail "syncthing generate failed"
  local config=$home/config.xml
  sed -i \
    -e 's|<gui enabled="true"|<gui enabled="false"|' \
    -e 's|<globalAnnounceEnabled>true<|<globalAnnounceEnabled>false<|' \
    -e 's|<localAnnounceEnabled>true<|<localAnnounceEnabled>false<|' \
    -e 's|<relaysEnabled>true<|<relaysEnabled>false<|' \
    -e 's|<natEnabled>true<|<natEnabled>false<|' \
    -e 's|<startBrowser>true<|<startBrowser>false<|' \
    -e 's|<crashReportingEnabled>true<|<crashReportingEnabled>false<|' \
    -e 's|<autoUpgradeIntervalH>[0-9]*<|<autoUpgradeIntervalH>0<|' \
    -e 's|<urAccepted>[-0-9]*<|<urAccepted>-1<|' \
    -e 's|<listenAddress>[^<]*</listenAddress>|<listenAddress>tcp://127.0.0.1:22000</listenAddress>|' \
    "$config"
  # The one folder: the generated default folder moved here, else one added.
  if grep -q '<folder id="default"' "$config"; then
    sed -i -E "s|(<folder id=\"default\"[^>]*path=\")[^\"]*\"|\1$e2e_dir/sync-folder\"|" "$config"
  else
    local device
    device=$(grep -oE '<device id="[^"]+"' "$config" | head -n 1 | cut -d'"' -f2)
    sed -i "s|</configuration>|<folder id=\"bench\" label=\"bench\" path=\"$e2e_dir/sync-folder\" type=\"sendreceive\" rescanIntervalS=\"3600\" fsWatcherEnabled=\"true\"><device id=\"$device\"></device></folder></configuration>|" "$config"
  fi
  STNOUPGRADE=1 syncthing serve --home="$home" --no-browser --no-restart --no-upgrade \
    >"$e2e_dir/syncthing.log" 2>&1 &
  syncthing_pid=$!
  started_pids+=("$syncthing_pid")
  eventually 60 grep -qE 'Ready to synchronize|Completed initial scan' "$e2e_dir/syncthing.log" \
    || fail "syncthing did not start"
}

# A data folder under $1 whose config.json and trusted_devices.json hold $2 paired devices.
seed_data_folder() {
  local folder=$1/Calvenmoor count=$2 i id peers="" trusted=""
  mkdir -p "$folder" "$1/shared"
  for ((i = 1; i <= count; i++)); do
    id=$(printf 'phone-%02d-%04x' "$i" "$i")
    peers+="${peers:+,}\"$id\": \"$(head -c 32 /dev/urandom | base64)\""
    trusted+="${trusted:+,}{\"device_id\": \"$id\", \"paired_at\": $((1760000000 + i))}"
  done
  cat >"$folder/config.json" <<EOF
{"device_id": "bench-pc-$(printf '%04x' "$count")", "secret_key_b64": "$(head -c 32 /dev/urandom | base64)",
 "shared_folders": ["$1/shared"], "share_entire_pc": false, "peers": {$peers}}
EOF
  chmod 600 "$folder/config.json"
  echo "[$trusted]" >"$folder/trusted_devices.json"
}

find_window() { window=$(xdotool search --name "^${title}\$" 2>/dev/null | head -n 1) && [[ -n $window ]]; }
map_state() { xwininfo -id "$window" | sed -n 's/^  Map State: //p'; }
is_unmapped() { [[ $(map_state) == IsUnMapped ]]; }

# Measures the program's tree and Syncthing's over one window; prints the figures and keeps
# them as results[<label>]: "<program CPU-s/min> <Syncthing CPU-s/min> <program wake-ups/s>
# <Syncthing wake-ups/s>".
declare -A results
measure() {
  local label=$1 app0 st0 app1 st1 own0 own1 t0 t1
  t0=$(date +%s%N)
  app0=$(tree_usage "$app_pid") st0=$(tree_usage "$syncthing_pid") own0=$(usage_of "$app_pid")
  sleep "$window_seconds"
  app1=$(tree_usage "$app_pid") st1=$(tree_usage "$syncthing_pid") own1=$(usage_of "$app_pid")
  t1=$(date +%s%N)
  program_still_running
  results[$label]=$(echo "$app0 $st0 $app1 $st1 $t0 $t1" | awk '{
    secs = ($10 - $9) / 1e9
    printf "%.4f %.4f %.1f %.1f", ($5 - $1) / 1e9 * 60 / secs, ($7 - $3) / 1e9 * 60 / secs,
      ($6 - $2) / secs, ($8 - $4) / secs }')
  echo "$label ${results[$label]}" | awk '{
    n = NF; label = $1; for (i = 2; i <= n - 4; i++) label = label " " $i
    printf "%-18s program+WebKit %.3f CPU-s/min, %.0f wake-ups/s | Syncthing %.3f CPU-s/min, %.0f wake-ups/s\n",
      label, $(n - 3), $(n - 1), $(n - 2), $n }'
  echo "$own0 $own1 $t0 $t1" | awk '{ printf "%-18s the program process alone: %.3f CPU-s/min\n", "", ($3 - $1) / 1e9 * 60 / (($6 - $5) / 1e9) }'
}

# One start of the program with $1 paired devices: measured shown, then in the tray.
measure_devices() {
  local count=$1 data=$e2e_dir/data-$1
  seed_data_folder "$data" "$count"
  XDG_DATA_HOME=$data start_program "$binary"
  eventually 120 find_window || fail "no window titled $title"
  eventually 120 pixel_is 110 500 '26 26 26' || fail "the page did not paint: $(pixel 110 500)"
  sleep 10  # start-up work settles
  measure "shown, $count devices"
  "$tools/x_close_request" "$window" || fail "close request not sent"
  eventually 30 is_unmapped || fail "the window did not hide on close"
  sleep 5
  measure "tray, $count devices"
  stop_program
}

start_display
start_tray_host
start_syncthing
sleep 10  # Syncthing's start-up scans settle
echo "windows of $window_seconds s, CPU of each whole process tree, Syncthing measured over the same windows"
measure_devices 3
measure_devices 52

# Syncthing's mean over the four windows is steadier than one window's few milliseconds.
labels=("tray, 3 devices" "shown, 3 devices" "tray, 52 devices" "shown, 52 devices")
for label in "${labels[@]}"; do echo "${results[$label]}"; done | awk '
  { app[NR] = $1; st += $2 }
  END {
    st /= NR
    printf "Syncthing idle (mean of the windows): %.3f CPU-s/min\n", st
    split("tray, 3 devices|shown, 3 devices|tray, 52 devices|shown, 52 devices", name, "|")
    for (i = 1; i <= NR; i++) printf "ratio %-18s %5.1fx idle Syncthing\n", name[i] ":", app[i] / st
    printf "ratio 52 / 3 devices, tray:  %.2f\n", app[3] / app[1]
    printf "ratio 52 / 3 devices, shown: %.2f\n", app[4] / app[2]
  }'
