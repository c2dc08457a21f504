# The start-up the gateway demos share; sourced from the repository's top directory with
# $build and $gw set. A temporary directory ($dir) and the processes started into it, both
# gone on exit; a mosquitto broker on a free loopback port ($port); s5sim on a pseudo-terminal
# ($dev); s5gateway with $dir/gateway.yaml ($gwpid), its log shown once it stopped.
# shellcheck shell=bash disable=SC2034,SC2154 # (variables for the caller, and from it)
broker=$(command -v mosquitto || echo /usr/sbin/mosquitto)

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

# mosquitto on a free loopback port, waited for until it listens.
start_broker() {
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$dir/mosquitto.conf"
  "$broker" -c "$dir/mosquitto.conf" >"$dir/broker.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
}

# s5sim --pty with the given options, waited for until it names its device.
start_sim() {
  "$build/s5sim/s5sim" --pty "$@" >"$dir/sim.out" 2>"$dir/sim.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$dir/sim.out" ] && break; sleep 0.05; done
  dev=$(head -n1 "$dir/sim.out")
}

start_gateway() {
  "$gw" --config "$dir/gateway.yaml" 2>"$dir/gateway.log" &
  gwpid=$!
  pids+=("$gwpid")
}

# SIGTERM, and its log once it stopped.
stop_gateway() {
  kill -TERM "$gwpid"
  wait "$gwpid" || true
  echo
  echo "== gateway log"
  sed 's/^/  /' "$dir/gateway.log"
}
