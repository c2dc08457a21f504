"""The Python binding against the simulator."""
import os
import re
import subprocess
import sys
import threading

import pytest

import sondrik


def open_channel(path, **kw):
    return sondrik.Channel(0, device=path, baud=9600, parity="even", timeout=300, reset=50, **kw)


def test_read_and_write(sim):
    with open_channel(sim) as ch:
        assert ch.read("DB10.DW0", count=2) == [4660, 2]
        assert ch.read("db10 . dw0") == [4660]
        ch.write("MB7", 255)
        assert ch.read("MB7") == [255]
        ch.write("DB10.DW0", [1, 2, 3])
        assert ch.read("DB10.DW0", count=3) == [1, 2, 3]
        ch.write("MB0", [7, 8])
        assert ch.read("MB0", count=2) == [7, 8]
        assert sondrik.s5time_to_time(ch.read("T5")[0]) == 123.0
        assert sondrik.s5count_to_count(ch.read("Z3")[0]) == 42
    assert not ch.is_open


def test_failures_carry_code_and_text(sim):
    with open_channel(sim) as ch:
        with pytest.raises(sondrik.Error) as e:
            ch.read("DB20.DW0")
        assert e.value.code == 12510
        assert e.value.text == "direct read: read telegram (FETCH): the PLC reported error number 10 (0x0A: data block missing)"
        assert "12510" in str(e.value)
        with pytest.raises(sondrik.Error) as e:
            ch.write("DB20.DW0", 1)
        assert e.value.code == 23510
        with pytest.raises(ValueError, match="no known area name"):
            ch.read("XY1")
    with pytest.raises(sondrik.Error):
        sondrik.Channel(1, device="/dev/sondrik-none")


def test_a_device_server_by_its_url(sim_tcp):
    with open_channel(sim_tcp) as ch:
        assert ch.read("DB10.DW0") == [4660]
        ch.write("DB10.DW1", [0xFFFF, 0x1010])
        assert ch.read("DB10.DW1", count=2) == [0xFFFF, 0x1010]
    for bad in ("tcp://127.0.0.1:0", "tcp://127.0.0.1", "rfc2217://no-such-host.invalid:2217"):
        with pytest.raises(sondrik.Error):
            sondrik.Channel(1, device=bad)


def test_poll_gives_snapshots(sim):
    with open_channel(sim) as ch:
        snaps = list(ch.poll(["DB10.DW0", "EB0", "T5"], cycles=2))
        assert [s.cycle for s in snaps] == [1, 2]
        last = snaps[-1]
        assert last.values == {"DB10.DW0": 4660, "EB0": 0x5A, "T5": 0x2123}
        assert last.errors == {"DB10.DW0": 0, "EB0": 0, "T5": 0}
        assert last.online and last.error_code == 0
        # Polling ends with the iteration; direct calls work again.
        assert ch.read("EB0") == [0x5A]


def test_trace_sees_the_line(sim):
    chunks = []
    lock = threading.Lock()

    def trace(direction, data):
        with lock:
            chunks.append((direction, data))

    with open_channel(sim) as ch:
        ch.trace = trace
        ch.read("DB10.DW0")
        ch.trace = None
        ch.read("DB10.DW0")
    sent = b"".join(d for k, d in chunks if k == sondrik.SENT)
    received = b"".join(d for k, d in chunks if k == sondrik.RECEIVED)
    assert sent == bytes([0x02, 0x00, 0x00, 0x45, 0x44, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x1F, 0x10, 0x03, 0xF9,
                          0x10, 0x10])
    assert received[:3] == b"\x10\x10\x02" and received[3:9] == b"\x00\x00\x00\x00\x12\x34"


def test_operands_and_conversions():
    assert sondrik.parse_operand("DB10.DW3") == (0, 10, 3)
    assert sondrik.parse_operand("z 3") == sondrik.Operand(5, 0, 3)
    assert sondrik.format_operand(8, 0, 4) == "MW4"
    with pytest.raises(ValueError):
        sondrik.format_operand(11)
    with pytest.raises(ValueError, match="above 255"):
        sondrik.parse_operand("MB256")
    assert sondrik.time_to_s5time(123) == 0x2123
    assert sondrik.count_to_s5count(42) == 0x42
    assert sondrik.error_text(0) == "no error"
    assert sondrik.Error(2061).text == "read telegram (FETCH): no DLE after STX within the time-out"


def test_readme_example_runs_as_written(sim):
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
    text = open(readme, encoding="utf-8").read()
    m = re.search(r"<!-- python example -->\s*```python\n(.*?)```", text, re.S)
    assert m, "README has no python example"
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    r = subprocess.run([sys.executable, "-c", m.group(1), sim], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "DB10.DW0 = [4660, 2, 0, 0]" in r.stdout


def test_a_dropped_channel_closes_and_takes_its_trace_along(sim):
    calls = []
    ch = open_channel(sim)
    ch.trace = lambda direction, data: calls.append(data)
    ch.read("DB10.DW0")
    assert calls
    del ch  # without close(): the library must no longer call the function
    calls.clear()
    with open_channel(sim) as again:
        again.read("DB10.DW0")
    assert calls == []
