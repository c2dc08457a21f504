"""Sondrik for Python: S5 PLCs over a serial line (3964(R) with RK 512).

    import sondrik
    with sondrik.Channel(0, device="/dev/ttyUSB0", baud=9600, parity="even") as ch:
        print(ch.read("DB10.DW0", count=4))
        ch.write("MB7", 255)

The library is found through SONDRIK_LIBRARY (a path), then beside this package, then
through the system's loader.
"""
import atexit
import ctypes
from collections import namedtuple

from . import _library

__all__ = ["Channel", "Error", "Operand", "Snapshot", "error_text", "parse_operand", "format_operand",
           "time_to_s5time", "s5time_to_time", "count_to_s5count", "s5count_to_count", "decimal_to_bcd",
           "bcd_to_decimal", "SENT", "RECEIVED"]

_lib = _library.load()

RECEIVED = 0
SENT = 1
_PARITIES = {"none": 0, "odd": 1, "even": 2, "mark": 3, "space": 4}
_STOP_BITS = {1: 0, 1.5: 1, 2: 2}
_FLOW = {"none": 0, "hardware": 1, "xonxoff": 2}
_OPERAND_ERRORS = {1: "no text", 2: "no known area name", 3: "number missing, not decimal, or followed by other text",
                   4: "data block or address above 255"}

Operand = namedtuple("Operand", "type db address")

# Channels whose trace is a Python function: the library must not call into an interpreter
# that is going away.
_traced = {}


@atexit.register
def _remove_traces():
    for number in list(_traced):
        _lib.RK512_SetTraceProc(number, _library.TRACE_PROC(), None)
    _traced.clear()


def error_text(code):
    """The library's English sentence for an error code."""
    n = _lib.RK512_ErrorText(code, None, 0)
    buf = ctypes.create_string_buffer(n + 1)
    _lib.RK512_ErrorText(code, buf, n + 1)
    return buf.value.decode()


class Error(Exception):
    """A failure the library reported: .code is its code, .text the sentence for it."""

    def __init__(self, code, text=None):
        self.code = code
        self.text = text if text is not None else error_text(code)
        super().__init__(f"error {code}: {self.text}")


def parse_operand(text):
    """'DB10.DW0', 'MB7', 'T5' ... -> Operand(type, db, address); ValueError when malformed."""
    t, db, a = ctypes.c_short(), ctypes.c_short(), ctypes.c_short()
    r = _lib.RK512_ParseOperand(str(text).encode(), ctypes.byref(t), ctypes.byref(db), ctypes.byref(a))
    if r != 0:
        raise ValueError(f"bad operand {text!r}: {_OPERAND_ERRORS.get(r, r)}")
    return Operand(t.value, db.value, a.value)


def format_operand(type, db=0, address=0):
    """The S5 notation of an operand."""
    buf = ctypes.create_string_buffer(32)
    if _lib.RK512_FormatOperand(type, db, address, buf, len(buf)) < 0:
        raise ValueError(f"no operand of type {type}, block {db}, address {address}")
    return buf.value.decode()


def time_to_s5time(seconds):
    return _lib.RK512_TimeToS5Time(float(seconds))


def s5time_to_time(word):
    return _lib.RK512_S5TimeToTime(int(word))


def count_to_s5count(count):
    return _lib.RK512_CountToS5Count(int(count))


def s5count_to_count(word):
    return _lib.RK512_S5CountToCount(int(word))


def decimal_to_bcd(value):
    return _lib.RK512_DecimalToBCD(int(value))


def bcd_to_decimal(value):
    return _lib.RK512_BCDToDecimal(int(value))


def _operand(op):
    return op if isinstance(op, Operand) else parse_operand(op)


def _step(op):
    """Address step from one value to the next: word areas addressed by byte count 2."""
    return 2 if 6 <= op.type <= 10 else 1


class Snapshot(namedtuple("Snapshot", "cycle values errors online error_code last_error_code error_count cycle_ms")):
    """One polling cycle: values and errors by operand text, and the channel's status."""


from .served import ServedJob, ServedMixin, SERVE_READ, SERVE_WRITE  # noqa: E402


