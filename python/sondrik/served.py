"""Serving the PLC's own jobs: data blocks the PLC may SEND into and FETCH from, and the
jobs it ran. Mixed into Channel."""
import ctypes
import importlib
import time
from collections import namedtuple

SERVE_READ = 1
SERVE_WRITE = 2
_ACCESS = {"r": SERVE_READ, "w": SERVE_WRITE, "rw": SERVE_READ | SERVE_WRITE}


class _Record(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("Command", ctypes.c_int16), ("NumDB", ctypes.c_int16), ("Start", ctypes.c_int16),
                ("Count", ctypes.c_int16), ("CoordByte", ctypes.c_uint8), ("CoordBit", ctypes.c_uint8),
                ("Cpu", ctypes.c_uint8), ("Error", ctypes.c_uint8), ("Sequence", ctypes.c_uint32)]


assert ctypes.sizeof(_Record) == 16


SERVED_UNCONFIRMED = 0x80


class ServedJob(namedtuple("ServedJob", "command db start count coord_byte coord_bit cpu error sequence time",
                           defaults=(None,))):
    """One job the PLC ran: command 'A' (it wrote) or 'E' (it read), error 0 when served
    (SERVED_UNCONFIRMED added when the PLC never confirmed the reaction); time: when it was
    taken from the library (seconds since the epoch, as time.time())."""

    @property
    def has_flag(self):
        """True when the job names a coordination flag (byte 0..254, bit 0..7)."""
        return self.coord_byte <= 254 and self.coord_bit <= 7

    @property
    def flag(self):
        """The coordination flag as (byte, bit), None when the job names none."""
        return (self.coord_byte, self.coord_bit) if self.has_flag else None

    @property
    def kind(self):
        """"SEND" (the PLC wrote), "FETCH" (it read), or the command byte of a refused telegram."""
        return {"A": "SEND", "E": "FETCH"}.get(self.command, self.command)

    @property
    def served(self):
        """True when the job was served and the PLC confirmed the reaction (error 0)."""
        return self.error == 0


_declared = None


def _lib():
    global _declared
    lib = importlib.import_module(__package__)._lib
    if _declared is not lib:
        s, i, b, p_int = ctypes.c_short, ctypes.c_int, ctypes.c_bool, ctypes.POINTER(ctypes.c_int)
        for name, restype, args in (
                ("RK512_DefineServedBlock", b, [s, s, s, s]),
                ("RK512_ReadServedBlock", i, [s, s, s, s, p_int, i]),
                ("RK512_WriteServedBlock", i, [s, s, s, s, p_int, i]),
                ("RK512_WaitServedJob", b, [s, ctypes.POINTER(_Record), ctypes.c_uint32]),
                ("RK512_GetCoordFlag", b, [s, s, s]),
                ("RK512_ClearCoordFlag", b, [s, s, s]),
                ("RK512_SetHighPriority", b, [s, b])):
            f = getattr(lib, name)
            f.restype, f.argtypes = restype, args
        _declared = lib
    return lib


_CODES = {1: "data block not served", 2: "range outside the block", 3: "value buffer too small"}


class ServedMixin:
    def serve_block(self, db, words, access="rw"):
        """Serves data block db of words words to the PLC (access 'r', 'w' or 'rw'); 0 words removes it."""
        access = _ACCESS.get(access, access)
        if not _lib().RK512_DefineServedBlock(self.number, db, words, access):
            raise ValueError(f"DB{db} of {words} words, access {access}: refused")

    def read_served(self, db, start=0, count=1):
        values = (ctypes.c_int * count)()
        code = _lib().RK512_ReadServedBlock(self.number, db, start, count, values, ctypes.sizeof(values))
        if code:
            raise ValueError(_CODES.get(code, f"code {code}"))
        return list(values)

    def write_served(self, db, start, values):
        values = list(values)
        array = (ctypes.c_int * len(values))(*values)
        code = _lib().RK512_WriteServedBlock(self.number, db, start, len(values), array, ctypes.sizeof(array))
        if code:
            raise ValueError(_CODES.get(code, f"code {code}"))

    def jobs(self, timeout=1.0, clear_flags=False):
        """Yields the PLC's jobs as they come; ends after timeout seconds without one.

        clear_flags: once the caller has handled a SEND that set a coordination flag (it asks
        for the next job, or leaves the loop), the flag is cleared, so that the PLC's next
        SEND naming it is taken instead of refused with 0x2A."""
        r = _Record()
        while _lib().RK512_WaitServedJob(self.number, ctypes.byref(r), int(timeout * 1000)):
            job = ServedJob(chr(r.Command) if 32 <= r.Command < 127 else r.Command, r.NumDB, r.Start, r.Count,
                            r.CoordByte, r.CoordBit, r.Cpu, r.Error, r.Sequence, time.time())
            try:
                yield job
            finally:
                if clear_flags and job.command == "A" and job.error & ~SERVED_UNCONFIRMED == 0 and job.has_flag:
                    self.clear_coord_flag(job.coord_byte, job.coord_bit)

    def coord_flag(self, byte, bit):
        return bool(_lib().RK512_GetCoordFlag(self.number, byte, bit))

    def clear_coord_flag(self, byte, bit):
        return bool(_lib().RK512_ClearCoordFlag(self.number, byte, bit))

    def set_high_priority(self, high=True):
        """The 3964R priority; set it while the port is closed."""
        if not _lib().RK512_SetHighPriority(self.number, bool(high)):
            raise ValueError("refused while the port is open")
