#!/usr/bin/env python3
"""An independent Sparkplug B checker for s5gateway.

It plays a host application: paho-mqtt on a mosquitto broker of its own (loopback, a free
port), payloads decoded by python3-protobuf with a module that protoc generates here from
the schema, s5sim on a pseudo-terminal as the PLC. Every message on spBv1.0/# goes through
a validator of the edge node rules (births and deaths, bdSeq, seq, metric names and types,
QoS and retain flags, births only while the primary host is online), while scenarios drive
the gateway: cold start, rebirth, DCMD writes, seq wrap, the PLC off line and back, broker
killed and restarted, primary host offline and online, clean stop, the gateway killed, the
broker started only after the gateway.

  sparkplug_check.py --gateway PATH --s5sim PATH --mosquitto PATH --proto PATH

Prints each violation and the figures it measured; exit status 0 when there is none.
"""
import argparse
import ctypes
import importlib
import json
import os
import pwd
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

GROUP = "plant"
NODE = "line1"
HOST = "SCADA"
WAIT = 15.0  # generous: every wait ends as soon as its condition holds

# The items of the checked PLC and the metric type each must have (the schema's numbers).
INT16, INT32, INT64, UINT16, FLOAT, BOOLEAN, STRING = 2, 3, 4, 6, 9, 11, 12
ITEMS = {"DB10.DW0": UINT16, "speed": UINT16, "count": UINT16, "preset": STRING, "level": INT16,
         "ratio": FLOAT, "flag": BOOLEAN}
