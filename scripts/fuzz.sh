#!/usr/bin/env bash
# fuzz.sh [-j PARALLEL] [SECONDS]
# Builds the libFuzzer targets (fuzz/*.cpp) with clang-19 into build-fuzz/ (the core compiled
# with -fsanitize=fuzzer-no-link,address,undefined; JOBS compiles at once, default nproc) and
# runs each for SECONDS (default 60), PARALLEL of them at once (default 1), each starting from
# the seeds in fuzz/corpus/<target>/ and keeping what it learns in build-fuzz/corpus/<target>/.
# A crash, a hang, a leak or undefined behaviour fails the run: its input is left as
# build-fuzz/<target>-crash-..., its output in build-fuzz/logs/<target>.log, whose end is
# printed. The program's own lines are not printed (-close_fd_mask); the reports are.
# Must run inside a private network namespace (scripts/in-netns.sh): the LAN session target
# talks to its daemon over loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
parallel=1
if [[ ${1:-} == -j ]]; then
  parallel=$2
  shift 2
fi
seconds=${1:-60}
if [[ ${IN_NETNS:-} != 1 ]]; then
  echo "fuzz.sh: run me through scripts/in-netns.sh" >&2
  exit 2
fi
build_dir=build-fuzz
sanitizers=-fsanitize=fuzzer-no-link,address,undefined
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCALVENMOOR_FUZZ=ON -DCALVENMOOR_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$sanitizers -fno-omit-frame-pointer" >/dev/null
names=()
for source in fuzz/*.cpp; do
  names+=("$(basename "$source" .cpp)")
done
cmake --build "$build_dir" --parallel "${JOBS:-$(nproc)}" --target "${names[@]/#/fuzz_}"

# Undefined behaviour ends the input like a memory fault; leaks inside third-party libraries
# are left out as in the test suite.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0
# Reports name functions and lines when a symbolizer is there.
if symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer); then
  export ASAN_SYMBOLIZER_PATH=$symbolizer
fi
logs=$build_dir/logs
mkdir -p "$logs"

# Runs one target; its exit status goes to logs/<name>.status.
run_target() {
  local name=$1 status=0
  mkdir -p "$build_dir/corpus/$name"
  "$build_dir/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$build_dir/$name-" "$build_dir/corpus/$name" "fuzz/corpus/$name" \
    >"$logs/$name.log" 2>&1 || status=$?
  echo "$status" >"$logs/$name.status"
}

echo "== ${#names[@]} targets for ${seconds}s each, $parallel at once"
for name in "${names[@]}"; do
  rm -f "$logs/$name.status"
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  run_target "$name" &
done
wait

failed=0
for name in "${names[@]}"; do
  status=$(cat "$logs/$name.status" 2>/dev/null || echo missing)
  runs=$(grep -oP 'stat::number_of_executed_units: \K[0-9]+' "$logs/$name.log" || echo '?')
  coverage=$(grep -oP '#[0-9]+\s+DONE\s+cov: \K[0-9]+' "$logs/$name.log" || echo '?')
  if [[ $status == 0 ]]; then
    echo "fuzz_$name: ok, $runs runs, coverage $coverage"
  else
    echo "fuzz_$name: FAILED (exit status $status); the end of $logs/$name.log:"
    tail -n 60 "$logs/$name.log"
    failed=1
  fi
done
exit "$failed"
