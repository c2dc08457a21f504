#!/usr/bin/env bash
# The Sparkplug B demo: s5gateway as an edge node (group plant, node line1) with a simulated
# PLC as device press1; a birth and a DCMD write, each payload decoded with protoc and the
# schema the gateway is built with.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
gw="$build/gateway/s5gateway"
[ -x "$gw" ] || { echo "s5gateway not built (libmosquitto-dev, libyaml-cpp-dev, libprotobuf-c-dev missing?)"; exit 0; }
command -v protoc >/dev/null || { echo "protoc missing (protobuf-compiler): no Sparkplug demo"; exit 0; }
proto=gateway/sparkplug_b.proto
decode() { protoc --proto_path=gateway --decode=org.eclipse.tahu.protobuf.Payload "$proto" <"$1" | sed 's/^/    /'; }

# shellcheck source=demo/demo-common.sh
. demo/demo-common.sh
start_broker
start_sim --verbose --set DB10.DW0=4660 --set DB10.DW1=0 --set T5=0x2123 --set DB10.DW3=0xFFFE --set DB10.DW4=0x0040

cat >"$dir/gateway.yaml" <<YAML
mqtt:
  host: 127.0.0.1
  port: $port
  base: plant
  payload: sparkplug
sparkplug:
  group: plant
  node: line1
plcs:
  - name: press1
    device: $dev
    cycle_ms: 200
    items:
      - DB10.DW0
      - {name: speed, operand: DB10.DW1, writable: true}
      - {name: preset, operand: T5, format: s5}
      - {name: level, operand: DB10.DW3:KF}
      - {name: ratio, operand: DB10.DD4:KG}
YAML
echo "== Sparkplug B: s5gateway --check"
"$gw" --config "$dir/gateway.yaml" --check
# One message each, raw: the births, then the data that the write brings.
sub() { mosquitto_sub -p "$port" -q 1 -C 1 -W 8 -N -t "$1" >"$dir/$2" 2>/dev/null & pids+=($!); }
sub spBv1.0/plant/NBIRTH/line1 nbirth.bin
sub spBv1.0/plant/DBIRTH/line1/press1 dbirth.bin
sleep 0.3 # the subscriptions in place before the gateway's births
start_gateway
for _ in $(seq 100); do [ -s "$dir/dbirth.bin" ] && break; sleep 0.05; done
echo
echo "== spBv1.0/plant/NBIRTH/line1 (the edge node's birth)"
decode "$dir/nbirth.bin"
echo
echo "== spBv1.0/plant/DBIRTH/line1/press1 (the PLC's birth: every metric with its type)"
decode "$dir/dbirth.bin"

sub spBv1.0/plant/DDATA/line1/press1 ddata.bin
sleep 0.3
cat >"$dir/dcmd.txt" <<TXT
timestamp: $(date +%s000)
metrics { name: "speed" datatype: 6 int_value: 1500 }
TXT
protoc --proto_path=gateway --encode=org.eclipse.tahu.protobuf.Payload "$proto" <"$dir/dcmd.txt" >"$dir/dcmd.bin"
echo
echo "== a host writes speed = 1500: spBv1.0/plant/DCMD/line1/press1"
decode "$dir/dcmd.bin"
mosquitto_pub -p "$port" -q 1 -t spBv1.0/plant/DCMD/line1/press1 -f "$dir/dcmd.bin"
for _ in $(seq 100); do [ -s "$dir/ddata.bin" ] && break; sleep 0.05; done
echo
echo "== the PLC took it (s5sim's log: the SEND, and the word it changed)"
grep -E 'SEND.*db=10 start=1 |now DB10.DW1 ' "$dir/sim.log" | sed 's/^/    /' || true
echo
echo "== spBv1.0/plant/DDATA/line1/press1 (the next poll)"
decode "$dir/ddata.bin"
stop_gateway
