#!/usr/bin/env bash
# Runs a Windows program under Wine, headless: wine-run.sh WINEPREFIX PROGRAM [ARGS...]
# The Wine prefix is made on first use. The Wine server is started apart with its
# output going to a file, so that it never holds the caller's pipes open (ctest and
# cmake read a program's output through pipes and wait for them to close).
set -euo pipefail
export WINEPREFIX=$1
shift
export WINEARCH=win64 WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
mkdir -p "$WINEPREFIX"
# A running server for this prefix makes the new one leave at once.
wineserver -p30 </dev/null >>"$WINEPREFIX/wineserver.log" 2>&1 || true
if [[ ! -f $WINEPREFIX/.made ]]; then
  (flock 9; [[ -f $WINEPREFIX/.made ]] ||
    { wine wineboot -i </dev/null >>"$WINEPREFIX/wineboot.log" 2>&1 && touch "$WINEPREFIX/.made"; }) \
    9>"$WINEPREFIX.lock"
fi
exec wine "$@"
