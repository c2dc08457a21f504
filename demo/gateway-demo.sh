#!/usr/bin/env bash
# The gateway demo: a simulated PLC on a pseudo-terminal, a mosquitto broker on a free
# loopback port, s5gateway between them, and a subscriber that shows what arrives.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
gw="$build/gateway/s5gateway"
[ -x "$gw" ] || { echo "s5gateway not built (libmosquitto-dev, libyaml-cpp-dev missing?)"; exit 0; }
# shellcheck source=demo/demo-common.sh
. demo/demo-common.sh
start_broker
start_sim --set DB10.DW0=4660 --set T5=0x2123

cat >"$dir/gateway.yaml" <<YAML
mqtt:
  host: 127.0.0.1
  port: $port
  base: plant
plcs:
  - name: press1
    device: $dev
    cycle_ms: 200
    items:
      - DB10.DW0
      - {name: speed, operand: DB10.DW1, writable: true}
      - {name: preset, operand: T5, format: s5}
YAML
echo "== s5gateway --check"
"$gw" --config "$dir/gateway.yaml" --check
echo
echo "== s5gateway running (its log on stderr), a subscriber on plant/#"
start_gateway
timeout 4 mosquitto_sub -p "$port" -t 'plant/#' -v >"$dir/sub.out" 2>/dev/null &
sub=$!
sleep 1.5
echo "\$ mosquitto_pub -t plant/press1/speed/set -q 1 -m '{\"value\": 1500, \"id\": \"demo-1\"}'"
mosquitto_pub -p "$port" -t plant/press1/speed/set -q 1 -m '{"value": 1500, "id": "demo-1"}'
wait "$sub" || true
sed 's/^/  /' "$dir/sub.out"
stop_gateway
