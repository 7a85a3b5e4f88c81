#!/usr/bin/env bash
# The web interface's unit tests (Vitest against a fake shell bridge). The program's binary,
# given as $1, is not needed.
set -euo pipefail
cd "$(dirname "$0")/../../ui"
[[ -x node_modules/.bin/vitest ]] || npm ci --no-audit --no-fund --loglevel=error
exec node_modules/.bin/vitest run
