#!/usr/bin/env bash
# Runs a Windows program under Wine, headless: wine-run.sh WINEPREFIX PROGRAM [ARGS...]
# The Wine prefix is made on first use. Wine's server and its own processes
# (services, devices) outlive the program and inherit its output, so the program
# writes to files, which are then copied out: a pipe of the caller's (ctest reads
# through pipes and waits for them to close) never reaches them.
set -euo pipefail
export WINEPREFIX=$1
shift
export WINEARCH=win64 WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
mkdir -p "$WINEPREFIX"
# A new server (the command fails when one runs already) comes up with Wine's own
# processes (services, devices) started by wineboot, which also makes the prefix on
# first use; they too write to files, as they live as long as the server does.
(
  flock 9
  if wineserver -p30 </dev/null >>"$WINEPREFIX/wineserver.log" 2>&1; then
    wine wineboot </dev/null >>"$WINEPREFIX/wineboot.log" 2>&1 || true
  fi
) 9>"$WINEPREFIX.lock"
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
rc=0
wine "$@" >"$out" 2>"$err" || rc=$?
cat "$out"
cat "$err" >&2
exit "$rc"
