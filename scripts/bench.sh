#!/usr/bin/env bash
# Builds and runs the benchmarks (bench/*.cpp, and the scripts bench/*.sh that start the real
# program) inside a private network namespace, each at its defaults (1 GiB files in tmpfs for
# the LAN transfers). Each prints its figures as ratios
# against a baseline measured in the same run, after the machine's load at its start.
#   scripts/bench.sh [NAME...]      only these (e.g. lan_download webrtc_download)
#   CALVENMOOR_BENCH_PERF=DIR       the transfer benchmarks also profile the daemon (perf record
#                                   -g) over one extra transfer into DIR, and the top entries
#                                   are printed (libsodium has no symbols: see the library view)
set -euo pipefail
cd "$(dirname "$0")/.."

# What the baselines and profiles need: scp against a private sshd (bench_small_files), an idle
# Syncthing (idle_tray.sh), perf for CALVENMOOR_BENCH_PERF. Installed before entering the
# namespace (which has no route out), with services kept from starting: the benchmarks start
# their own sshd and Syncthing, inside the namespace.
missing=()
[[ -x /usr/sbin/sshd ]] || missing+=(openssh-server)
command -v syncthing >/dev/null || missing+=(syncthing)
[[ -z ${CALVENMOOR_BENCH_PERF:-} ]] || command -v perf >/dev/null || missing+=(linux-perf)
if ((${#missing[@]})) && [[ ${IN_NETNS:-} != 1 ]]; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  guard=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$guard" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$guard"
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  [[ -z $guard ]] || "${sudo_cmd[@]}" rm -f "$guard"
fi
if [[ ${IN_NETNS:-} != 1 ]]; then
  exec scripts/in-netns.sh "$0" "$@"
fi
scripts/build.sh
build_dir=${BUILD_DIR:-build}
if [[ -n ${CALVENMOOR_BENCH_PERF:-} ]]; then
  mkdir -p "$CALVENMOOR_BENCH_PERF"
  export CALVENMOOR_BENCH_PERF=$(realpath "$CALVENMOOR_BENCH_PERF")
fi
names=("$@")
if [[ ${#names[@]} -eq 0 ]]; then
  for bench in "$build_dir"/bench/bench_*; do
    [[ -x $bench ]] && names+=("${bench##*/bench_}")
  done
  for bench in bench/*.sh; do names+=("$(basename "$bench" .sh)"); done
fi
status=0
for name in "${names[@]}"; do
  echo "== $name (load:$(uptime | sed 's/.*load average://'))"
  if [[ -f bench/$name.sh ]]; then
    # A script benchmark runs the real program: its binary and the test tools.
    bash "bench/$name.sh" "$build_dir/src/calvenmoor" "$build_dir/tests" || status=1
  else
    "$build_dir/bench/bench_$name" || status=1
  fi
  profile=${CALVENMOOR_BENCH_PERF:-}/$name.data
  if [[ -n ${CALVENMOOR_BENCH_PERF:-} && -f $profile ]]; then
    echo "-- top of the daemon's profile ($profile), by symbol, then by library"
    perf report -i "$profile" --no-children --stdio 2>/dev/null | grep -E '^ +[0-9.]+%' | head -15 || true
    perf report -i "$profile" --no-children --stdio --sort dso 2>/dev/null | grep -E '^ +[0-9.]+%' | head -6 || true
  fi
done
exit $status
