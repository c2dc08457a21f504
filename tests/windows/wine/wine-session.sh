#!/usr/bin/env bash
# wine-session.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR [ctest options...]
# Runs the Windows tests of a cross build under wine64: one wine prefix in the build tree,
# created headless on first use; one persistent wineserver for the whole run (each program
# then starts in a fraction of a second), shut down at the end whatever happens. The
# simulator and the pty line shim come from the Linux build. The tests that need a display
# (label "display") are left to wine-gui-session.sh.
set -euo pipefail
win_build=$(realpath "$1")
linux_build=$(realpath "$2")
shift 2

export WINEPREFIX="$win_build/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installer prompts; no debugger that would wait on a crashed program.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export SONDRIK_WINE=/usr/lib/wine/wine64
export SONDRIK_S5SIM="$linux_build/s5sim/s5sim"
export SONDRIK_WINE_SHIM="$linux_build/tests/windows/libsondrik_wine_pty_shim.so"
unset DISPLAY WAYLAND_DISPLAY # headless: no test may need a window
for f in "$SONDRIK_WINE" "$SONDRIK_S5SIM" "$SONDRIK_WINE_SHIM"; do
  [ -e "$f" ] || { echo "wine-session: missing $f" >&2; exit 1; }
done

wineserver_bin=$(command -v wineserver)
stop_server() { timeout 30 "$wineserver_bin" -k 2>/dev/null || true; }
trap stop_server EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 300 "$SONDRIK_WINE" wineboot -i >"$win_build/wineboot.log" 2>&1 || { cat "$win_build/wineboot.log" >&2; exit 1; }
  timeout 60 "$wineserver_bin" -w # the server of the set-up ends before ours starts
fi
# The server opens the devices for its clients: it gets the pty line shim too. Its own
# messages go to a log beside the prefix.
LD_PRELOAD="$SONDRIK_WINE_SHIM" "$wineserver_bin" -p >"$win_build/wineserver.log" 2>&1
timeout 180 "$SONDRIK_WINE" wineboot >/dev/null 2>&1 # waits until the prefix is up
ctest --test-dir "$win_build" --output-on-failure -LE display "$@"
