#!/usr/bin/env bash
# Builds the project and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
exec "${BUILD_DIR:-build}"/src/calvenmoor "$@"
