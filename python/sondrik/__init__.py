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
import errno
import os
import re
import threading
import time
import weakref
from typing import Dict, Iterable, Iterator, List, Optional, Tuple, Union
from collections import namedtuple

from . import _library
from . import formats as _formats

__all__ = ["Channel", "Error", "PlcError", "LinkError", "PortError", "Operand", "Snapshot", "error_text",
           "parse_operand", "format_operand", "time_to_s5time", "s5time_to_time", "count_to_s5count",
           "s5count_to_count", "to_bcd", "from_bcd", "decimal_to_bcd", "bcd_to_decimal", "library_version",
           "SENT", "RECEIVED", "OPEN_FAILED", "ServedJob", "SERVE_READ", "SERVE_WRITE", "SERVED_UNCONFIRMED",
           "__version__"]

__version__ = "1.4.9"

_lib = _library.load()


def _name_bytes(name):
    """A file or device name as the library takes it: on Windows in the ANSI code page (as
    the Windows "A" functions do), elsewhere as the file system's bytes."""
    return name.encode("mbcs") if os.name == "nt" else os.fsencode(name)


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


def error_text(code: int) -> str:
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
        Exception.__init__(self, f"error {code}: {self.text}")

    @staticmethod
    def from_code(code):
        """The most specific class for a code: PlcError, LinkError or Error."""
        transaction = code % 10000 if code >= 10000 else code
        if 2501 <= transaction <= 2755 or 3501 <= transaction <= 3755:
            return PlcError(code)
        if 2000 < transaction < 4000:
            return LinkError(code)
        return Error(code)


class PlcError(Error):
    """The PLC refused the job: .plc_error is the error number of its reaction telegram."""

    def __init__(self, code, text=None):
        super().__init__(code, text)
        self.plc_error = (code % 10000 if code >= 10000 else code) % 1000 - 500


class LinkError(Error):
    """The 3964(R) link failed: no answer, NAK, a garbled or short telegram."""


OPEN_FAILED = 1001


class PortError(Error, OSError):
    """The serial port did not open. An OSError: .errno (None where the system's text has no
    errno), .strerror the system's text, .filename the device; .text the whole reason
    ("open /dev/ttyUSB9: No such file or directory"), .code 1001."""

    def __init__(self, reason, device=None):
        Error.__init__(self, OPEN_FAILED, reason)
        self.strerror = reason.rsplit(": ", 1)[-1]
        self.errno = _ERRNO_OF_TEXT.get(self.strerror)
        self.filename = device

    def __str__(self):
        return f"cannot open the serial port: {self.text}"


_ERRNO_OF_TEXT = {os.strerror(n): n for n in sorted(errno.errorcode, reverse=True)}


def parse_operand(text: str) -> Operand:
    """'DB10.DW0', 'MB7', 'T5' ... -> Operand(type, db, address); ValueError when malformed."""
    t, db, a = ctypes.c_short(), ctypes.c_short(), ctypes.c_short()
    r = _lib.RK512_ParseOperand(str(text).encode(), ctypes.byref(t), ctypes.byref(db), ctypes.byref(a))
    if r != 0:
        raise ValueError(f"bad operand {text!r}: {_OPERAND_ERRORS.get(r, r)}")
    return Operand(t.value, db.value, a.value)


def format_operand(type: int, db: int = 0, address: int = 0) -> str:
    """The S5 notation of an operand."""
    buf = ctypes.create_string_buffer(32)
    if _lib.RK512_FormatOperand(type, db, address, buf, len(buf)) < 0:
        raise ValueError(f"no operand of type {type}, block {db}, address {address}")
    return buf.value.decode()


def time_to_s5time(seconds: float) -> int:
    return _lib.RK512_TimeToS5Time(float(seconds))


def s5time_to_time(word: int) -> float:
    return _lib.RK512_S5TimeToTime(int(word))


def count_to_s5count(count: int) -> int:
    return _lib.RK512_CountToS5Count(int(count))


def s5count_to_count(word: int) -> int:
    return _lib.RK512_S5CountToCount(int(word))


def to_bcd(number: int) -> int:
    """A number as BCD digits: to_bcd(1234) == 0x1234 (the C API's RK512_BCDToDecimal)."""
    _in_range("number", number, 0, 99999999)
    return _lib.RK512_BCDToDecimal(number)


