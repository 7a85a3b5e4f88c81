#!/usr/bin/env bash
# Builds the project and runs the whole test suite twice: the normal build in build/ (or
# BUILD_DIR), then a build with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/,
# where a memory fault, a leak in the project's code or undefined behaviour fails the test.
# Must run inside a private network namespace (scripts/in-netns.sh): the tests open sockets
# and start the program.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${IN_NETNS:-} != 1 ]]; then
  echo "test.sh: run me through scripts/in-netns.sh" >&2
  exit 2
fi
normal_dir=${BUILD_DIR:-build}
sanitizer_dir=build-asan

# Runs ctest in $1 and leaves its summary line ("100% tests passed, ...") in `summary`.
run_suite() {
  local log=$1/ctest.log status=0
  (cd "$1" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600) 2>&1 | tee "$log" || status=$?
  summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true)
  return "$status"
}

status=0
# A warning in the project's own code fails the build, as in CI.
scripts/build.sh -DCALVENMOOR_WERROR=ON
run_suite "$normal_dir" || status=1
normal_summary=${summary:-no summary}

BUILD_DIR=$sanitizer_dir scripts/build.sh -DCALVENMOOR_ASAN=ON -DCALVENMOOR_BENCH=OFF -DCALVENMOOR_WERROR=ON
source tests/sanitizers/options.sh
run_suite "$sanitizer_dir" || status=1
sanitizer_summary=${summary:-no summary}

echo "test.sh: normal build: $normal_summary; sanitizer build: $sanitizer_summary"
exit "$status"
