#!/usr/bin/env bash
# Builds the project and runs the whole test suite. Must run inside a private
# network namespace (scripts/in-netns.sh): the tests open sockets and start the program.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${IN_NETNS:-} != 1 ]]; then
  echo "test.sh: run me through scripts/in-netns.sh" >&2
  exit 2
fi
scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