ITEMS_YAML = """      - DB10.DW0
      - {name: speed, operand: DB10.DW1, writable: true}
      - {name: count, operand: DB10.DW2, format: dec}
      - {name: preset, operand: T5, format: s5, writable: true}
      - {name: level, operand: DB10.DW3:KF, writable: true}
      - {name: ratio, operand: DB10.DD4:KG}
      - {name: flag, operand: DB10.DW2.0}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_until(cond, bound=WAIT, step=0.02):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)  # polls a condition that another thread sets; bounded
    return cond()


def cpu_seconds(pid):
    """The user and system time a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def die_with_parent():
    """In the child: killed when this checker dies (a test runner's time-out), no orphans."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Proc:
    """A child with its output in a file, stopped by its own pid."""

    def __init__(self, args, log, stdout=None):
        self.log = log
        self.out = open(log, "wb")
        self.p = subprocess.Popen(args, stdout=stdout or self.out, stderr=self.out, preexec_fn=die_with_parent)

    def kill_with(self, sig):
        if self.p.poll() is None:
            self.p.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, bound=20):
        if self.p.poll() is None:
            self.p.send_signal(sig)
            try:
                self.p.wait(bound)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.out.close()
        return self.p.returncode

    def text(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")


class Broker:
    def __init__(self, binary, work):
        self.binary, self.work, self.port, self.proc = binary, work, free_port(), None

    def start(self):
        conf = os.path.join(self.work, "mosquitto.conf")
        with open(conf, "w") as f:
            # As the checker's own user: a broker that changes its user as root drops the
            # signal that ends it with the checker.
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    f"user {pwd.getpwuid(os.getuid()).pw_name}\n")
        self.proc = Proc([self.binary, "-c", conf], os.path.join(self.work, "broker.log"))
        if not wait_until(lambda: listening(self.port)):
            raise RuntimeError("mosquitto did not start")

    def kill(self):
        if self.proc:
            self.proc.stop(signal.SIGKILL)
            self.proc = None


class Sim:
    """s5sim on a pseudo-terminal, logging every job and each change of a preset word."""

    def __init__(self, binary, work):
        self.out_path = os.path.join(work, "sim.out")
        self.proc = Proc([binary, "--pty", "--verbose", "--set", "DB10.DW0=4660", "--set", "DB10.DW1=0", "--set", "DB10.DW2=7",
                          "--set", "DB10.DW3=0xFFFE", "--set", "DB10.DW4=0x0040", "--set", "T5=0x2123"], os.path.join(work, "sim.log"), stdout=open(self.out_path, "wb"))
        if not wait_until(lambda: os.path.getsize(self.out_path) > 0):
            raise RuntimeError("s5sim did not start")
        with open(self.out_path) as f:
            self.device = f.readline().strip()

    def sends(self, db, start):
        """Every value a SEND put into DBdb.DWstart (a preset word: s5sim logs its changes)."""
        return [int(m.group(1)) for m in re.finditer(rf"s5sim: now DB{db}\.DW{start} = (\d+)\n", self.proc.text())]


class Validator:
    """The edge node rules, checked on every message in the order the broker delivered them."""

    def __init__(self, pb):
        self.pb = pb
        self.violations = []
        self.scenario = "start"
        self.lock = threading.Lock()
        self.reset_node()
        self.last_bdseq = None   # bdSeq of the latest NBIRTH seen
        self.expect_new_bdseq = False  # a new connection of the node is due (its births follow)
        self.host_required = False
        self.host_online = True
        self.expect_first = True
        self.items = dict(ITEMS)  # the items every DBIRTH must hold, with their types

    def reset_node(self):
        self.alive = None        # None: not known (before the first NBIRTH, or after a gap)
        self.bdseq = None
        self.seq = None
        self.devices = {}

    def violation(self, text):
        self.violations.append(f"[{self.scenario}] {text}")

    def gap(self):
        """This checker lost its connection: what it missed is not held against the node."""
        with self.lock:
            self.reset_node()
            self.expect_new_bdseq = True

    @staticmethod
    def metric_value(m):
        kind = m.WhichOneof("value")
        if kind is None:
            return None
        value = getattr(m, kind)
        bits = {1: 8, 2: 16, 3: 32}.get(m.datatype)  # the signed types travel as two's complement
        if kind == "int_value" and bits:
            value &= (1 << bits) - 1
            if value >= 1 << (bits - 1):
                value -= 1 << bits
        return value

    def check_seq(self, kind, payload):
        if not payload.HasField("seq"):
            self.violation(f"{kind} without seq")
            return
        if payload.seq > 255:
            self.violation(f"{kind} seq {payload.seq} outside 0..255")
        if self.seq is not None and payload.seq != self.seq:
            self.violation(f"{kind} seq {payload.seq}, expected {self.seq}")
        self.seq = (payload.seq + 1) % 256

    def check_value(self, where, m, datatype):
        if m.is_null:
            return
        kind = m.WhichOneof("value")
        want = {INT32: "int_value", UINT16: "int_value", INT64: "long_value", BOOLEAN: "boolean_value",
                STRING: "string_value", 9: "float_value", 2: "int_value", 7: "int_value", 10: "double_value"}
        if datatype in want and kind != want[datatype]:
            self.violation(f"{where}: metric {m.name} of type {datatype} carries {kind}")
        if datatype == UINT16 and kind == "int_value" and m.int_value > 0xFFFF:
            self.violation(f"{where}: UInt16 metric {m.name} = {m.int_value}")

    def on_message(self, topic, raw, qos, retain):
        with self.lock:
            self._on_message(topic, raw, qos, retain)

    def _on_message(self, topic, raw, qos, retain):
        parts = topic.split("/")
        if len(parts) >= 3 and parts[1] == "STATE":
            return  # this checker's own host state
        if len(parts) < 4 or parts[0] != "spBv1.0" or parts[1] != GROUP or parts[3] != NODE:
            self.violation(f"message on unexpected topic {topic}")
            return
        kind = parts[2]
        device = parts[4] if len(parts) > 4 else None
        self.events.append((kind, device))
        if kind in ("NCMD", "DCMD"):
            return  # this checker's own commands
        if kind.startswith("D") != (device is not None) or len(parts) > 5:
            self.violation(f"{kind} on malformed topic {topic}")
            return
        p = self.pb.Payload()
        try:
            p.ParseFromString(raw)
        except Exception as e:  # noqa: BLE001 - any decoding failure is the finding
            self.violation(f"{topic}: payload does not decode: {e}")
            return
        if retain:
            self.violation(f"{kind} retained")
        if not p.HasField("timestamp"):
            self.violation(f"{kind} without timestamp")
        if kind == "NDEATH":
            if qos != 1:
                self.violation(f"NDEATH at QoS {qos}, not 1")
            if p.HasField("seq"):
                self.violation("NDEATH carries a seq")
            bd = [m for m in p.metrics if m.name == "bdSeq"]
            if len(bd) != 1 or len(p.metrics) != 1 or bd[0].datatype != INT64:
                self.violation("NDEATH is not the one metric bdSeq (Int64)")
            elif self.bdseq is not None and self.metric_value(bd[0]) != self.bdseq:
                self.violation(f"NDEATH bdSeq {self.metric_value(bd[0])} is not the NBIRTH's {self.bdseq}")
            if self.alive is not None:
                self.deaths.append(self.metric_value(bd[0]) if bd else None)
            self.alive = False
            self.seq = None
            for d in self.devices.values():
                d["born"] = False
            self.expect_new_bdseq = True
            return
        if qos != 0:
            self.violation(f"{kind} at QoS {qos}, not 0")
        if kind == "NBIRTH":
            if self.host_required and not self.host_online:
                self.violation("NBIRTH while the primary host is offline")
            names = {m.name: m for m in p.metrics}
            rebirth = names.get("Node Control/Rebirth")
            if rebirth is None or rebirth.datatype != BOOLEAN:
                self.violation("NBIRTH without Node Control/Rebirth (Boolean)")
            elif rebirth.HasField("alias"):
                self.violation("Node Control/Rebirth has an alias")
            elif self.metric_value(rebirth) is not False:
                self.violation("Node Control/Rebirth in the NBIRTH is not false")
            if p.seq != 0:
                self.violation(f"NBIRTH seq {p.seq}, not 0")
            bd = names.get("bdSeq")
            if bd is None or bd.datatype != INT64 or self.metric_value(bd) is None or \
                    not 0 <= self.metric_value(bd) <= 255:
                self.violation("NBIRTH without bdSeq 0..255 (Int64)")
                return
            bdseq = self.metric_value(bd)
            if self.alive and not self.expect_new_bdseq and bdseq != self.bdseq:
                self.violation(f"rebirth changed bdSeq {self.bdseq} -> {bdseq}")
            if self.expect_new_bdseq and self.last_bdseq is not None and bdseq not in (
                    self.last_bdseq, (self.last_bdseq + 1) % 256):
                self.violation(f"new connection's bdSeq {bdseq}, expected {(self.last_bdseq + 1) % 256}")
            if self.expect_new_bdseq and self.last_bdseq is not None and bdseq == self.last_bdseq \
                    and self.alive is False:
                self.violation(f"NBIRTH after NDEATH kept bdSeq {bdseq}")
            if self.expect_first and bdseq != 0:
                self.violation(f"first NBIRTH of the process with bdSeq {bdseq}, expected 0")
            self.expect_first = False
            self.births.append(bdseq)
            self.expect_new_bdseq = False
            self.alive, self.bdseq, self.last_bdseq, self.seq = True, bdseq, bdseq, None
            self.check_seq(kind, p)
            for d in self.devices.values():
                d["born"] = False
            return
        if self.alive is None:
            return  # after a gap: nothing to compare with until the next NBIRTH
        if not self.alive:
            self.violation(f"{kind} while the node is dead")
            return
        self.check_seq(kind, p)
        if kind == "NDATA":
            return
        dev = self.devices.setdefault(device, {"born": False, "metrics": {}})
        if kind == "DBIRTH":
            if self.host_required and not self.host_online:
                self.violation("DBIRTH while the primary host is offline")
            metrics = {}
            for m in p.metrics:
                if not m.name:
                    self.violation(f"DBIRTH {device}: a metric without a name")
                metrics[m.name] = m.datatype
                if m.HasField("alias"):
                    metrics[("alias", m.alias)] = m.name
                self.check_value(f"DBIRTH {device}", m, m.datatype)
            for name, datatype in [("status/online", BOOLEAN), ("status/error", INT32)] + list(self.items.items()):
                if metrics.get(name) != datatype:
                    self.violation(f"DBIRTH {device}: metric {name} type {metrics.get(name)}, expected {datatype}")
            dev["born"], dev["metrics"] = True, metrics
            values = {m.name: None if m.is_null else self.metric_value(m) for m in p.metrics}
            self.dbirths.append((device, values))
            self.latest.setdefault(device, {}).update(values)
            return
        if not dev["born"]:
            self.violation(f"{kind} {device} before its DBIRTH")
            return
        if kind == "DDEATH":
            dev["born"] = False
            self.ddeaths.append(device)
            return
        if kind != "DDATA":
            self.violation(f"unknown message type {kind}")
            return
        for m in p.metrics:
            name = m.name
            if not name and m.HasField("alias"):
                name = dev["metrics"].get(("alias", m.alias))
            if name not in dev["metrics"]:
                self.violation(f"DDATA {device}: metric {m.name or m.alias} not in its DBIRTH")
                continue
            if m.HasField("datatype") and m.datatype != dev["metrics"][name]:
                self.violation(f"DDATA {device}: metric {name} type {m.datatype}, DBIRTH said {dev['metrics'][name]}")
            self.check_value(f"DDATA {device}", m, dev["metrics"][name])
            quality = [v.int_value for k, v in zip(m.properties.keys, m.properties.values) if k == "Quality"]
            if name in self.items and not quality:
                self.violation(f"DDATA {device}: item {name} without its quality")
            self.ddata.append((device, name, None if m.is_null else self.metric_value(m), time.monotonic()))
            self.latest.setdefault(device, {})[name] = self.ddata[-1][2]

    births: list
    deaths: list
    dbirths: list
    ddeaths: list
    ddata: list
    events: list
    latest: dict

    def clear_log(self):
        with self.lock:
            self.births, self.deaths, self.dbirths, self.ddeaths, self.ddata = [], [], [], [], []
            self.events = []  # (message type, device) of every message, in order
            self.latest = {}  # device -> metric -> its value as the latest birth or data had it


class Host:
    """The checker's MQTT client: sees every Sparkplug message, sends commands and host states."""

    def __init__(self, port, validator):
        self.v = validator
        self.connected = threading.Event()
        self.c = mqtt.Client(client_id=f"checker-{os.getpid()}", clean_session=True)
        self.c.on_connect = self.on_connect
        self.c.on_disconnect = self.on_disconnect
        self.json = []  # the gateway's own JSON topics, beside Sparkplug or not at all
        self.kept = {}  # JSON topic -> payload of its latest retained copy
        self.c.on_message = self.on_message
        self.c.on_subscribe = lambda c, u, mid, q: self.connected.set()
        self.c.reconnect_delay_set(1, 1)
        self.c.connect("127.0.0.1", port, 30)
        self.c.loop_start()
        if not self.connected.wait(WAIT):
            raise RuntimeError("the checker cannot subscribe")

    def on_connect(self, c, u, flags, rc):
        if rc == 0:
            c.subscribe([("spBv1.0/#", 1), (f"{GROUP}-json/#", 1)])

    def on_message(self, c, u, m):
        if not m.topic.startswith(f"{GROUP}-json/"):
            self.v.on_message(m.topic, m.payload, m.qos, m.retain)
            return
        self.json.append(m.topic)
        if m.retain:
            self.kept[m.topic] = m.payload.decode(errors="replace")

    def retained(self, topic):
        """The retained message on a JSON topic, as a new subscriber gets it (None: none)."""
        self.kept.pop(topic, None)
        self.c.subscribe(topic, 1)
        wait_until(lambda: topic in self.kept)
        self.c.unsubscribe(topic)
        return self.kept.get(topic)

    def on_disconnect(self, c, u, rc):
        self.connected.clear()
        self.v.gap()

    def publish(self, topic, payload, retain=False):
        self.c.publish(topic, payload, qos=1, retain=retain).wait_for_publish()

    def command(self, kind, metrics, device=None):
        p = self.v.pb.Payload()
        p.timestamp = int(time.time() * 1000)
        for name, datatype, value in metrics:
            m = p.metrics.add()
            m.name, m.datatype, m.timestamp = name, datatype, p.timestamp
            if datatype == BOOLEAN:
                m.boolean_value = value
            elif datatype == STRING:
                m.string_value = value
            else:
                m.int_value = value
        topic = f"spBv1.0/{GROUP}/{kind}/{NODE}" + (f"/{device}" if device else "")
        self.publish(topic, p.SerializeToString())

    def host_state(self, online, ts):
        with self.v.lock:
            self.v.host_online = online
        self.publish(f"spBv1.0/STATE/{HOST}", json.dumps({"online": online, "timestamp": ts}), retain=True)

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


