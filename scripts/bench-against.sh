#!/usr/bin/env bash
# Measures one benchmark of this tree against the same benchmark of an earlier revision, in one
# run on one machine: both are built (the revision in a worktree of its own under
# .bench-against/), then run alternately, ROUNDS times each, inside the private network
# namespace; every figure line is printed with the build it came from.
#   scripts/bench-against.sh REV NAME [ARGS...]    e.g. scripts/bench-against.sh d2768bc lan_upload 256
#   ROUNDS=N                                       rounds of each (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
rev=${1:?usage: bench-against.sh REV NAME [ARGS...]}
name=${2:?usage: bench-against.sh REV NAME [ARGS...]}
shift 2
rounds=${ROUNDS:-3}
target=bench_$name

if [[ ${IN_NETNS:-} != 1 ]]; then
  commit=$(git rev-parse --short "$rev^{commit}")
  earlier=.bench-against/$commit
  [[ -d $earlier ]] || git worktree add --detach "$earlier" "$commit" >/dev/null
  # The earlier revision's build script may not build single targets: its build folder is
  # configured and built here.
  cmake -S "$earlier" -B "$earlier/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$earlier/build" --parallel "${JOBS:-$(nproc)}" --target "$target"
  BUILD_TARGET=$target scripts/build.sh
  exec scripts/in-netns.sh env BENCH_EARLIER="$earlier/build" BENCH_EARLIER_NAME="$commit" "$0" "$rev" "$name" "$@"
fi

for ((round = 1; round <= rounds; ++round)); do
  for build in "${BUILD_DIR:-build}" "$BENCH_EARLIER"; do
    label=this
    [[ $build == "$BENCH_EARLIER" ]] && label=$BENCH_EARLIER_NAME
    "$build/bench/$target" "$@" 2>&1 | sed "s/^/[$label, round $round] /"
  done
done
