#!/usr/bin/env bash
# The web interface's unit tests (Vitest against a fake shell bridge). The program's binary,
# given as $1, is not needed.
set -euo pipefail
cd "$(dirname "$0")/../../ui"
exec node_modules/.bin/vitest run