class Checker:
    def __init__(self, args, work):
        self.args, self.work = args, work
        self.figures = []
        subprocess.run(["protoc", f"--proto_path={os.path.dirname(args.proto)}", f"--python_out={work}",
                        args.proto], check=True)
        sys.path.insert(0, work)
        self.pb = importlib.import_module("sparkplug_b_pb2")
        self.v = Validator(self.pb)
        self.v.clear_log()
        self.broker = Broker(args.mosquitto, work)
        self.broker.start()
        self.sim = Sim(args.s5sim, work)
        self.host = Host(self.broker.port, self.v)
        self.gateway = None

    def expect(self, what, cond, bound=WAIT):
        if not wait_until(cond, bound):
            self.v.violation(f"not seen within {bound:.0f} s: {what}")
            return False
        return True

    def start_gateway(self, name, payload, primary_host=False):
        self.write_config(name, payload, primary_host, ITEMS_YAML)
        with self.v.lock:  # a new process: a new edge node whose bdSeq starts at 0
            self.v.last_bdseq = None
            self.v.expect_first = True
            self.v.items = dict(ITEMS)
        conf = os.path.join(self.work, f"{name}.yaml")
        self.gateway = Proc([self.args.gateway, "--config", conf], os.path.join(self.work, f"{name}.log"))

    def write_config(self, name, payload, primary_host, items_yaml):
        conf = os.path.join(self.work, f"{name}.yaml")
        with open(conf, "w") as f:
            f.write(f"""mqtt:
  host: 127.0.0.1
  port: {self.broker.port}
  base: {GROUP}-json
  client_id: gw-{name}
  payload: {payload}
sparkplug:
  group: {GROUP}
  node: {NODE}
""" + (f"  primary_host: {HOST}\n" if primary_host else "") + f"""plcs:
  - name: press1
    device: {self.sim.device}
    cycle_ms: 50
    timeout_ms: 500
    attempts: 1
    reset_ms: 200
    items:
{items_yaml}""")

    def births_of_press1(self, n):
        return lambda: sum(1 for d, _ in self.v.dbirths if d == "press1") >= n

    def run(self):
        v, host = self.v, self.host
        # Cold start, JSON beside: NBIRTH then DBIRTH with every metric.
        v.scenario = "cold start"
        self.start_gateway("both", "both")
        self.expect("NBIRTH", lambda: len(v.births) >= 1)
        self.expect("DBIRTH press1", self.births_of_press1(1))
        self.expect("the JSON topics beside (payload: both)", lambda: f"{GROUP}-json/press1/speed" in host.json)
        if v.dbirths:
            values = v.dbirths[0][1]
            if values.get("DB10.DW0") != 4660 or values.get("preset") != "KT 123.2" or values.get("count") != 7 \
                    or values.get("level") != -2 or values.get("ratio") != 0.5 or values.get("flag") is not True:
                v.violation(f"DBIRTH values {values}")
            if values.get("status/online") is not True:
                v.violation("DBIRTH with status/online not true")

        v.scenario = "rebirth request"
        n_births, n_dbirths = len(v.births), len(v.dbirths)
        t0 = time.monotonic()
        host.command("NCMD", [("Node Control/Rebirth", BOOLEAN, True)])
        if self.expect("NBIRTH and DBIRTH after NCMD Rebirth",
                       lambda: len(v.births) > n_births and len(v.dbirths) > n_dbirths):
            took = time.monotonic() - t0
            self.figures.append(f"rebirth: NBIRTH and DBIRTH {took * 1000:.0f} ms after the NCMD")
            if took > 1.0:
                v.violation(f"rebirth took {took:.2f} s, more than 1 s")
            if v.births[-1] != v.births[-2]:
                v.violation("rebirth came with a new bdSeq: it reconnected")

        v.scenario = "DCMD write"
        t0 = time.monotonic()
        host.command("DCMD", [("speed", UINT16, 1500)], device="press1")
        self.expect("SEND of 1500 into DB10.DW1", lambda: 1500 in self.sim.sends(10, 1))
        if self.expect("DDATA speed = 1500", lambda: any(n == "speed" and x == 1500 for _, n, x, _ in v.ddata)):
            took = next(t for _, n, x, t in v.ddata if n == "speed" and x == 1500) - t0
            self.figures.append(f"DCMD write: back in DDATA {took * 1000:.0f} ms after the DCMD (cycle 50 ms)")
            if took > 0.05 + 1.0:  # the write, one poll period, and room for a loaded machine
                v.violation(f"DCMD write back in DDATA after {took:.2f} s")
        # Refused: an unknown metric, a read-only item, an unknown device; nothing written.
        before = (self.sim.sends(10, 0), self.sim.sends(10, 2))
        host.command("DCMD", [("DB10.DW0", UINT16, 1), ("nosuch", UINT16, 2), ("count", UINT16, 3)],
                     device="press1")
        host.command("DCMD", [("speed", UINT16, 4)], device="nosuchplc")
        self.expect("the gateway logs the refusals",
                    lambda: self.gateway.text().count("refused") >= 4)
        host.command("DCMD", [("speed", UINT16, 1501)], device="press1")  # a later write as a marker
        self.expect("SEND of 1501", lambda: 1501 in self.sim.sends(10, 1))
        if (self.sim.sends(10, 0), self.sim.sends(10, 2)) != before or 4 in self.sim.sends(10, 1):
            v.violation("a refused DCMD was written")
        host.command("DCMD", [("level", INT16, -5 & 0xFFFFFFFF)], device="press1")  # two's complement
        self.expect("SEND of -5 into DB10.DW3", lambda: 0xFFFB in self.sim.sends(10, 3))
        self.expect("level = -5 back", lambda: v.latest["press1"].get("level") == -5)
        host.command("DCMD", [("preset", STRING, "KT 456.1")], device="press1")
        self.expect("DDATA preset = KT 456.1",
                    lambda: any(n == "preset" and x == "KT 456.1" for _, n, x, _ in v.ddata))

        v.scenario = "seq wrap"
        for i in range(300):
            value = 2000 + i
            host.command("DCMD", [("speed", UINT16, value)], device="press1")
            # (in a DBIRTH instead, should the PLC drop off line and come back meanwhile)
            if not self.expect(f"speed = {value} back", lambda: v.latest["press1"].get("speed") == value):
                break
        self.figures.append(f"seq wrap: {len(v.ddata)} DDATA metrics seen in all")

        v.scenario = "PLC off line and back"
        n_dbirths, n_ddeaths, n_ddata = len(v.dbirths), len(v.ddeaths), len(v.ddata)
        self.sim.proc.kill_with(signal.SIGSTOP)
        self.expect("DDEATH press1", lambda: len(v.ddeaths) > n_ddeaths)
        if not any(n == "status/online" and x is False for _, n, x, _ in v.ddata[n_ddata:]):
            v.violation("no status/online = false before the DDEATH")
        self.sim.proc.kill_with(signal.SIGCONT)
        self.expect("DBIRTH press1 again", lambda: len(v.dbirths) > n_dbirths)

        # A reload that changes the PLC's items: the device dies and is born with the new set.
        v.scenario = "reload with another item"
        n_dbirths, n_ddeaths = len(v.dbirths), len(v.ddeaths)
        with v.lock:
            v.items["extra"] = UINT16
        self.write_config("both", "both", False, ITEMS_YAML + "      - {name: extra, operand: DB10.DW6}\n")
        self.gateway.kill_with(signal.SIGHUP)
        self.expect("DDEATH press1 for the reload", lambda: len(v.ddeaths) > n_ddeaths)
        self.expect("DBIRTH press1 with the new item", lambda: len(v.dbirths) > n_dbirths)
        if len(v.dbirths) > n_dbirths and "extra" not in v.dbirths[-1][1]:
            v.violation("the DBIRTH after the reload lacks the new item")

        v.scenario = "broker killed and restarted"
        bd = v.last_bdseq
        n_births = len(v.births)
        self.broker.kill()
        wait_until(lambda: not host.connected.is_set())
        self.broker.start()
        self.expect("the checker back", host.connected.is_set)
        if not wait_until(lambda: len(v.births) > n_births, 8):
            host.command("NCMD", [("Node Control/Rebirth", BOOLEAN, True)])  # its NBIRTH came before us
        self.expect("NBIRTH after the broker's restart", lambda: len(v.births) > n_births)
        if len(v.births) > n_births and v.births[-1] != (bd + 1) % 256:
            v.violation(f"bdSeq after reconnect {v.births[-1]}, expected {(bd + 1) % 256}")
        self.expect("DBIRTH after the broker's restart", lambda: v.devices.get("press1", {}).get("born"))

        v.scenario = "clean stop"
        n_deaths, n_events = len(v.deaths), len(v.events)
        rc = self.gateway.stop()
        if rc != 0:
            v.violation(f"the gateway exited with {rc}")
        self.expect("NDEATH on stop", lambda: len(v.deaths) > n_deaths)
        on_stop = [e for e in v.events[n_events:] if e[0] in ("DDEATH", "NDEATH")]
        if on_stop[:2] != [("DDEATH", "press1"), ("NDEATH", None)]:
            v.violation(f"on stop {on_stop}, expected DDEATH press1 then NDEATH")
        wait_until(lambda: False, 0.5)  # a will that would follow the NDEATH
        if len(v.deaths) != n_deaths + 1:
            v.violation(f"{len(v.deaths) - n_deaths} NDEATHs on stop, expected one (the will went out as well?)")

        # Primary host: births only while it is online; a newer offline ends the session.
        v.scenario = "primary host offline and online"
        v.host_required = True
        t = int(time.time() * 1000)
        host.host_state(False, t)
        n_births, n_deaths = len(v.births), len(v.deaths)
        host.json.clear()
        self.start_gateway("host", "sparkplug", primary_host=True)
        self.expect("the gateway connected", lambda: "sparkplug: connected" in self.gateway.text())
        wait_until(lambda: len(v.births) > n_births, 1.5)
        if len(v.births) > n_births:
            v.violation("NBIRTH before the primary host was online")
        host.host_state(True, t + 1)
        self.expect("NBIRTH once the host is online", lambda: len(v.births) > n_births)
        self.expect("DBIRTH once the host is online", lambda: v.devices.get("press1", {}).get("born"))
        born = v.births[-1] if len(v.births) > n_births else None
        host.host_state(False, t + 2)
        self.expect("NDEATH after the host went offline", lambda: len(v.deaths) > n_deaths)
        if len(v.deaths) > n_deaths and v.deaths[-1] != born:
            v.violation(f"NDEATH bdSeq {v.deaths[-1]} is not the NBIRTH's {born}")
        self.expect("the gateway connected again", lambda: self.gateway.text().count("sparkplug: connected") >= 2)
        n_births = len(v.births)
        host.host_state(True, t + 3)
        self.expect("NBIRTH once the host is online again", lambda: len(v.births) > n_births)
        self.expect("DBIRTH once the host is online again", lambda: v.devices.get("press1", {}).get("born"))
        # An offline older than the online it follows is not taken.
        n_deaths = len(v.deaths)
        host.host_state(False, t + 1)
        with v.lock:
            v.host_online = True  # (the node is right to stay born)
        wait_until(lambda: len(v.deaths) > n_deaths, 1.5)
        if len(v.deaths) > n_deaths:
            v.violation("NDEATH for an offline older than the host's online")

        if host.json:
            v.violation(f"JSON topics published with payload: sparkplug: {host.json[:3]}")

        v.scenario = "gateway killed"
        bd = v.last_bdseq
        n_deaths = len(v.deaths)
        self.gateway.stop(signal.SIGKILL)
        self.expect("the will NDEATH", lambda: len(v.deaths) > n_deaths)
        if len(v.deaths) > n_deaths and v.deaths[-1] != bd:
            v.violation(f"the will's bdSeq {v.deaths[-1]} is not the NBIRTH's {bd}")

        # Plants start the broker late: the gateway runs before it (stopped before it came,
        # then waiting for it, alone and with the JSON topics beside).
        v.host_required = False
        for name, payload, broker_comes, speed in (("late-stop", "sparkplug", False, None),
                                                   ("late", "sparkplug", True, 3100),
                                                   ("late-both", "both", True, 3200)):
            v.scenario = f"broker after the gateway, {name}"
            self.broker_late(name, payload, broker_comes, speed)

    def broker_late(self, name, payload, broker_comes, speed):
        """The gateway started while nothing listens on the broker's port: it waits without
        spinning and answers SIGTERM at once; once the broker is there it connects by itself,
        born as a first connection of the process (bdSeq 0, the will's too)."""
        v, host = self.v, self.host
        self.broker.kill()
        wait_until(lambda: not host.connected.is_set())
        self.start_gateway(name, payload)
        pid, start = self.gateway.p.pid, time.monotonic()
        # Its attempts at 0, 1 and 3 s (back-off from 1 s); the next, at 7 s, finds the broker.
        # What it costs is measured from its first failure on, past its own start-up.
        self.expect("the first attempt failed", lambda: "sparkplug: no connection" in self.gateway.text())
        t0, cpu0 = time.monotonic(), cpu_seconds(pid)
        wait_until(lambda: self.gateway.p.poll() is not None, max(0.0, start + 4.0 - t0))
        if self.gateway.p.poll() is not None:
            v.violation(f"the gateway exited with {self.gateway.p.returncode} while the broker was absent")
            return
        absent = (cpu_seconds(pid) - cpu0) / (time.monotonic() - t0)  # CPU seconds a second
        if not broker_comes:
            t0 = time.monotonic()
            rc = self.gateway.stop(bound=WAIT)
            took = time.monotonic() - t0
            self.figures.append(f"{v.scenario}: {absent:.3f} s CPU a second without a broker, "
                                f"stopped {took * 1000:.0f} ms after SIGTERM")
            if rc != 0 or took > 10:
                v.violation(f"SIGTERM without a broker: exit {rc} after {took:.1f} s, expected 0 within 10 s")
            return  # (the next row starts the broker: no NDEATH of this process may come then)
        n_births, n_events = len(v.births), len(v.events)
        host.json.clear()
        self.broker.start()
        t0, cpu0 = time.monotonic(), cpu_seconds(pid)
        self.expect("the checker back", host.connected.is_set)
        if self.expect("the node connected by itself", lambda: "sparkplug: connected" in self.gateway.text()):
            self.figures.append(f"{v.scenario}: connected within {time.monotonic() - t0:.1f} s of the broker's start")
        if not wait_until(lambda: len(v.births) > n_births, 5):
            host.command("NCMD", [("Node Control/Rebirth", BOOLEAN, True)])  # its NBIRTH came before us
        self.expect("NBIRTH once the broker is there", lambda: len(v.births) > n_births)
        self.expect("DBIRTH press1 once the broker is there", lambda: v.devices.get("press1", {}).get("born"))
        if ("NDEATH", None) in v.events[n_events:]:
            v.violation("an NDEATH from a node that never had a connection")
        host.command("DCMD", [("speed", UINT16, speed)], device="press1")
        self.expect(f"SEND of {speed} into DB10.DW1", lambda: speed in self.sim.sends(10, 1))
        self.expect(f"DDATA speed = {speed}", lambda: v.latest.get("press1", {}).get("speed") == speed)
        if payload == "both":
            self.expect("the JSON topics beside", lambda: f"{GROUP}-json/press1/speed" in host.json)
            status = host.retained(f"{GROUP}-json/status")
            if status != "online":
                v.violation(f"retained status {status!r}, expected 'online'")
        # Waiting for a broker costs no more than polling with one (a sanitizer's build, a
        # loaded machine: both alike); a loop without a pause costs many times more.
        present = (cpu_seconds(pid) - cpu0) / (time.monotonic() - t0)
        self.figures.append(f"{v.scenario}: {absent:.3f} s CPU a second without a broker, {present:.3f} with it")
        if absent > 0.1 and absent > 3 * present:
            v.violation(f"{absent:.3f} s CPU a second without a broker, {present:.3f} with it: it spins")
        bd, n_deaths = v.last_bdseq, len(v.deaths)
        self.gateway.stop(signal.SIGKILL)
        self.expect("the will NDEATH", lambda: len(v.deaths) > n_deaths)
        if len(v.deaths) > n_deaths and v.deaths[-1] != bd:
            v.violation(f"the will's bdSeq {v.deaths[-1]} is not the NBIRTH's {bd}")

    def close(self):
        for p in (self.gateway,):
            if p:
                p.stop()
        self.host.close()
        self.sim.proc.stop()
        self.broker.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gateway", required=True)
    ap.add_argument("--s5sim", required=True)
    ap.add_argument("--mosquitto", required=True)
    ap.add_argument("--proto", required=True)
    args = ap.parse_args()
    # SIGTERM (a runner's time-out) ends the run through its clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    with tempfile.TemporaryDirectory(prefix="s5gw-spb-") as work:
        checker = Checker(args, work)
        try:
            checker.run()
        finally:
            checker.close()
        for f in checker.figures:
            print(f)
        for x in checker.v.violations:
            print("VIOLATION", x)
        print(f"{len(checker.v.violations)} violations")
        if checker.v.violations:
            for name in ("both.log", "host.log", "late-stop.log", "late.log", "late-both.log", "sim.log"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    print(f"--- {name}")
                    with open(path, errors="replace") as f:
                        print(f.read()[-6000:])
        return 1 if checker.v.violations else 0


if __name__ == "__main__":
    sys.exit(main())
