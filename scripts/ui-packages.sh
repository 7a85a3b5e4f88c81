#!/usr/bin/env bash
# Installs the web interface's npm packages (ui/node_modules) from ui/package-lock.json when
# they are missing or older than the lock file. Run by setup.sh (with network) and by the
# build; inside the private network namespace there is no registry, so there it only uses
# npm's cache and fails at once when that is not enough.
set -euo pipefail
ui_dir="$(cd "$(dirname "$0")/../ui" && pwd)"
installed="$ui_dir/node_modules/.package-lock.json"
if [[ -f $installed && $installed -nt $ui_dir/package-lock.json && -x $ui_dir/node_modules/.bin/vite ]]; then
  exit 0
fi
offline=()
if [[ ${IN_NETNS:-} == 1 ]]; then
  offline=(--offline)
fi
cd "$ui_dir"
if ! npm ci --no-audit --no-fund --loglevel=error "${offline[@]}"; then
  echo "ui-packages.sh: could not install ui/node_modules; run ./scripts/setup.sh first" >&2
  exit 1
fi
