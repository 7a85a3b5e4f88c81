#!/usr/bin/env bash
# fuzz.sh [SECONDS]
# Builds the libFuzzer targets (fuzz/*.cpp) with clang-19 into build-fuzz/ (the core compiled
# with -fsanitize=fuzzer-no-link,address,undefined) and runs each for SECONDS (default 60),
# starting from the seeds in fuzz/corpus/<target>/ and keeping what it learns in
# build-fuzz/corpus/<target>/. A crash stops the run and leaves its input in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build_dir=build-fuzz
sanitizers=-fsanitize=fuzzer-no-link,address,undefined
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCALVENMOOR_FUZZ=ON -DCALVENMOOR_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$sanitizers -fno-omit-frame-pointer" >/dev/null
targets=()
for source in fuzz/*.cpp; do
  targets+=("fuzz_$(basename "$source" .cpp)")
done
cmake --build "$build_dir" --parallel "$(nproc)" --target "${targets[@]}"
for target in "${targets[@]}"; do
  name=${target#fuzz_}
  corpus=$build_dir/corpus/$name
  mkdir -p "$corpus"
  echo "== $target for ${seconds}s"
  "$build_dir/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build_dir/$name-" "$corpus" fuzz/corpus/"$name"
done
