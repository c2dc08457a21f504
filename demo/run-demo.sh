#!/usr/bin/env bash
# The demo: the S5 simulator on a pseudo-terminal, and the rk512 client talking to it
# through the library. With a display, Pollbench opens on the simulator instead.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."

out=$(mktemp)
"$build/s5sim/s5sim" --pty --verbose --set DB10.DW0=4660 --set T5=0x2123 --set Z3=0x0042 \
  --set EB0=0x5A >"$out" 2>"$out.log" &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -f "$out" "$out.log"' EXIT
for _ in $(seq 100); do
  [ -s "$out" ] && break
  sleep 0.05
done
dev=$(head -n1 "$out")
[ -n "$dev" ] || { echo "the simulator did not start"; cat "$out.log"; exit 1; }
echo "S5 simulator serving on $dev"

if [ -n "${DISPLAY:-}" ] && [ -x "$build/pollbench/pollbench" ] && [ -z "${SONDRIK_DEMO_CLI:-}" ]; then
  echo "Opening Pollbench on $dev (close its window to end the demo)"
  "$build/pollbench/pollbench" --device "$dev"
  exit 0
fi

rk="$build/tools/rk512/rk512 --device $dev"
run() { echo "\$ rk512 $*"; $rk "$@" || true; echo; }
run read DB10.DW0
run write DB10.DW1=0x1234 MB7=255 AW4=513
run read DB10.DW0 4 --hex
run read MB7
run read AW4
run read T5
run read Z3
run read EB0 --hex
echo "\$ rk512 read DB10.DW300   (outside what the header can address: refused, nothing sent)"
$rk read DB10.DW300 || true
echo
run poll DB10.DW0 DB10.DW1 DB10.DW2 MB7 --cycles 3
run poll --write DB10.DW5=77 --write MB9=9 --cycles 1
# What the simulator served, in a few lines (the whole log: SONDRIK_DEMO_LOG=1).
if [ -n "${SONDRIK_DEMO_LOG:-}" ]; then
  echo "Simulator log:"
  sed 's/^/  /' "$out.log"
fi
awk '
  / FETCH / { fetch++ } / SEND / { send++ }
  /-> error 0x/ { e = $0; sub(/.*-> error /, "", e); sub(/ .*/, "", e); if (e != "0x00") refused[e]++ }
  END {
    printf "The simulator served %d jobs: %d FETCH (reads), %d SEND (writes)", fetch + send, fetch, send
    n = 0; for (e in refused) n += refused[e]
    if (n) { printf ", %d refused (error", n; for (e in refused) printf " %s x%d", e, refused[e]; printf ")" }
    printf ".\n"
  }' "$out.log"
