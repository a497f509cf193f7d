#!/usr/bin/env python3
"""Draws the Corvane icon: a white prompt chevron and cursor on a rounded
accent-coloured square. Writes assets/icon.png (256 px) and assets/icon.ico
(16, 24, 32 and 48 px as bitmaps, 256 px as PNG). Standard library only."""

import struct
import zlib
from pathlib import Path

ACCENT = (0x1F, 0x6F, 0xEB)
WHITE = (0xFF, 0xFF, 0xFF)
SAMPLES = 4  # per axis, for anti-aliasing


def _inside_rounded(x, y, radius):
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def _near_segment(x, y, a, b, width):
    (ax, ay), (bx, by) = a, b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= (width / 2) ** 2


def _glyph(x, y):
    chevron = (_near_segment(x, y, (0.26, 0.30), (0.50, 0.50), 0.11)
               or _near_segment(x, y, (0.50, 0.50), (0.26, 0.70), 0.11))
    cursor = 0.55 <= x <= 0.78 and 0.64 <= y <= 0.74
    return chevron or cursor


def render(size):
    """RGBA rows, top row first."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            cover = mark = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    if _inside_rounded(x, y, 0.2):
                        cover += 1
                        mark += _glyph(x, y)
            n = SAMPLES * SAMPLES
            if cover == 0:
                row += bytes(4)
                continue
            share = mark / cover
            rgb = [round(ACCENT[i] * (1 - share) + WHITE[i] * share) for i in range(3)]
            row += bytes(rgb + [round(255 * cover / n)])
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + r for r in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def bmp_entry(size, rows):
    """A 32-bit DIB as an icon image: bottom-up BGRA plus an all-clear AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for r in reversed(rows):
        for i in range(0, len(r), 4):
            red, green, blue, alpha = r[i:i + 4]
            pixels += bytes((blue, green, red, alpha))
    mask_stride = ((size + 31) // 32) * 4
    return header + bytes(pixels) + bytes(mask_stride * size)


def ico(images):
    directory = b""
    data = b""
    offset = 6 + 16 * len(images)
    for size, blob in images:
        dim = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return struct.pack("<HHH", 0, 1, len(images)) + directory + data


def main():
    out = Path(__file__).resolve().parent / "assets"
    out.mkdir(exist_ok=True)
    big = render(256)
    (out / "icon.png").write_bytes(png(256, big))
    images = [(s, bmp_entry(s, render(s))) for s in (16, 24, 32, 48)]
    images.append((256, png(256, big)))
    (out / "icon.ico").write_bytes(ico(images))


if __name__ == "__main__":
    main()
