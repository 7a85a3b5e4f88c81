#!/usr/bin/env bash
# e2e_reports.sh SCRIPT ARG...
# Runs one end-to-end script of the sanitizer build with the reports of the programs it starts
# written to files, and fails when any was written: the scripts stop the program themselves
# and do not always look at how it ended.
set -uo pipefail
reports=$(mktemp -d /tmp/calvenmoor-sanitizer.XXXXXX)
trap 'rm -rf "$reports"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$reports/report
bash "$@"
status=$?
for report in "$reports"/report.*; do
  [[ -f $report ]] || continue
  echo "--- sanitizer report ${report##*/}" >&2
  cat "$report" >&2
  status=1
done
exit "$status"