class Channel(ServedMixin):
    """One channel (0..255) on one serial line. Opens on construction unless open=False."""

    def __init__(self, number, device=None, port=1, baud=9600, parity="even", data_bits=8, stop_bits=1,
                 flow="none", timeout=1000, attempts=2, reset=1000, block_check=True, periphery=False, open=True):
        if not 0 <= number <= 255:
            raise ValueError("channel must be 0..255")
        self.number = number
        self._trace = None
        self._trace_proc = None
        self._closable = False
        n = number
        if not _lib.RK512_SetCommDevice(n, device.encode() if device else None):
            raise Error(-1, "device refused (the port is open)")
        if not _lib.RK512_SetComm(n, port, baud, _PARITIES[parity], data_bits, _STOP_BITS[stop_bits], _FLOW[flow]):
            raise Error(-1, f"line settings refused: port {port}, {baud} baud, {parity}, {data_bits} data bits")
        if not _lib.RK512_SetParam(n, timeout, 0, reset, attempts, block_check, periphery):
            raise Error(-1, "protocol parameters refused (the port is open)")
        self._closable = True
        if open:
            self.open()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def open(self):
        if not _lib.RK512_OpenComm(self.number):
            raise Error(-1, "cannot open the serial port")
        self._closable = True

    def close(self):
        """Stops polling, closes the port and removes the trace (also done when the object
        is dropped)."""
        self._closable = False
        _lib.RK512_StopPolling(self.number)
        _lib.RK512_CloseComm(self.number)
        self.trace = None

    # Status
    @property
    def is_open(self):
        return bool(_lib.RK512_IsOpen(self.number))

    @property
    def online(self):
        return bool(_lib.RK512_IsOnLine(self.number))

    @property
    def error_code(self):
        return _lib.RK512_ErrorCode(self.number)

    @property
    def last_error_code(self):
        return _lib.RK512_LastErrorCode(self.number)

    @property
    def error_count(self):
        return _lib.RK512_ErrorCount(self.number)

    # Direct reads and writes
    def read(self, operand, count=1):
        """Reads count values from the operand on: a list of ints. Raises Error on failure."""
        op = _operand(operand)
        if count < 1 or count > 255:
            raise ValueError("count must be 1..255")
        values = (ctypes.c_int * count)()
        if count == 1:
            code = _lib.RK512_DirectReadData(self.number, op.type, op.db, op.address, values)
        else:
            code = _lib.RK512_DirectMultiReadData(self.number, op.type, op.db, op.address, count, values,
                                                  ctypes.sizeof(values))
        if code != 0:
            raise Error(code)
        return list(values)

    def write(self, operand, value):
        """Writes one value, or a list of values from the operand on. Raises Error on failure.

        A list goes out in one telegram; data block words, which the library's multiple
        write does not take, go out one telegram per value."""
        op = _operand(operand)
        values = [value] if isinstance(value, int) else [int(v) for v in value]
        if not values:
            return
        if len(values) == 1 or op.type == 0:
            for i, v in enumerate(values):
                code = _lib.RK512_DirectWriteData(self.number, op.type, op.db, op.address + i * _step(op), v)
                if code != 0:
                    raise Error(code)
            return
        array = (ctypes.c_int * len(values))(*values)
        code = _lib.RK512_DirectMultiWriteData(self.number, op.type, op.db, op.address, len(values), array,
                                               ctypes.sizeof(array))
        if code != 0:
            raise Error(code)

    # Polling
    def poll(self, operands, cycles=None, wait=5.0):
        """Polls the operands cyclically and yields a Snapshot per cycle (cycles=None: until
        the caller stops iterating). The item table is replaced; the port is reopened for it."""
        ops = [(str(o), _operand(o)) for o in operands]
        n = self.number
        _lib.RK512_StopPolling(n)
        was_open = _lib.RK512_IsOpen(n)
        _lib.RK512_CloseComm(n)
        _lib.RK512_ClearItems(n)
        for _, op in ops:
            if _lib.RK512_AddItem(n, 0, op.type, op.db, op.address, 2) < 0:
                raise ValueError(f"operand refused: {format_operand(*op)}")
        self.open()
        if not _lib.RK512_StartPolling(n):
            raise Error(-1, "cannot start polling")
        try:
            cycle = 0
            while cycles is None or cycle < cycles:
                cycle += 1
                _lib.RK512_WaitPageRead(n, int(wait * 1000))
                values = {name: _lib.RK512_GetValue(n, i) for i, (name, _) in enumerate(ops)}
                errors = {name: _lib.RK512_GetErrorValue(n, i) for i, (name, _) in enumerate(ops)}
                yield Snapshot(cycle, values, errors, self.online, self.error_code, self.last_error_code,
                               self.error_count, _lib.RK512_ElapsedTime(n))
        finally:
            _lib.RK512_StopPolling(n)
            if not was_open:
                _lib.RK512_CloseComm(n)

    # Line trace
    @property
    def trace(self):
        return self._trace

    @trace.setter
    def trace(self, function):
        """function(direction, data): direction sondrik.SENT or sondrik.RECEIVED, data bytes.
        Called on the thread doing the I/O, which owns the channel meanwhile: the function may
        read the status (online, error_code, ...) but must not read or write through this
        channel. None removes it; once the assignment returns, the old function has ended."""
        if function is None:
            _lib.RK512_SetTraceProc(self.number, _library.TRACE_PROC(), None)
            self._trace = self._trace_proc = None
            _traced.pop(self.number, None)
            return

        def proc(channel, direction, data, count, user):
            function(direction, ctypes.string_at(data, count))

        c_proc = _library.TRACE_PROC(proc)
        if not _lib.RK512_SetTraceProc(self.number, c_proc, None):
            raise Error(-1, "trace refused")
        self._trace, self._trace_proc = function, c_proc
        _traced[self.number] = c_proc  # kept alive while the library may call it

    def __del__(self):
        # Dropped without close(): closed as a file would be, and its trace must not
        # outlive it.
        try:
            if self._closable:
                self.close()
        except Exception:
            pass
