#!/usr/bin/env python3
"""Draws the token watcher's pictures (run by hand; the files are committed):
1002/1003 the splitter bars, 1005/1006 the toolbar strips (normal and hot,
disabled), 1020 the tree's item images, 1022 the notifier's skin, 1023 the
navigation item, 1026 the message bar's images (24-bit BMP) and 1017.gif,
the detection dialog's animation (GIF89a, eight frames)."""
import math
import struct
from pathlib import Path

MAGENTA = (255, 0, 255)
WHITE = (255, 255, 255)


def bmp(width, height, pixel):
    """A bottom-up 24-bit BMP; pixel(x, y) gives (r, g, b)."""
    stride = (width * 3 + 3) & ~3
    rows = b""
    for y in reversed(range(height)):
        row = b"".join(bytes(pixel(x, y)[::-1]) for x in range(width))
        rows += row + b"\0" * (stride - len(row))
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(header) + len(rows), 0, 0, 14 + len(header)) + header + rows


def gif(width, height, palette, frames, delay):
    """An endless GIF89a animation; frames are lists of rows of palette indexes
    (at most 8 colours). Codes stay 4 bits wide: a clear code every 6 pixels."""
    palette = (palette + [(0, 0, 0)] * 8)[:8]
    out = b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF2, 0, 0)
    out += b"".join(bytes(c) for c in palette)
    out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    for frame in frames:
        out += b"\x21\xf9\x04" + struct.pack("<BHB", 0x04, delay, 0) + b"\0"
        out += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0)
        pixels = [p for row in frame for p in row]
        codes = []
        for i in range(0, len(pixels), 6):
            codes.append(8)  # clear
            codes.extend(pixels[i:i + 6])
        codes.append(9)  # end of information
        bits = 0
        nbits = 0
        data = bytearray()
        for c in codes:
            bits |= c << nbits
            nbits += 4
            while nbits >= 8:
                data.append(bits & 0xFF)
                bits >>= 8
                nbits -= 8
        if nbits:
            data.append(bits & 0xFF)
        out += b"\x03"
        for i in range(0, len(data), 255):
            chunk = data[i:i + 255]
            out += bytes([len(chunk)]) + bytes(chunk)
        out += b"\0"
    return out + b"\x3b"