def from_bcd(bcd: int) -> int:
    """BCD digits as a number: from_bcd(0x1234) == 1234 (the C API's RK512_DecimalToBCD);
    ValueError for a digit A to F."""
    _in_range("bcd", bcd, 0, 0x99999999)
    if any((bcd >> shift) & 0xF > 9 for shift in range(0, 32, 4)):
        raise ValueError(f"0x{bcd:X} is not BCD (a digit A to F)")
    return _lib.RK512_DecimalToBCD(bcd)


def library_version() -> str:
    """The loaded library's version, "1.4.9"."""
    v = _lib.RK512_GetVersion()
    return f"{v // 10000}.{v // 100 % 100}.{v % 100}"


def decimal_to_bcd(value: int) -> int:
    """The C API's RK512_DecimalToBCD as it is named there: 0x1234 gives 1234 (from_bcd)."""
    return _lib.RK512_DecimalToBCD(int(value))


def bcd_to_decimal(value: int) -> int:
    """The C API's RK512_BCDToDecimal as it is named there: 1234 gives 0x1234 (to_bcd)."""
    return _lib.RK512_BCDToDecimal(int(value))


def _operand(op):
    return op if isinstance(op, Operand) else parse_operand(op)


_BIT = re.compile(r"^\s*(?:(?P<db>D\s*B\s*\d+\s*\.\s*D\s*W\s*\d+)|(?P<area>[MEA])\s*(?P<byte>\d+))\s*\.\s*(?P<bit>\d+)\s*$",
                  re.IGNORECASE)


def _bit_operand(text):
    """'M7.3', 'E0.1', 'A4.7', 'DB10.DW3.15' -> (Operand of the byte or word, bit); None for
    an operand that is no bit; ValueError for a bit out of range."""
    if isinstance(text, Operand):
        return None
    m = _BIT.match(str(text))
    if not m:
        return None
    op = parse_operand(m.group("db") or f"{m.group('area')}B{m.group('byte')}")
    bit, bits = int(m.group("bit")), 16 if m.group("db") else 8
    if bit >= bits:
        raise ValueError(f"bad operand {text!r}: a bit of {format_operand(*op)} is 0..{bits - 1}")
    return op, bit


def _is_bcd(value):
    return all((value >> shift) & 0xF <= 9 for shift in (0, 4, 8))


def _check_value(op, value):
    """The value as the int the library sends; ValueError naming the range when it does not
    fit the operand (never cut to fit). Bytes -128..255 and words -32768..65535, negative
    as two's complement; timers an S5 time word, counters an S5 count word (BCD)."""
    name = _name(op)
    if op.type == 4:
        what = "an S5 time word 0x0000..0x3999 with decimal digits (see time_to_s5time)"
        fits = lambda v: 0 <= v <= 0x3FFF and _is_bcd(v)
    elif op.type == 5:
        what = "an S5 count word 0x000..0x999 with decimal digits (see count_to_s5count)"
        fits = lambda v: 0 <= v <= 0x999 and _is_bcd(v)
    elif 1 <= op.type <= 3:
        what = "-128..255"
        fits = lambda v: -128 <= v <= 255
    else:
        what = "-32768..65535"
        fits = lambda v: -32768 <= v <= 65535
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"{name} takes an int in {what}, not {value!r}")
    if not fits(value):
        raise ValueError(f"{name} takes {what}, not {value}")
    return value


def _step(op):
    """Address step from one value to the next: word areas addressed by byte count 2."""
    return 2 if 6 <= op.type <= 10 else 1


def _at(op, i):
    """The operand i values on from op."""
    return op._replace(address=op.address + i * _step(op))


def _name(op):
    """S5 notation, also past address 255 (the tail of a long read or write)."""
    if op.address <= 255:
        return format_operand(*op)
    return format_operand(op.type, op.db, 0)[:-1] + str(op.address)


def _port_error_text(number):
    n = _lib.RK512_GetPortErrorText(number, None, 0)
    if n <= 0:
        return ""
    buf = ctypes.create_string_buffer(n + 1)
    _lib.RK512_GetPortErrorText(number, buf, n + 1)
    return buf.value.decode(errors="replace")


class Snapshot(namedtuple("Snapshot", "cycle values errors online error_code last_error_code error_count cycle_ms")):
    """One polling cycle: values and errors by operand text, and the channel's status."""


