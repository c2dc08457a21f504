"""The Python binding against the simulator."""
import errno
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


def test_a_list_of_words_goes_out_in_one_send(sim):
    """Data block words as well as the other areas: one SEND for the whole list, so that the
    PLC never sees part of it written."""
    sent = []
    lock = threading.Lock()

    def trace(direction, data):
        if direction == sondrik.SENT:
            with lock:
                sent.append(bytes(data))

    with open_channel(sim) as ch:
        ch.trace = trace
        ch.write("DB10.DW4", [1, 2, 0xFFFF])
        ch.write("MW20", [-2, 7])
        ch.trace = None
        assert ch.read("DB10.DW4", count=3) == [1, 2, 0xFFFF]
        assert ch.read("MW20", count=2) == [0xFFFE, 7]
    line = b"".join(sent)
    # one SEND request (command 'A') each, with all the words
    assert line.count(b"\x00\x00\x41") == 2, line.hex()
    assert b"\x00\x00\x41\x44\x0a\x04\x00\x03\xff\x1f\x00\x01\x00\x02\xff\xff" in line, line.hex()
    assert b"\x00\x00\x41\x4d\x00\x14\x00\x04\xff\x1f\xff\xfe\x00\x07" in line, line.hex()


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


def test_link_counters_and_job_durations(sim):
    with open_channel(sim) as ch:
        before, took_before = ch.link_counters(), ch.job_durations()
        ch.read("DB10.DW0")
        with pytest.raises(sondrik.PlcError):
            ch.read("DB20.DW0")
        after, took = ch.link_counters(), ch.job_durations()
        assert after["jobs"] - before["jobs"] == 2
        assert after["jobs_failed"] - before["jobs_failed"] == 1
        assert after["naks"] == before["naks"] and after["link_resets"] == before["link_resets"]
        counts = [n - m for (_, n), (_, m) in zip(took["buckets"], took_before["buckets"])]
        assert sum(counts) == 2 and len(counts) == 12
        assert took["buckets"][0][0] == 0.005 and took["buckets"][-1][0] == float("inf")
        assert took["total_seconds"] > took_before["total_seconds"]


def test_a_device_server_by_its_url(sim_tcp):
    with open_channel(sim_tcp) as ch:
        assert ch.read("DB10.DW0") == [4660]
        ch.write("DB10.DW1", [0xFFFF, 0x1010])
        assert ch.read("DB10.DW1", count=2) == [0xFFFF, 0x1010]
    for bad in ("tcp://127.0.0.1:0", "tcp://127.0.0.1", "rfc2217://256.0.0.1:2217"):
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
    # The README shows the example the packages install, as it is.
    example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "python", "example.py")
    assert m.group(1) == open(example, encoding="utf-8").read()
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


@pytest.mark.parametrize("operand,value", [
    ("DB10.DW6", 70000), ("DB10.DW6", -40000), ("MB8", 0x1FF), ("MB8", -129), ("MW2", True), ("MW2", 1.7),
    ("MW2", "abc"), ("MW2", None), ("T5", 0x20A0), ("T5", 0x4000), ("Z3", 42), ("Z3", 0x1000),
])
def test_values_that_do_not_fit_are_refused(sim, operand, value):
    with open_channel(sim) as ch:
        before = ch.read(operand)
        with pytest.raises(ValueError, match=r"takes .*\d"):
            ch.write(operand, value)
        with pytest.raises(ValueError, match="takes"):
            ch.write(operand, [0, value])  # refused whole, before anything is sent
        assert ch.read(operand) == before


def test_values_in_range_are_written(sim):
    with open_channel(sim) as ch:
        for operand, value, raw in [("DB10.DW6", -1, 0xFFFF), ("DB10.DW6", 65535, 0xFFFF), ("MB8", -128, 0x80),
                                    ("MB8", 255, 255), ("T5", 0x3999, 0x3999), ("Z3", 0x999, 0x999)]:
            ch.write(operand, value)
            assert ch.read(operand) == [raw], operand


def test_poll_gives_none_for_an_item_never_read(sim):
    with open_channel(sim) as ch:
        last = list(ch.poll(["EB0", "DB20.DW0", "E0.1"], cycles=1, wait=0.5))[-1]
        assert last.values == {"EB0": 0x5A, "DB20.DW0": None, "E0.1": 1}
        assert last.errors["DB20.DW0"] == 2510


