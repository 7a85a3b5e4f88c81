#!/usr/bin/env bash
# Builds and runs every benchmark (bench/*.cpp) inside a private network namespace. Each
# prints its figures as ratios against a baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${IN_NETNS:-} != 1 ]]; then
  exec scripts/in-netns.sh "$0" "$@"
fi
scripts/build.sh
for bench in "${BUILD_DIR:-build}"/bench/bench_*; do
  [[ -x $bench ]] || continue
  echo "== $(basename "$bench")"
  "$bench" "$@"
done