# Which Channel object owns which channel number: two live objects never share one.
_owners: Dict[int, Tuple["weakref.ref[Channel]", object]] = {}
_owners_lock = threading.Lock()

from .served import ServedJob, ServedMixin, SERVE_READ, SERVE_WRITE, SERVED_UNCONFIRMED  # noqa: E402


def _choice(what, value, choices):
    if value not in choices:
        raise ValueError(f"{what} must be one of {', '.join(repr(c) for c in choices)}, not {value!r}")
    return choices[value]


def _in_range(what, value, low, high):
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError(f"{what} must be an int {low}..{high}, not {value!r}")
    return value


class Channel(ServedMixin):
    """One channel (0..255) on one serial line. Opens on construction unless open=False.

    Without a number it takes the lowest channel that no other Channel object owns and whose
    port is closed. A channel belongs to one object from its construction until close() or
    until the object is dropped; a second object for the same number is refused with Error.

    `device` is a serial device path, or a serial device server: "tcp://HOST:PORT" (raw) or
    "rfc2217://HOST:PORT" (Telnet COM port control); None: the device of `port`.

    `symbols` is a symbol table (the STEP 5 assignment list, or CSV/TSV of operand, symbol,
    comment, format): read, write and poll then take its symbols beside operands."""

    def __init__(self, number: Optional[int] = None, device: Optional[str] = None, port: int = 1,
                 baud: int = 9600, parity: str = "even", data_bits: int = 8, stop_bits: float = 1,
                 flow: str = "none", timeout: int = 1000, attempts: int = 2, reset: int = 1000,
                 block_check: bool = True, periphery: bool = False, open: bool = True,
                 scan: Optional[int] = None, symbols: Optional[str] = None):
        if number is not None:
            _in_range("channel", number, 0, 255)
        self._settings = dict(device=device, port=_in_range("port", port, 1, 256),
                              baud=_in_range("baud", baud, 110, 921600), parity=_choice("parity", parity, _PARITIES),
                              data_bits=_in_range("data_bits", data_bits, 4, 8),
                              stop_bits=_choice("stop_bits", stop_bits, _STOP_BITS), flow=_choice("flow", flow, _FLOW),
                              timeout=timeout, attempts=attempts, reset=reset, block_check=block_check,
                              periphery=periphery, scan=scan)
        self.number = -1
        self._symbols = symbols
        self._token = object()
        self._device = device
        self._trace = None
        self._trace_proc = None
        self._closable = False
        self.number = self._claim(number)
        try:
            self._apply()
        except BaseException:
            self._release()
            raise
        self._closable = True
        if open:
            try:
                self.open()
            except BaseException:
                self._closable = False  # a failed construction holds no channel
                self._release()
                raise

    def _claim(self, number):
        with _owners_lock:
            def owner(n):
                entry = _owners.get(n)
                o = entry[0]() if entry else None
                return o if o is not None and o is not self else None

            if number is None:
                free = [n for n in range(256) if owner(n) is None and not _lib.RK512_IsOpen(n)]
                if not free:
                    raise Error(-1, "no free channel: all 256 are owned or open")
                number = free[0]
            elif owner(number) is not None:
                raise Error(-1, f"channel {number} belongs to {owner(number)!r}: close it first, or let "
                                f"Channel() pick a free channel")
            _owners[number] = (weakref.ref(self), self._token)
            return number

    def _release(self):
        with _owners_lock:
            if self._owns():
                del _owners[self.number]

    def _owns(self):
        # By token, not by the weak reference: a collector that breaks a cycle clears the
        # reference before __del__ runs.
        entry = _owners.get(self.number)
        return entry is not None and entry[1] is self._token

    def _apply(self):
        """Hands this object's settings to the library's channel."""
        n, c = self.number, self._settings
        device = c["device"]
        if not _lib.RK512_SetCommDevice(n, _name_bytes(device) if device else None):
            raise Error(-1, f"channel {n}: device refused (the port is open)")
        if not _lib.RK512_SetComm(n, c["port"], c["baud"], c["parity"], c["data_bits"], c["stop_bits"], c["flow"]):
            raise Error(-1, f"channel {n}: line settings refused (the port is open)")
        scan = c["scan"]
        if scan is None:  # the library's pause after each polling telegram
            current = _library.CommParam()
            _lib.RK512_GetCommParam(n, ctypes.byref(current))
            scan = current.TimeScan
        if not _lib.RK512_SetParam(n, c["timeout"], scan, c["reset"], c["attempts"], c["block_check"],
                                   c["periphery"]):
            raise Error(-1, f"channel {n}: protocol parameters refused (the port is open)")

    def __repr__(self):
        c = self._settings
        parity = "NOEMS"[c["parity"]]
        stop = {0: "1", 1: "1.5", 2: "2"}[c["stop_bits"]]
        where = c["device"] or f"port {c['port']}"
        state = "open" if self._owns() and self.is_open else "closed"
        return f"<sondrik.Channel {self.number} {where} {c['baud']} {c['data_bits']}{parity}{stop} {state}>"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def open(self) -> None:
        """Opens the port; PortError (an OSError) tells why it did not. After close() the
        channel is claimed again (Error when another object has it meanwhile)."""
        if not self._owns():
            self._claim(self.number)
            try:
                self._apply()
            except BaseException:
                self._release()
                raise
        if not _lib.RK512_OpenComm(self.number):
            if _lib.RK512_IsOpen(self.number):
                raise Error(-1, "the port is open already")
            raise PortError(_port_error_text(self.number) or "the port did not open", self._device)
        self._closable = True

    def close(self) -> None:
        """Stops polling, closes the port and removes the trace (also done when the object
        is dropped)."""
        self._closable = False
        if not self._owns():
            return  # closed before; the number may be another object's now
        _lib.RK512_StopPolling(self.number)
        _lib.RK512_CloseComm(self.number)
        self.trace = None
        self._release()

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

    def link_counters(self) -> Dict[str, int]:
        """What the link did since the channel was created: jobs, jobs_failed, attempts, naks,
        timeouts and link_resets. Each count wraps at 2**32: take differences."""
        k = _library.LinkCounters()
        if not _lib.RK512_GetLinkCounters(self.number, ctypes.byref(k), ctypes.sizeof(k)):
            raise Error(-1, "the channel's link counters cannot be read")
        return {"jobs": k.Jobs, "jobs_failed": k.JobsFailed, "attempts": k.Attempts, "naks": k.Naks,
                "timeouts": k.Timeouts, "link_resets": k.LinkResets}

    def job_durations(self) -> Dict[str, object]:
        """How long the counted jobs took: "buckets", a list of (upper bound in seconds, jobs
        that took at most that and more than the bound before), the last bound float("inf"),
        and "total_seconds", their time together."""
        d = _library.JobDurations()
        if not _lib.RK512_GetJobDurations(self.number, ctypes.byref(d), ctypes.sizeof(d)):
            raise Error(-1, "the channel's job durations cannot be read")
        bounds = [ms / 1000 for ms in _library.JOB_DURATION_BOUNDS_MS] + [float("inf")]
        return {"buckets": list(zip(bounds, list(d.Count))), "total_seconds": d.TotalMicroseconds / 1e6}

    # Direct reads and writes
    def read(self, operand: Union[str, Operand], count: int = 1):
        """Reads count values from the operand on: a list of ints. Raises Error on failure.
        A bit (M7.3, E0.1, A4.7, DB10.DW3.15) reads as [False] or [True].

        An operand with a data format gives its value itself (a list of count values when
        count > 1): 'DB10.DD4:KG' a float, 'DB10.DD4' (DW4 high, DW5 low) an int,
        'DB10.DW0:KC16' a str of 16 characters, 'MW10:KF' a signed int."""
        operand = self._resolve(operand)
        typed = self._typed(operand)
        if typed is not None:
            return self._read_typed(typed, count)
        bit = _bit_operand(operand)
        if bit is not None:
            if count != 1:
                raise ValueError("a bit is read alone: count 1")
            (op, n) = bit
            return [bool((self.read(op)[0] >> n) & 1)]
        op = _operand(operand)
        return self._read_words(op, count)

    def _typed(self, operand):
        if isinstance(operand, Operand):
            return None
        return _formats.parse_typed(_lib, Operand, self._resolve(operand))

    def _resolve(self, operand):
        """A symbol of the channel's table as its operand; anything else as it is."""
        if self._symbols is None or isinstance(operand, Operand):
            return operand
        return _formats.symbol_operand(_lib, self._symbols, operand)

    def _read_typed(self, typed, count):
        if count < 1 or count * typed.words > 255:
            raise ValueError(f"count must be 1..{255 // typed.words} for {typed.text}")
        words = self._read_words(typed.op, count * typed.words)
        w = typed.words
        values = [_formats.to_value(_lib, typed, words[i * w:(i + 1) * w]) for i in range(count)]
        return values[0] if count == 1 else values

    def _read_words(self, op, count):
        if count < 1 or count > 255:
            raise ValueError("count must be 1..255")
        values = (ctypes.c_int * count)()
        if count == 1:
            code = _lib.RK512_DirectReadData(self.number, op.type, op.db, op.address, values)
        else:
            code = _lib.RK512_DirectMultiReadData(self.number, op.type, op.db, op.address, count, values,
                                                  ctypes.sizeof(values))
        if code != 0:
            raise Error.from_code(code)
        return list(values)

    def write(self, operand: Union[str, Operand], value: Union[int, Iterable[int]]) -> None:
        """Writes one value, or a list of values from the operand on. Raises Error on failure.

        A list goes out in one telegram (one SEND, data block words included), so the PLC
        sees all of its values written or none. A bit (M7.3, DB10.DW3.15) takes
        0, 1 or a bool and is a read-modify-write of its byte or word: a change the PLC makes
        to the other bits between the two telegrams is overwritten."""
        operand = self._resolve(operand)
        typed = self._typed(operand)
        if typed is not None:
            self._write_typed(typed, value)
            return
        bit = _bit_operand(operand)
        if bit is not None:
            self._write_bit(operand, *bit, value)
            return
        op = _operand(operand)
        if isinstance(value, (str, bytes)) or not hasattr(value, "__iter__"):
            value = [value]
        values = [_check_value(_at(op, i), v) for i, v in enumerate(value)]
        if not values:
            return
        if len(values) > 32767:
            raise ValueError("at most 32767 values are written at once")
        if len(values) == 1:
            code = _lib.RK512_DirectWriteData(self.number, op.type, op.db, op.address, values[0])
        else:
            array = (ctypes.c_int * len(values))(*values)
            code = _lib.RK512_DirectWriteWords(self.number, op.type, op.db, op.address, len(values), array,
                                               ctypes.sizeof(array))
        if code != 0:
            raise Error.from_code(code)

    def _write_typed(self, typed, value):
        """A value of a data format (or a list of them, from the operand on): all their
        words in one SEND, data block words included, so the PLC never sees half a value."""
        many = isinstance(value, (list, tuple))
        words = [w for v in (value if many else [value]) for w in _formats.to_words(_lib, typed, v)]
        if not words:
            return
        op = typed.op
        if len(words) == 1:
            code = _lib.RK512_DirectWriteData(self.number, op.type, op.db, op.address, words[0])
        else:
            array = (ctypes.c_int * len(words))(*words)
            code = _lib.RK512_DirectWriteWords(self.number, op.type, op.db, op.address, len(words), array,
                                               ctypes.sizeof(array))
        if code != 0:
            raise Error.from_code(code)

    def _write_bit(self, text, op, bit, value):
        """A read-modify-write of the bit's byte or word: what the PLC changes in the other
        bits between the read and the write is overwritten."""
        if value not in (0, 1) or isinstance(value, float):
            raise ValueError(f"{text} takes 0 or 1 (or a bool), not {value!r}")
        whole = self.read(op)[0]
        self.write(op, whole | (1 << bit) if value else whole & ~(1 << bit) & (0xFFFF if op.type == 0 else 0xFF))

    # Polling
    def poll(self, operands: Iterable[Union[str, Operand]], cycles: Optional[int] = None,
             wait: float = 5.0, period: Optional[float] = None) -> Iterator["Snapshot"]:
        """Polls the operands cyclically and yields a Snapshot per cycle (cycles=None: until
        the caller stops iterating). A snapshot comes once every operand has been read afresh,
        or once a whole polling cycle has run after the request (an operand the PLC refused
        then shows its error in .errors rather than being waited for), at the latest after
        `wait` seconds. An operand never read so far has the value None. Bits (M7.3,
        DB10.DW3.15) give False or True (equal to 0 and 1); operands with a data format
        ('DB10.DD4:KG') their value as read() gives it, all its words from one telegram.
        `period` (seconds): snapshots start at most this often (None: one after the other).
        The item table is replaced; the port is reopened for it."""
        if period is not None and (isinstance(period, bool) or not period >= 0):
            raise ValueError("period must be 0 or more seconds")
        ops = []  # (name, first item's operand, bit or None, Typed or None, first item)
        items = 0
        for name in operands:
            o = self._resolve(name)
            typed = self._typed(o)
            bit = None if typed is not None else _bit_operand(o)
            if typed is not None:
                ops.append((str(name), typed.op, None, typed, items))
                items += typed.words
            else:
                ops.append((str(name), bit[0], bit[1], None, items) if bit
                           else (str(name), _operand(o), None, None, items))
                items += 1
        n = self.number
        _lib.RK512_StopPolling(n)
        was_open = _lib.RK512_IsOpen(n)
        _lib.RK512_CloseComm(n)
        _lib.RK512_ClearItems(n)
        for _, op, _, typed, _ in ops:
            for k in range(typed.words if typed is not None else 1):
                if _lib.RK512_AddItem(n, 0, op.type, op.db, op.address + k * _step(op), 2) < 0:
                    raise ValueError(f"operand refused: {format_operand(*op)}")

        def value_of(i, bit, typed):
            if typed is not None:
                # All its words at once: never half of one reading and half of the next.
                words = (ctypes.c_int * typed.words)()
                if _lib.RK512_GetValues(n, i, typed.words, words, ctypes.sizeof(words)) != typed.words:
                    return None
                return _formats.to_value(_lib, typed, list(words))
            v = _lib.RK512_GetValue(n, i)
            return v if bit is None else bool((v >> bit) & 1)

        self.open()
        if not _lib.RK512_StartPolling(n):
            raise Error(-1, "cannot start polling")
        quietly = False
        try:
            cycle = 0
            ever_read = [False] * items
            due = time.monotonic()
            while cycles is None or cycle < cycles:
                cycle += 1
                if period is not None:
                    self._sleep_until(due)
                    due = max(due + float(period), time.monotonic())
                self._wait_page_read(items, wait)
                for i in range(items):
                    ever_read[i] = ever_read[i] or _lib.RK512_GetState(n, i) == 1
                values = {name: value_of(i, bit, typed)
                          if all(ever_read[i:i + (typed.words if typed is not None else 1)]) else None
                          for (name, _, bit, typed, i) in ops}
                errors = {name: _lib.RK512_GetErrorValue(n, i) for (name, _, _, _, i) in ops}
                yield Snapshot(cycle, values, errors, self.online, self.error_code, self.last_error_code,
                               self.error_count, _lib.RK512_ElapsedTime(n))
            quietly = True
        except GeneratorExit:  # the caller stopped iterating: a normal end
            quietly = True
            raise
        finally:
            if quietly:
                # Every item switched off first: each switch waits for a running exchange, so
                # the stop breaks off no telegram and the PLC is left no reply to repeat.
                for i in range(items):
                    _lib.RK512_SetReadMode(n, i, 0)
            _lib.RK512_StopPolling(n)
            if not was_open:
                _lib.RK512_CloseComm(n)

    @staticmethod
    def _sleep_until(due):
        """Sleeps in short steps until time.monotonic() reaches due (Ctrl-C ends it)."""
        while True:
            left = due - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(0.05, left))

    def _wait_page_read(self, count, wait):
        """Requests a read of every item and waits until all are read or a whole polling
        cycle has run since the request (a refused item is not waited for: its error
        shows), at most `wait` seconds, in short steps, so that Ctrl-C (KeyboardInterrupt)
        ends the wait at once."""
        n = self.number
        first = _lib.RK512_PollCycles(n)
        _lib.RK512_WaitPageRead(n, 0)  # requests the reads, does not wait
        end = time.monotonic() + max(0.0, float(wait))
        while True:
            if all(_lib.RK512_GetState(n, i) == 1 for i in range(count)):
                return True
            # The cycle under way at the request may have begun before it: the one after
            # it has run the whole table since.
            if (_lib.RK512_PollCycles(n) - first) & 0x7FFFFFFF >= 2:
                return False
            left = end - time.monotonic()
            if left <= 0:
                return False
            time.sleep(min(0.02, left))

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