def test_errors_say_what_failed(sim, tmp_path):
    with pytest.raises(sondrik.PortError) as e:
        sondrik.Channel(1, device="/dev/sondrik-none")
    assert isinstance(e.value, OSError) and isinstance(e.value, sondrik.Error)
    assert e.value.errno == errno.ENOENT and e.value.code == 1001 and e.value.filename == "/dev/sondrik-none"
    assert str(e.value) == "cannot open the serial port: open /dev/sondrik-none: No such file or directory"
    sondrik.Channel(1, device="/dev/null", open=False).close()  # the failed one holds no channel
    with open_channel(sim) as ch:
        with pytest.raises(sondrik.PortError) as e:
            sondrik.Channel(1, device=sim)  # the first channel has the device
        assert e.value.errno == errno.EBUSY
        with pytest.raises(sondrik.PlcError) as e:
            ch.read("DB20.DW0")
        assert e.value.plc_error == 10 and e.value.code == 12510
    with pytest.raises(sondrik.LinkError):  # nobody answers on the other side of a bare pty
        master, slave = os.openpty()
        try:
            with sondrik.Channel(2, device=os.ttyname(slave), timeout=50, reset=10, attempts=1) as quiet:
                quiet.read("MB0")
        finally:
            os.close(master)
            os.close(slave)


def test_channels_belong_to_one_object(sim):
    a = sondrik.Channel(device=sim, open=False)
    b = sondrik.Channel(device=sim, open=False)
    assert a.number != b.number
    with pytest.raises(sondrik.Error, match=f"channel {a.number} belongs to"):
        sondrik.Channel(a.number, device=sim, open=False)
    a.open()
    assert repr(a) == f"<sondrik.Channel {a.number} {sim} 9600 8E1 open>"
    number = b.number
    del b  # dropping one never closes another's port
    assert a.is_open and a.read("EB0") == [0x5A]
    c = sondrik.Channel(number, device="/dev/null", open=False)  # the number is free again
    a.close()
    d = sondrik.Channel(a.number, device=sim)  # a closed object gives its number up ...
    with pytest.raises(sondrik.Error, match="belongs to"):
        a.open()  # ... and cannot take it back while another has it
    del a
    assert d.read("EB0") == [0x5A]  # the dropped object did not close d's port
    d.close()
    c.close()


