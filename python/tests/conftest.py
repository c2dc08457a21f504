import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


@pytest.fixture
def sim():
    """s5sim on a pseudo-terminal with some memory preset; yields the pty's path."""
    s5sim = os.environ.get("SONDRIK_S5SIM", "s5sim")
    p = subprocess.Popen([s5sim, "--pty", "--set", "DB10.DW0=4660", "--set", "DB10.DW1=2", "--set", "T5=0x2123",
                          "--set", "Z3=0x42", "--set", "EB0=0x5A", "--missing-db", "20"],
                         stdout=subprocess.PIPE, text=True)
    try:
        path = p.stdout.readline().strip()
        assert path.startswith("/dev/"), path
        yield path
    finally:
        p.terminate()
        p.wait(timeout=30)


@pytest.fixture
def sim_tcp():
    """s5sim behind its own TCP listener, as a raw serial device server; yields tcp://HOST:PORT."""
    s5sim = os.environ.get("SONDRIK_S5SIM", "s5sim")
    p = subprocess.Popen([s5sim, "--listen", "tcp:0", "--set", "DB10.DW0=4660"], stdout=subprocess.PIPE, text=True)
    try:
        url = p.stdout.readline().strip()
        assert url.startswith("tcp://127.0.0.1:"), url
        yield url
    finally:
        p.terminate()
        p.wait(timeout=30)
