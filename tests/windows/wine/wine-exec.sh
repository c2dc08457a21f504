#!/usr/bin/env bash
# Runs one Windows test program under wine (CTest's emulator for the Windows tests), with a
# simulator of its own behind a COM port: s5sim serves a pseudo-terminal, which the wine
# prefix maps as COMn; the program learns n from SONDRIK_TEST_COM.
# Needs the environment that wine-session.sh sets up (prefix, running wineserver, paths).
set -euo pipefail
: "${WINEPREFIX:?run the Windows tests through tests/windows/wine/wine-session.sh}"
: "${SONDRIK_S5SIM:?}" "${SONDRIK_WINE_SHIM:?}" "${SONDRIK_WINE:?}"

coproc SIM { exec "$SONDRIK_S5SIM" --pty --set DB10.DW0=4660 --set DB10.DW1=22136 --set MB5=0x5A \
  --missing-db 99 2>/dev/null; }
sim_pid=$SIM_PID
link=""
cleanup() {
  [ -n "$link" ] && rm -f "$link"
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}
trap cleanup EXIT

pty=""
read -r -t 30 pty <&"${SIM[0]}" || true
case "$pty" in
  /dev/pts/[0-9]*) ;;
  *) echo "wine-exec: s5sim did not report its pseudo-terminal" >&2; exit 1 ;;
esac
# pts numbers are unique while in use; ports 20 to 219 keep clear of the prefix's own.
com=$(( 20 + ${pty#/dev/pts/} % 200 ))
link="$WINEPREFIX/dosdevices/com$com"
ln -sfn "$pty" "$link"

export SONDRIK_TEST_COM=$com
status=0
LD_PRELOAD="$SONDRIK_WINE_SHIM" timeout --kill-after=20 240 "$SONDRIK_WINE" "$@" || status=$?
exit $status
