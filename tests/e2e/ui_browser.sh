#!/usr/bin/env bash
# The built web interface in headless Chromium with a fake shell bridge, served from
# 127.0.0.1. The program's binary, given as $1, is not needed.
set -euo pipefail
cd "$(dirname "$0")/../../ui"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node node_modules/vite/bin/vite.js build --outDir "$work/dist" --emptyOutDir --logLevel warn
node test/browser.mjs "$work/dist" "$work/profile" "${CALVENMOOR_ARTIFACTS:-}"