@pytest.mark.parametrize("kw,message", [
    (dict(parity="evn"), "parity must be one of 'none', 'odd', 'even', 'mark', 'space', not 'evn'"),
    (dict(flow="rts"), "flow must be one of 'none', 'hardware', 'xonxoff'"),
    (dict(stop_bits=3), "stop_bits must be one of 1, 1.5, 2"),
    (dict(baud=50), "baud must be an int 110..921600"),
    (dict(number=256), "channel must be an int 0..255"),
])
def test_bad_choices_list_the_choices(kw, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        sondrik.Channel(device="/dev/null", open=False, **kw)


def test_bcd_helpers_with_honest_names():
    assert sondrik.to_bcd(1234) == 0x1234 and sondrik.from_bcd(0x1234) == 1234
    assert sondrik.bcd_to_decimal(1234) == 0x1234 and sondrik.decimal_to_bcd(0x1234) == 1234  # the C names
    for bad in (lambda: sondrik.to_bcd(-1), lambda: sondrik.from_bcd(0x12A4), lambda: sondrik.to_bcd(1.5)):
        with pytest.raises(ValueError):
            bad()


def test_versions_and_typing():
    assert sondrik.__version__ == sondrik.library_version()
    assert os.path.exists(os.path.join(os.path.dirname(sondrik.__file__), "py.typed"))


def test_bits_read_and_written(sim):
    with open_channel(sim) as ch:
        assert ch.read("E0.1") == [1] and ch.read("e 0 . 0") == [0]  # EB0 = 0x5A
        ch.write("MB7", 0x81)
        ch.write("M7.3", True)
        ch.write("M7.7", 0)
        assert ch.read("MB7") == [0x09] and ch.read("M7.3") == [1]
        ch.write("DB10.DW3", 1)
        ch.write("DB10.DW3.15", 1)
        assert ch.read("DB10.DW3") == [0x8001] and ch.read("DB10.DW3.15") == [1]
        ch.write("DB10.DW3.0", False)
        assert ch.read("DB10.DW3") == [0x8000]
        ch.write("A4.7", 1)
        assert ch.read("AB4") == [0x80]
        for operand, value, message in [("M7.3", 2, "takes 0 or 1"), ("M7.3", 1.0, "takes 0 or 1"),
                                        ("M7.8", 1, "is 0..7"), ("DB10.DW3.16", 1, "is 0..15")]:
            with pytest.raises(ValueError, match=message):
                ch.write(operand, value)
        with pytest.raises(ValueError, match="alone"):
            ch.read("M7.3", count=2)


def test_values_with_their_data_format(sim):
    with open_channel(sim) as ch:
        ch.write("DB10.DD4:KG", 12.5)
        assert ch.read("DB10.DW4", count=2) == [0x0464, 0x0000]
        assert ch.read("DB10.DD4:KG") == 12.5 and isinstance(ch.read("DB10.DD4:KG"), float)
        ch.write("DB10.DD4:KG", "KG -0.1500000+04")
        assert ch.read("DB10.DD4:KG") == -1500.0
        ch.write("DB10.DD6", -70000)
        assert ch.read("DB10.DD6") == -70000 and ch.read("DB10.DD6:DW32") == 2 ** 32 - 70000
        ch.write("DB10.DW0:KC6", "Tänk")
        assert ch.read("DB10.DW0:KC6") == "Tänk  "
        assert ch.read("DB10.DW0", count=3) == [0x54E4, 0x6E6B, 0x2020]
        ch.write("MW10:KF", -2)
        assert ch.read("MW10") == [65534] and ch.read("MW10:KF") == -2
        ch.write("DB10.DW8:KY", "12,255")
        assert ch.read("DB10.DW8:KY") == "12,255" and ch.read("DB10.DW8:KH") == 0x0CFF
        assert ch.read("T5:KT") == 123.0 and ch.read("Z3:KZ") == 42
        assert ch.read("DB10.DD4:KG", count=2) == [-1500.0, float(ch.read("DB10.DD6:KG"))]
        assert ch.read("E0.1")[0] is True
        for operand, value, message in [
                ("DB10.DD4:KG", 1e39, r"DB10.DD4:KG takes 0 or \+-1.469368e-39..\+-1.701412e\+38"),
                ("DB10.DD4:KG", float("nan"), "takes 0 or"), ("MW10:KF", 32768, "takes -32768..32767"),
                ("MW10:KF", 1.5, "takes -32768..32767"), ("DB10.DW0:KC2", "abc", "at most 2 characters"),
                ("DB10.DW0:KC2", "€", "ISO 8859-1"), ("DB10.DD6:DW32", -1, "0..4294967295"),
                ("DB10.DW0:KC2", 7, "a str")]:
            with pytest.raises(ValueError, match=message):
                ch.write(operand, value)
        for operand in ["DB10.DD4:KF", "MB4:KG", "DB10.DW0:XX", "T5:KG", "M7.3:KF"]:
            with pytest.raises(ValueError, match="bad operand"):
                ch.read(operand)
        assert ch.read("DB10.DD4:KG") == -1500.0  # nothing written by a refusal


def test_poll_gives_typed_snapshots(sim):
    with open_channel(sim) as ch:
        ch.write("DB10.DD4:KG", 0.5)
        ch.write("DB10.DW0:KC2", "AB")
        snap = next(ch.poll(["DB10.DD4:KG", "DB10.DW0:KC2", "E0.1", "DB10.DW1", "DB10.DD4"], cycles=1))
        assert snap.values == {"DB10.DD4:KG": 0.5, "DB10.DW0:KC2": "AB", "E0.1": True, "DB10.DW1": 2,
                               "DB10.DD4": 0x00400000}


def test_operands_by_their_symbols(sim, tmp_path):
    table = tmp_path / "plant.csv"
    table.write_text("operand,symbol,comment,format\nDB10.DD4,Tank_level,in m,KG\nE 0.1,Start,button,\n"
                     "DB10.DW0,Code,,KC2\n")
    with open_channel(sim, symbols=str(table)) as ch:
        ch.write("Tank_level", 7.25)
        assert ch.read("Tank_level") == 7.25 and ch.read("DB10.DD4:KG") == 7.25
        assert ch.read("Start") == [True] and ch.read("MB7") == [ch.read("MB7")[0]]
        snap = next(ch.poll(["Tank_level", "Start", "Code"], cycles=1))
        assert snap.values["Tank_level"] == 7.25 and snap.values["Start"] is True
        with pytest.raises(ValueError, match=re.escape(f"{table}: no symbol 'Pump'")):
            ch.read("Pump")
    table.write_text("MW 10\tLevel\nXY 1\tBad\n")
    with open_channel(sim, symbols=str(table)) as ch:
        with pytest.raises(ValueError, match=re.escape(f"{table}:2: 'XY 1' is no operand")):
            ch.read("Level")


def test_poll_marks_a_refused_item_without_waiting_for_it(sim):
    # DB20 is missing: each snapshot comes when its cycle is done, DB20 marked by its
    # error; it used to wait `wait` seconds a snapshot for a read that never came.
    import time
    with open_channel(sim) as ch:
        start = time.monotonic()
        snaps = list(ch.poll(["DB10.DW0", "DB20.DW0"], cycles=3, wait=5.0))
        took = time.monotonic() - start
        assert [s.cycle for s in snaps] == [1, 2, 3]
        for s in snaps:
            assert s.values == {"DB10.DW0": 4660, "DB20.DW0": None}
            assert s.errors == {"DB10.DW0": 0, "DB20.DW0": 2510}
        assert took < 5.0


def test_poll_period_spaces_the_snapshots(sim):
    import time
    with open_channel(sim) as ch:
        with pytest.raises(ValueError):
            next(ch.poll(["EB0"], period=-1))
        stamps = []
        for s in ch.poll(["EB0"], cycles=3, period=0.4):
            stamps.append(time.monotonic())
            assert s.values == {"EB0": 0x5A}
        assert stamps[2] - stamps[0] >= 0.75
