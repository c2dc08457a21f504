#!/usr/bin/env python3
"""Writes the About dialog's pictures: about.ico (32 x 32, 16 colours: a serial plug on a
blue disc) and hand.cur (32 x 32 monochrome pointing hand, hot spot at the top-left
corner). Run it again only to change the pictures; the files are kept in the tree."""
import struct

SIZE = 32

# The standard 16-colour palette, as (blue, green, red, 0).
PALETTE = [(0, 0, 0), (0, 0, 128), (0, 128, 0), (0, 128, 128), (128, 0, 0), (128, 0, 128),
           (128, 128, 0), (192, 192, 192), (128, 128, 128), (0, 0, 255), (0, 255, 0),
           (0, 255, 255), (255, 0, 0), (255, 0, 255), (255, 255, 0), (255, 255, 255)]
BLUE, WHITE, BLACK, GREY = 12, 15, 0, 8  # indices (palette is blue, green, red)


def icon_pixels():
    """Rows top to bottom of palette indices, None for transparent."""
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            dx, dy = x - 15.5, y - 15.5
            if dx * dx + dy * dy > 15.5 * 15.5:
                row.append(None)
            elif 8 <= x <= 23 and 11 <= y <= 20:
                # a D-sub plug: dark shell with white pins
                pin = y in (14, 17) and x % 3 == 1 and 10 <= x <= 21
                row.append(WHITE if pin else GREY if x in (8, 23) or y in (11, 20) else BLACK)
            else:
                row.append(BLUE)
        rows.append(row)
    return rows


HAND = [
    "  XX            ",
    " X..X           ",
    " X..X           ",
    " X..X           ",
    " X..XXX         ",
    " X..X..XXX      ",
    " X..X..X..XX    ",
    " X..X..X..X.X   ",
    "XX..........X   ",
    "X.X.........X   ",
    "X...........X   ",
    " X..........X   ",
    " X.........X    ",
    "  X........X    ",
    "  X.......X     ",
    "   XXXXXXXX     ",
]


def cursor_rows():
    """Rows top to bottom: 'X' black, '.' white, ' ' transparent; the hand scaled to 32 x 32
    would be too large, so it sits at the top-left at its own size."""
    rows = [" " * SIZE for _ in range(SIZE)]
    for y, line in enumerate(HAND):
        rows[y] = line.ljust(SIZE)
    return rows


def pack_bits(bits):
    out = bytearray()
    for i in range(0, len(bits), 8):
        byte = 0
        for b in bits[i:i + 8]:
            byte = (byte << 1) | b
        out.append(byte)
    return bytes(out)


def write_icon(path):
    rows = icon_pixels()
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", *c, 0) for c in PALETTE)
    xor = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # bottom-up
        for x in range(0, SIZE, 2):
            a, b = row[x] or 0, row[x + 1] or 0
            xor.append((a << 4) | b)
        mask += pack_bits([1 if p is None else 0 for p in row])
    image = header + palette + bytes(xor) + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 22)
    with open(path, "wb") as f:
        f.write(directory + image)


def write_cursor(path):
    rows = cursor_rows()
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 1, 0, 0, 0, 0, 2, 0)
    palette = struct.pack("<BBBB", 0, 0, 0, 0) + struct.pack("<BBBB", 255, 255, 255, 0)
    xor = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        xor += pack_bits([1 if c == "." else 0 for c in row])
        mask += pack_bits([1 if c == " " else 0 for c in row])
    image = header + palette + bytes(xor) + bytes(mask)
    # hot spot (0, 0)
    directory = struct.pack("<HHH", 0, 2, 1) + struct.pack("<BBBBHHII", SIZE, SIZE, 2, 0, 0, 0, len(image), 22)
    with open(path, "wb") as f:
        f.write(directory + image)


if __name__ == "__main__":
    write_icon("about.ico")
    write_cursor("hand.cur")
