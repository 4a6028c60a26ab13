#!/usr/bin/env python3
"""Draws the program's icon, velmo-setup.ico, the mark the page shows as its
favicon: a rounded square with a blue diagonal gradient and a white "V".

The .ico is committed beside this script; run the script again only to change
the drawing (python3 make_icon.py, from this folder). It needs nothing beyond
Python's standard library. Sizes 16 to 48 are stored as 32-bit bitmaps, 256
as PNG, as Windows expects.
"""
import struct
import zlib

# The drawing, in the favicon's 34-unit square.
UNITS = 34.0
CORNER = 8.0
TOP, BOTTOM = (0x3B, 0x9E, 0xFF), (0x1F, 0x6F, 0xEB)
V_LEFT, V_RIGHT, V_TIP = (10.0, 9.5), (24.0, 9.5), (17.0, 25.0)
V_STROKE = 4.2
SAMPLES = 4  # per axis, for anti-aliased edges


def in_rounded_square(x, y):
    cx = min(max(x, CORNER), UNITS - CORNER)
    cy = min(max(y, CORNER), UNITS - CORNER)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER ** 2


def near_segment(x, y, a, b, half_width):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= half_width ** 2


def in_v(x, y):
    if y < V_LEFT[1]:
        return False  # flat tops
    h = V_STROKE / 2
    return near_segment(x, y, V_LEFT, V_TIP, h) or near_segment(x, y, V_RIGHT, V_TIP, h)


def render(size):
    """RGBA rows, top to bottom, straight (not premultiplied) alpha."""
    rows = []
    scale = UNITS / size
    for py in range(size):
        row = bytearray()
        for px in range(size):
            covered = white = 0
            r = g = b = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) * scale
                    y = (py + (sy + 0.5) / SAMPLES) * scale
                    if not in_rounded_square(x, y):
                        continue
                    covered += 1
                    if in_v(x, y):
                        white += 1
                        r += 255
                        g += 255
                        b += 255
                    else:
                        t = (x + y) / (2 * UNITS)
                        r += TOP[0] + (BOTTOM[0] - TOP[0]) * t
                        g += TOP[1] + (BOTTOM[1] - TOP[1]) * t
                        b += TOP[2] + (BOTTOM[2] - TOP[2]) * t
            if covered == 0:
                row += bytes(4)
            else:
                alpha = round(255 * covered / (SAMPLES * SAMPLES))
                row += bytes((round(r / covered), round(g / covered), round(b / covered), alpha))
        rows.append(bytes(row))
    return rows


def bitmap_entry(size, rows):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    return header + bytes(pixels) + bytes(mask_stride * size)


def png_entry(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    sizes = [16, 24, 32, 48, 256]
    images = [(s, png_entry(s, render(s)) if s >= 256 else bitmap_entry(s, render(s))) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open("velmo-setup.ico", "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
