"""Loading libsondrik and declaring the C functions the binding uses."""
import ctypes
import ctypes.util
import os
import sys

_NAMES = {"win32": ["sondrik.dll", "libsondrik.dll"], "darwin": ["libsondrik.1.dylib", "libsondrik.dylib"]}.get(
    sys.platform, ["libsondrik.so.1", "libsondrik.so"])

# The calling convention of the library's exports (stdcall on 32-bit Windows).
FUNCTYPE = getattr(ctypes, "WINFUNCTYPE", ctypes.CFUNCTYPE)
_Loader = getattr(ctypes, "WinDLL", ctypes.CDLL)

TRACE_PROC = FUNCTYPE(None, ctypes.c_short, ctypes.c_int, ctypes.POINTER(ctypes.c_ubyte), ctypes.c_int,
                      ctypes.c_void_p)


class CommParam(ctypes.Structure):
    """RK512CommParam of the header (packed, 20 bytes)."""
    _pack_ = 1
    _fields_ = [("TimeOut", ctypes.c_int32), ("TimeScan", ctypes.c_int32), ("TimeReset", ctypes.c_int32),
                ("AttemptsCom", ctypes.c_int16), ("BlockCheck", ctypes.c_uint8), ("Reserved1", ctypes.c_uint8),
                ("ActivePage", ctypes.c_int16), ("PeripheryIO", ctypes.c_uint8), ("Reserved2", ctypes.c_uint8)]


assert ctypes.sizeof(CommParam) == 20


class LinkCounters(ctypes.Structure):
    """RK512LinkCounters of the header (packed, 32 bytes)."""
    _pack_ = 1
    _fields_ = [("Jobs", ctypes.c_uint32), ("JobsFailed", ctypes.c_uint32), ("Attempts", ctypes.c_uint32),
                ("Naks", ctypes.c_uint32), ("Timeouts", ctypes.c_uint32), ("LinkResets", ctypes.c_uint32),
                ("Reserved", ctypes.c_uint32 * 2)]


class JobDurations(ctypes.Structure):
    """RK512JobDurations of the header (packed, 64 bytes)."""
    _pack_ = 1
    _fields_ = [("Count", ctypes.c_uint32 * 12), ("TotalMicroseconds", ctypes.c_uint64),
                ("Reserved", ctypes.c_uint32 * 2)]


# The upper bounds (ms) of JobDurations.Count[0..10]; Count[11] is longer.
JOB_DURATION_BOUNDS_MS = (5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000)

assert ctypes.sizeof(LinkCounters) == 32
assert ctypes.sizeof(JobDurations) == 64


def _candidates():
    """SONDRIK_LIBRARY first, then a library beside the package, then the system loader."""
    explicit = os.environ.get("SONDRIK_LIBRARY")
    if explicit:
        yield explicit
        return
    here = os.path.dirname(os.path.abspath(__file__))
    for folder in (here, os.path.dirname(here)):
        for name in _NAMES:
            path = os.path.join(folder, name)
            if os.path.exists(path):
                yield path
    yield from _NAMES
    found = ctypes.util.find_library("sondrik")
    if found:
        yield found


def load():
    errors = []
    for candidate in _candidates():
        try:
            return _declare(_Loader(candidate))
        except OSError as e:
            errors.append(f"{candidate}: {e}")
    raise OSError("libsondrik not found (set SONDRIK_LIBRARY to its path): " + "; ".join(errors))


