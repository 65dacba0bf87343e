#!/usr/bin/env python3
"""Draws the dialog library's small icons as PNG files (run by hand; the
PNGs are committed): 107 the chooser's 16 x 16 certificate, 114-118 the
viewer's 22 x 15 field categories."""
import struct
import zlib
from pathlib import Path


def png(width, height, pixel):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


WHITE = (255, 255, 255)


def card(colour, mark):
    """A white field with a coloured card; mark(x, y) darkens pixels on it."""
    def pixel(x, y):
        if 3 <= x <= 18 and 2 <= y <= 12:
            if x in (3, 18) or y in (2, 12):
                return tuple(c // 2 for c in colour)
            return (20, 20, 20) if mark(x, y) else colour
        return WHITE
    return pixel


here = Path(__file__).parent / "bitmaps"
here.mkdir(exist_ok=True)
icons = {
    114: card((120, 170, 230), lambda x, y: y in (5, 7, 9) and 6 <= x <= 15),          # base field: lines
    115: card((130, 200, 130), lambda x, y: x in (9, 10, 11) and 5 <= y <= 9 or y == 7 and 7 <= x <= 13),  # plus
    116: card((230, 120, 110), lambda x, y: x == 10 and (4 <= y <= 8 or y == 10)),    # critical: exclamation
    117: card((230, 200, 100), lambda x, y: (x - 10) ** 2 + (y - 7) ** 2 <= 6),        # property: dot
    118: card((180, 140, 210), lambda x, y: x == y + 3 and 5 <= y <= 9),              # private: slash
}
for ident, pixel in icons.items():
    (here / f"{ident}.png").write_bytes(png(22, 15, pixel))


def certificate(x, y):
    if 1 <= x <= 14 and 2 <= y <= 13:
        if x in (1, 14) or y in (2, 13):
            return (60, 90, 150)
        if y in (5, 7) and 3 <= x <= 12:
            return (60, 90, 150)
        if (x - 10) ** 2 + (y - 10) ** 2 <= 3:
            return (200, 60, 60)
        return (250, 250, 235)
    return WHITE


(here / "107.png").write_bytes(png(16, 16, certificate))
