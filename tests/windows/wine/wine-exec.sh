#!/usr/bin/env bash
# Runs one Windows test program under wine (CTest's emulator for the Windows tests), with a
# simulator of its own behind a COM port: s5sim serves a pseudo-terminal, which the wine
# prefix maps as COMn; the program learns n from SONDRIK_TEST_COM.
# When ser2net is installed, it serves the same line on the loopback side too, raw and with
# RFC 2217, named in SONDRIK_TEST_TCP and SONDRIK_TEST_RFC2217. The simulator's Ethernet CP
# (FETCH/WRITE on the same memory) is named in SONDRIK_TEST_S5TCP.
# Needs the environment that wine-session.sh sets up (prefix, running wineserver, paths).
set -euo pipefail
: "${WINEPREFIX:?run the Windows tests through tests/windows/wine/wine-session.sh}"
: "${SONDRIK_S5SIM:?}" "${SONDRIK_WINE_SHIM:?}" "${SONDRIK_WINE:?}"

# A test may ask for more of the simulator (SONDRIK_TEST_SIM_ARGS, options split at blanks).
read -r -a sim_args <<<"${SONDRIK_TEST_SIM_ARGS:-}"
coproc SIM { exec "$SONDRIK_S5SIM" --pty --set DB10.DW0=4660 --set DB10.DW1=22136 --set MB5=0x5A \
  --missing-db 99 --fetch-write 0 "${sim_args[@]}" 2>/dev/null; }
sim_pid=$SIM_PID
link=""
ser2net_pid=""
ser2net_dir=""
cleanup() {
  [ -n "$link" ] && rm -f "$link"
  if [ -n "$ser2net_pid" ]; then
    kill "$ser2net_pid" 2>/dev/null || true
    wait "$ser2net_pid" 2>/dev/null || true
  fi
  [ -n "$ser2net_dir" ] && rm -rf "$ser2net_dir"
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
cp_line=""
read -r -t 30 cp_line <&"${SIM[0]}" || true
case "$cp_line" in
  "fetch-write on "*) export SONDRIK_TEST_S5TCP="s5tcp://${cp_line#fetch-write on }" ;;
esac

if [ -x /usr/sbin/ser2net ] && command -v python3 >/dev/null; then
  read -r raw_port rfc_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
  ser2net_dir=$(mktemp -d)
  cat >"$ser2net_dir/ser2net.yaml" <<EOF
connection: &raw
  accepter: tcp,127.0.0.1,$raw_port
  connector: serialdev,$pty,9600e81,local
connection: &rfc2217
  accepter: telnet(rfc2217),tcp,127.0.0.1,$rfc_port
  connector: serialdev,$pty,9600e81,local
EOF
  /usr/sbin/ser2net -n -d -c "$ser2net_dir/ser2net.yaml" >/dev/null 2>&1 &
  ser2net_pid=$!
  for _ in $(seq 100); do
    ss -ltn 2>/dev/null | grep -q "127.0.0.1:$rfc_port " && ss -ltn | grep -q "127.0.0.1:$raw_port " && break
    sleep 0.05
  done
  export SONDRIK_TEST_TCP="tcp://127.0.0.1:$raw_port" SONDRIK_TEST_RFC2217="rfc2217://127.0.0.1:$rfc_port"
fi
status=0
LD_PRELOAD="$SONDRIK_WINE_SHIM" timeout --kill-after=20 240 "$SONDRIK_WINE" "$@" || status=$?
exit $status
