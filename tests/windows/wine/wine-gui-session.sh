#!/usr/bin/env bash
# wine-gui-session.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR OUTPUT_DIR [ctest options...]
# Runs the Windows tests that need a display (label "display": the About dialog, Pollbench
# and Snapbench) under wine64 on a private X server (Xvfb). The wine prefix has a virtual
# desktop of the server's size, so that windows get their frames without a window manager
# and the screen coordinates are those of the X screen, and the fonts of Debian's
# fonts-wine, so that captions have glyphs. Screenshots land in OUTPUT_DIR. The headless
# session (wine-session.sh) runs everything else.
set -euo pipefail
win_build=$(realpath "$1")
linux_build=$(realpath "$2")
mkdir -p "$3"
output=$(realpath "$3")
shift 3

screen_size=1024x768
export WINEPREFIX="$win_build/wineprefix-gui"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export SONDRIK_WINE=/usr/lib/wine/wine64
export SONDRIK_S5SIM="$linux_build/s5sim/s5sim"
export SONDRIK_WINE_SHIM="$linux_build/tests/windows/libsondrik_wine_pty_shim.so"
export SONDRIK_SCREENSHOT
SONDRIK_SCREENSHOT=$(realpath "$(dirname "$0")/screenshot.sh")
export SONDRIK_GUI_OUTPUT="$output"
unset WAYLAND_DISPLAY
for f in "$SONDRIK_WINE" "$SONDRIK_S5SIM" "$SONDRIK_WINE_SHIM"; do
  [ -e "$f" ] || { echo "wine-gui-session: missing $f" >&2; exit 1; }
done
for tool in Xvfb xwd convert; do
  command -v "$tool" >/dev/null || { echo "wine-gui-session: missing $tool" >&2; exit 1; }
done

wineserver_bin=$(command -v wineserver)
xvfb_pid=""
stop_all() {
  timeout 30 "$wineserver_bin" -k 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap stop_all EXIT

# A private X server on a free display number, which it reports once it accepts clients.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 "${screen_size}x24" -nolisten tcp -noreset 3>"$display_file" \
  >"$output/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 300); do
  [ -s "$display_file" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
display=$(tr -d '[:space:]' <"$display_file")
rm -f "$display_file"
[ -n "$display" ] || { echo "wine-gui-session: Xvfb did not start" >&2; cat "$output/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 300 "$SONDRIK_WINE" wineboot -i >"$win_build/wineboot-gui.log" 2>&1 ||
    { cat "$win_build/wineboot-gui.log" >&2; exit 1; }
  # Every program of the prefix on one virtual desktop of the screen's size.
  timeout 60 "$SONDRIK_WINE" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
  timeout 60 "$SONDRIK_WINE" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$screen_size" /f \
    >/dev/null 2>&1
  timeout 60 "$wineserver_bin" -w
fi
# Caption and dialog fonts.
if [ -d /usr/share/wine/fonts ]; then
  cp -u /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
fi
LD_PRELOAD="$SONDRIK_WINE_SHIM" "$wineserver_bin" -p >"$win_build/wineserver-gui.log" 2>&1
timeout 180 "$SONDRIK_WINE" wineboot >/dev/null 2>&1
ctest --test-dir "$win_build" --output-on-failure -L display "$@"
echo "screenshots: $output"
ls -1 "$output"/*.png 2>/dev/null || true
