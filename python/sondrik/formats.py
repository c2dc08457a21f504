"""S5 data formats through the library's one table: operands such as 'DB10.DD4:KG',
'DB10.DW0:KC16' or 'MW10:KF', and their values as Python floats, ints, strs and bools."""
import ctypes
import os
import re
from collections import namedtuple

FORMAT_KC, FORMAT_BIT = 5, 11
KIND_INTEGER, KIND_REAL, KIND_TEXT, KIND_BOOL = 1, 2, 3, 4
_TEXT_BARE = 1
_NAME, _RANGE, _EXAMPLE = 0, 1, 2

# An operand with its format: `op` the first word (an Operand), `words` per value.
Typed = namedtuple("Typed", "text op format length words kind")

_MARKED = re.compile(r":|\.\s*D\s*D", re.IGNORECASE)
_OPERAND_ERRORS = {1: "no text", 2: "no known area name", 3: "number missing, not decimal, or followed by other text",
                   4: "data block or address above 255",
                   5: "unknown format, or one the operand cannot hold (bytes and bits take none, timers and "
                      "counters no two-word format)"}


def _text(lib, fmt, length, what):
    buf = ctypes.create_string_buffer(200)
    return buf.value.decode() if lib.RK512_FormatText(fmt, length, what, buf, len(buf)) >= 0 else ""


def parse_typed(lib, operand_type, text):
    """A Typed for 'DB10.DD4', 'DB10.DD4:KG', 'DB10.DW0:KC16', 'MW10:KF'; None for an operand
    without a format (plain words and bytes, bits); ValueError when malformed."""
    text = str(text)
    if not _MARKED.search(text):
        return None
    t, db, a = ctypes.c_short(), ctypes.c_short(), ctypes.c_short()
    f, n = ctypes.c_int(), ctypes.c_int()
    r = lib.RK512_ParseValueOperand(text.encode(), ctypes.byref(t), ctypes.byref(db), ctypes.byref(a),
                                    ctypes.byref(f), ctypes.byref(n))
    if r != 0:
        raise ValueError(f"bad operand {text!r}: {_OPERAND_ERRORS.get(r, r)}")
    if f.value == FORMAT_BIT:
        return None
    return Typed(text, operand_type(t.value, db.value, a.value), f.value, n.value,
                 lib.RK512_FormatWords(f.value, n.value), lib.RK512_FormatKind(f.value))


def to_value(lib, typed, words):
    """The Python value of one value's words: float, int, str or bool."""
    array = (ctypes.c_int * len(words))(*words)
    if typed.kind == KIND_TEXT:
        size = lib.RK512_WordsToText(typed.format, typed.length, array, len(words), _TEXT_BARE, None, 0)
        buf = ctypes.create_string_buffer(max(size, 0) + 1)
        lib.RK512_WordsToText(typed.format, typed.length, array, len(words), _TEXT_BARE, buf, len(buf))
        return buf.value.decode("utf-8")
    number = ctypes.c_double()
    if lib.RK512_WordsToNumber(typed.format, typed.length, array, len(words), ctypes.byref(number)) != 0:
        raise ValueError(f"{typed.text}: no value of its format")
    if typed.kind == KIND_REAL:
        return number.value
    if typed.kind == KIND_BOOL:
        return number.value != 0
    return int(number.value)


def to_words(lib, typed, value):
    """The words of a value: a str in the format's STEP 5 text ('KG +0.1234567+03', '12.5';
    for KC, KY and KM the text itself) or a number (a bool for bits). ValueError naming the
    range when it does not fit; nothing is ever cut or wrapped to fit."""
    array = (ctypes.c_int * typed.words)()
    if isinstance(value, str):
        flags = _TEXT_BARE if typed.kind == KIND_TEXT else 0
        r = lib.RK512_TextToWords(typed.format, typed.length, value.encode("utf-8"), flags, array, typed.words)
    elif isinstance(value, (int, float)) and typed.kind != KIND_TEXT:
        if typed.kind == KIND_INTEGER and isinstance(value, float) and not value.is_integer():
            r = 3
        else:
            r = lib.RK512_NumberToWords(typed.format, typed.length, float(value), array, typed.words)
    else:
        r = 2
    if r != 0:
        what = "a str" if typed.kind == KIND_TEXT else "a number or its text"
        raise ValueError(f"{typed.text} takes {_text(lib, typed.format, typed.length, _RANGE)}"
                         f" ({what}, e.g. {_text(lib, typed.format, typed.length, _EXAMPLE)}), not {value!r}")
    return list(array)


def symbol_operand(lib, file, text):
    """The operand of a symbol in the table `file` ('Tank_level' -> 'DB10.DD4:KG'); an operand
    that is no symbol stays as it is. ValueError naming the file (and line) otherwise."""
    name = str(text).encode("utf-8")
    path = os.fsencode(file)
    n = lib.RK512_SymbolOperand(path, name, None, 0)
    buf = ctypes.create_string_buffer((n if n >= 0 else -1 - n) + 1)
    r = lib.RK512_SymbolOperand(path, name, buf, len(buf))
    out = buf.value.decode("utf-8", errors="replace")
    if r >= 0:
        return out
    t, db, a, f, l = ctypes.c_short(), ctypes.c_short(), ctypes.c_short(), ctypes.c_int(), ctypes.c_int()
    if ": no symbol '" in out and lib.RK512_ParseValueOperand(name, ctypes.byref(t), ctypes.byref(db), ctypes.byref(a),
                                                              ctypes.byref(f), ctypes.byref(l)) == 0:
        return str(text)
    raise ValueError(out)
