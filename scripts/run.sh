#!/usr/bin/env bash
# Builds the program (only what it needs: no tests, tools or benchmarks) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_TARGET=calvenmoor scripts/build.sh
exec "${BUILD_DIR:-build}"/src/calvenmoor "$@"