def _declare(lib):
    c_short, c_int, c_bool, c_double, c_char_p = (ctypes.c_short, ctypes.c_int, ctypes.c_bool, ctypes.c_double,
                                                  ctypes.c_char_p)
    p_short = ctypes.POINTER(c_short)
    p_int = ctypes.POINTER(c_int)
    signatures = {
        "RK512_SetComm": (c_bool, [c_short, c_short, ctypes.c_uint32, ctypes.c_uint8, ctypes.c_uint8,
                                   ctypes.c_uint8, c_short]),
        "RK512_SetCommDevice": (c_bool, [c_short, c_char_p]),
        "RK512_OpenComm": (c_bool, [c_short]),
        "RK512_GetVersion": (c_int, []),
        "RK512_GetPortErrorText": (c_int, [c_short, ctypes.c_char_p, c_int]),
        "RK512_CloseComm": (c_bool, [c_short]),
        "RK512_IsOpen": (c_bool, [c_short]),
        "RK512_SetParam": (c_bool, [c_short, c_int, c_int, c_int, c_short, c_bool, c_bool]),
        "RK512_GetCommParam": (c_bool, [c_short, ctypes.POINTER(CommParam)]),
        "RK512_IsStarted": (c_bool, [c_short]),
        "RK512_GetState": (c_int, [c_short, c_short]),
        "RK512_IsOnLine": (c_bool, [c_short]),
        "RK512_ErrorCode": (c_int, [c_short]),
        "RK512_LastErrorCode": (c_int, [c_short]),
        "RK512_ErrorCount": (c_int, [c_short]),
        "RK512_ElapsedTime": (c_int, [c_short]),
        "RK512_PollCycles": (c_int, [c_short]),
        "RK512_GetLinkCounters": (c_bool, [c_short, ctypes.POINTER(LinkCounters), c_int]),
        "RK512_GetJobDurations": (c_bool, [c_short, ctypes.POINTER(JobDurations), c_int]),
        "RK512_ClearItems": (c_bool, [c_short]),
        "RK512_AddItem": (c_int, [c_short, c_short, c_short, c_short, c_short, c_short]),
        "RK512_StartPolling": (c_bool, [c_short]),
        "RK512_StopPolling": (c_bool, [c_short]),
        "RK512_WaitPageRead": (c_bool, [c_short, ctypes.c_uint32]),
        "RK512_GetValue": (c_int, [c_short, c_short]),
        "RK512_GetErrorValue": (c_int, [c_short, c_short]),
        "RK512_SetReadMode": (c_int, [c_short, c_short, c_short]),
        "RK512_DirectReadData": (c_int, [c_short, c_short, c_short, c_short, p_int]),
        "RK512_DirectWriteData": (c_int, [c_short, c_short, c_short, c_short, c_int]),
        "RK512_DirectMultiReadData": (c_int, [c_short, c_short, c_short, c_short, c_short, p_int, c_int]),
        "RK512_DirectMultiWriteData": (c_int, [c_short, c_short, c_short, c_short, c_short, p_int, c_int]),
        "RK512_TimeToS5Time": (c_int, [c_double]),
        "RK512_S5TimeToTime": (c_double, [c_int]),
        "RK512_CountToS5Count": (c_int, [c_int]),
        "RK512_S5CountToCount": (c_int, [c_int]),
        "RK512_DecimalToBCD": (c_int, [c_int]),
        "RK512_BCDToDecimal": (c_int, [c_int]),
        "RK512_ErrorText": (c_int, [c_int, ctypes.c_char_p, c_int]),
        "RK512_ParseOperand": (c_int, [c_char_p, p_short, p_short, p_short]),
        "RK512_FormatOperand": (c_int, [c_short, c_short, c_short, ctypes.c_char_p, c_int]),
        "RK512_SetTraceProc": (c_bool, [c_short, TRACE_PROC, ctypes.c_void_p]),
        "RK512_ParseFormat": (c_int, [c_char_p, p_int, p_int]),
        "RK512_FormatWords": (c_int, [c_int, c_int]),
        "RK512_FormatKind": (c_int, [c_int]),
        "RK512_FormatText": (c_int, [c_int, c_int, c_int, ctypes.c_char_p, c_int]),
        "RK512_ParseValueOperand": (c_int, [c_char_p, p_short, p_short, p_short, p_int, p_int]),
        "RK512_WordsToText": (c_int, [c_int, c_int, p_int, c_int, c_int, ctypes.c_char_p, c_int]),
        "RK512_TextToWords": (c_int, [c_int, c_int, c_char_p, c_int, p_int, c_int]),
        "RK512_WordsToNumber": (c_int, [c_int, c_int, p_int, c_int, ctypes.POINTER(c_double)]),
        "RK512_NumberToWords": (c_int, [c_int, c_int, c_double, p_int, c_int]),
        "RK512_DirectWriteWords": (c_int, [c_short, c_short, c_short, c_short, c_short, p_int, c_int]),
        "RK512_SetValues": (c_int, [c_short, c_short, c_short, p_int, c_int]),
        "RK512_GetValues": (c_int, [c_short, c_short, c_short, p_int, c_int]),
        "RK512_SymbolOperand": (c_int, [c_char_p, c_char_p, ctypes.c_char_p, c_int]),
    }
    for name, (result, args) in signatures.items():
        f = getattr(lib, name)
        f.restype = result
        f.argtypes = args
    return lib
