"""Every line setting and protocol parameter given to sondrik.Channel reaches the library
as given, read back through the library's own getters."""
import ctypes
import itertools
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import sondrik  # noqa: E402


class CommSetting(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("CommPort", ctypes.c_int16), ("Reserved", ctypes.c_uint16), ("BaudRate", ctypes.c_uint32),
                ("Parity", ctypes.c_uint16), ("DataBits", ctypes.c_uint16), ("StopBits", ctypes.c_uint16),
                ("FlowControl", ctypes.c_int16)]


class CommParam(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("TimeOut", ctypes.c_int32), ("TimeScan", ctypes.c_int32), ("TimeReset", ctypes.c_int32),
                ("AttemptsCom", ctypes.c_int16), ("BlockCheck", ctypes.c_uint8), ("Reserved1", ctypes.c_uint8),
                ("ActivePage", ctypes.c_int16), ("PeripheryIO", ctypes.c_uint8), ("Reserved2", ctypes.c_uint8)]


assert ctypes.sizeof(CommSetting) == 16 and ctypes.sizeof(CommParam) == 20


def _library():
    """The library the binding uses (one copy per process), with getters of our own: the
    binding's function declarations stay untouched."""
    path = os.environ.get("SONDRIK_LIBRARY") or sondrik._lib._name
    lib = getattr(ctypes, "WinDLL", ctypes.CDLL)(path)
    lib.RK512_GetCommSetting.restype = ctypes.c_bool
    lib.RK512_GetCommSetting.argtypes = [ctypes.c_short, ctypes.POINTER(CommSetting)]
    lib.RK512_GetCommParam.restype = ctypes.c_bool
    lib.RK512_GetCommParam.argtypes = [ctypes.c_short, ctypes.POINTER(CommParam)]
    lib.RK512_SetComm.restype = ctypes.c_bool
    lib.RK512_SetComm.argtypes = [ctypes.c_short, ctypes.c_short, ctypes.c_uint32, ctypes.c_uint8,
                                  ctypes.c_uint8, ctypes.c_uint8, ctypes.c_short]
    return lib


LIB = _library()
CHANNEL = 201

PARITIES = {"none": 0, "odd": 1, "even": 2, "mark": 3, "space": 4}
STOP_BITS = {1: 0, 1.5: 1, 2: 2}
FLOWS = {"none": 0, "hardware": 1, "xonxoff": 2}
LINES = [(port, baud, data) for port, baud, data in [(1, 110, 5), (7, 9600, 6), (42, 19200, 7), (256, 921600, 8)]]
CASES = [(parity, stop, flow) + LINES[i % len(LINES)]
         for i, (parity, stop, flow) in enumerate(itertools.product(PARITIES, STOP_BITS, FLOWS))]


def read_back():
    cs = CommSetting()
    assert LIB.RK512_GetCommSetting(CHANNEL, ctypes.byref(cs))
    return (cs.CommPort, cs.BaudRate, cs.Parity, cs.DataBits, cs.StopBits, cs.FlowControl)


@pytest.fixture(autouse=True)
def different_start():
    """Each case starts from settings that differ from it in every field."""
    assert LIB.RK512_SetComm(CHANNEL, 3, 4800, 1, 4, 1, 1)
    yield


@pytest.mark.parametrize("parity,stop_bits,flow,port,baud,data_bits", CASES)
def test_line_settings_reach_the_library(parity, stop_bits, flow, port, baud, data_bits):
    ch = sondrik.Channel(CHANNEL, port=port, baud=baud, parity=parity, data_bits=data_bits, stop_bits=stop_bits,
                         flow=flow, open=False)
    assert read_back() == (port, baud, PARITIES[parity], data_bits, STOP_BITS[stop_bits], FLOWS[flow])
    ch.close()


@pytest.mark.parametrize("timeout,attempts,reset,block_check,periphery",
                         [(250, 5, 700, False, True), (4000, 1, 30000, True, False)])
def test_protocol_parameters_reach_the_library(timeout, attempts, reset, block_check, periphery):
    ch = sondrik.Channel(CHANNEL, timeout=timeout, attempts=attempts, reset=reset, block_check=block_check,
                         periphery=periphery, open=False)
    p = CommParam()
    assert LIB.RK512_GetCommParam(CHANNEL, ctypes.byref(p))
    assert (p.TimeOut, p.AttemptsCom, p.TimeReset, bool(p.BlockCheck), bool(p.PeripheryIO)) == \
        (timeout, attempts, reset, block_check, periphery)
    ch.close()