def strip(count, width, height, draw, background=MAGENTA):
    """count pictures side by side; draw(index, x, y) gives a colour or None."""
    def pixel(x, y):
        c = draw(x // width, x % width, y)
        return background if c is None else c
    return width * count, height, pixel


def scale(colour, f):
    return tuple(min(255, int(c * f)) for c in colour)


def grey(colour):
    v = int(0.3 * colour[0] + 0.59 * colour[1] + 0.11 * colour[2])
    return (v // 2 + 100,) * 3


# Toolbar: refresh, register, unregister, change PIN, export, update (24 x 23).
def toolbar_picture(i, x, y):
    cx, cy = x - 12, y - 11
    r = math.hypot(cx, cy)
    if i == 0:  # refresh: a ring with a gap and an arrow head
        if 6 <= r <= 9 and not (cx > 0 and -3 < cy < 1):
            return (40, 130, 60)
        if 7 <= x - 12 <= 11 and 0 <= y - 11 <= 11 - x + 12 - 6:
            return (40, 130, 60)
        return None
    if i in (1, 2, 4, 5):  # a certificate card with a mark
        if 3 <= x <= 20 and 4 <= y <= 18:
            if x in (3, 20) or y in (4, 18):
                return (60, 80, 140)
            if y in (8, 11) and 6 <= x <= 14:
                return (120, 140, 180)
            mark = {1: (30, 150, 40), 2: (200, 40, 40), 4: (40, 90, 200), 5: (210, 150, 20)}[i]
            if (x - 16) ** 2 + (y - 14) ** 2 <= 7:
                return mark
            return (245, 245, 235)
        return None
    if i == 3:  # change PIN: a key
        if (x - 8) ** 2 + (y - 11) ** 2 <= 20 and not (x - 8) ** 2 + (y - 11) ** 2 <= 4:
            return (200, 150, 20)
        if 12 <= x <= 21 and 10 <= y <= 12 or x in (17, 20) and 12 <= y <= 15:
            return (200, 150, 20)
        return None
    return None


# Tree items (16 x 16): token, locked token, signature, encryption, about to
# expire, expired, other certificate.
def tree_picture(i, x, y):
    if i in (0, 1):
        if 2 <= x <= 13 and 5 <= y <= 10:
            return (70, 90, 160) if x in (2, 13) or y in (5, 10) else (120, 150, 220)
        if 0 <= x <= 2 and 6 <= y <= 9:
            return (160, 160, 160)
        if i == 1 and 9 <= x <= 15 and 9 <= y <= 15:
            return (200, 30, 30) if y >= 12 or (x in (10, 14) and y >= 9) else None
        return None
    if 2 <= x <= 13 and 2 <= y <= 13:
        if x in (2, 13) or y in (2, 13):
            return (90, 90, 90)
        mark = {2: (40, 140, 50), 3: (40, 90, 200), 4: (230, 160, 20), 5: (200, 30, 30), 6: (150, 150, 150)}[i]
        if (x - 10) ** 2 + (y - 10) ** 2 <= 5:
            return mark
        if y in (5, 7) and 4 <= x <= 11:
            return (150, 150, 160)
        return WHITE
    return None


# Message bar (16 x 16): expired, information, about to expire.
def bar_picture(i, x, y):
    r = math.hypot(x - 7.5, y - 7.5)
    colour = [(200, 30, 30), (40, 90, 200), (230, 160, 20)][i]
    if r <= 7:
        if x in (7, 8) and (3 <= y <= 9 or 11 <= y <= 12):
            return WHITE
        return colour
    return None


def notifier_skin(x, y):
    w, h = 220, 90
    if x in (0, w - 1) or y in (0, h - 1):
        return (94, 160, 240)
    if y < 14:
        return scale((94, 160, 240), 1 + y / 40)
    if 14 <= x - 0 <= 60 and 22 <= y <= 70:
        return tree_picture(0, (x - 14) // 3, (y - 22) // 3 + 0) or (235, 243, 252)
    return (235, 243, 252)


def navigation(x, y):
    c = tree_picture(0, x // 2, y // 2)
    return MAGENTA if c is None else c


def spinner_frames(size=24, count=8):
    frames = []
    for f in range(count):
        rows = []
        for y in range(size):
            row = []
            for x in range(size):
                idx = 0
                for k in range(count):
                    a = 2 * math.pi * k / count
                    px, py = size / 2 + 8 * math.cos(a), size / 2 + 8 * math.sin(a)
                    if (x + 0.5 - px) ** 2 + (y + 0.5 - py) ** 2 <= 5:
                        age = (f - k) % count
                        idx = 1 if age == 0 else 2 if age <= 2 else 3
                row.append(idx)
            rows.append(row)
        frames.append(rows)
    return frames


here = Path(__file__).parent / "images"
here.mkdir(exist_ok=True)
files = {
    "1002.bmp": (1, 4, lambda x, y: [(200, 215, 235), (160, 185, 220), (160, 185, 220), (200, 215, 235)][y]),
    "1003.bmp": (4, 1, lambda x, y: [(200, 215, 235), (160, 185, 220), (160, 185, 220), (200, 215, 235)][x]),
    "1005.bmp": strip(6, 24, 23, toolbar_picture),
    "1006.bmp": strip(6, 24, 23, lambda i, x, y: (lambda c: None if c is None else grey(c))(toolbar_picture(i, x, y))),
    "1020.bmp": strip(7, 16, 16, tree_picture, WHITE),
    "1022.bmp": (220, 90, notifier_skin),
    "1023.bmp": (32, 32, navigation),
    "1026.bmp": strip(3, 16, 16, bar_picture),
}
for name, (w, h, pixel) in files.items():
    (here / name).write_bytes(bmp(w, h, pixel))
(here / "1017.gif").write_bytes(
    gif(24, 24, [WHITE, (40, 100, 200), (120, 160, 230), (205, 220, 245)], spinner_frames(), 10))
