# Sourced by the end-to-end scripts: a temporary home, a private X display, polling helpers,
# and the clean-up of everything started here. Runs inside the private network namespace.
set -euo pipefail

if [[ ${IN_NETNS:-} != 1 ]]; then
  echo "$(basename "$0"): run me inside scripts/in-netns.sh" >&2
  exit 2
fi

e2e_dir=$(mktemp -d /tmp/calvenmoor-e2e.XXXXXX)
export HOME=$e2e_dir/home XDG_DATA_HOME=$e2e_dir/data XDG_CONFIG_HOME=$e2e_dir/config
export XDG_CACHE_HOME=$e2e_dir/cache XDG_RUNTIME_DIR=$e2e_dir/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1  # no accessibility bus for the toolkit
started_pids=()

cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$e2e_dir"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$e2e_dir"/*.log; do [[ -f $f ]] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }; done
  exit 1
}

# Polls `command...` every 0.2 s for up to $1 seconds.
eventually() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# A private X server; DISPLAY is set once it accepts clients.
start_display() {
  local fd_file=$e2e_dir/display
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fd_file" >"$e2e_dir/xvfb.log" 2>&1 &
  started_pids+=($!)
  eventually 30 test -s "$fd_file" || fail "Xvfb did not start"
  export DISPLAY=:$(head -n 1 "$fd_file")
  eventually 30 xdpyinfo >/dev/null 2>&1 || fail "display $DISPLAY does not answer"
}

# The program with its output in out.log and err.log; sets app_pid.
start_program() {
  "$@" >"$e2e_dir/out.log" 2>"$e2e_dir/err.log" &
  app_pid=$!
  started_pids+=("$app_pid")
}

printed() { grep -qxF -- "$1" "$e2e_dir/out.log"; }
