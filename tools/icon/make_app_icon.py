#!/usr/bin/env python3
"""Draws the application icon and writes it as a Windows .ico file.

A blue rounded square with a white "Z" (the corners transparent), rendered
with 4x4 supersampling at each size (16 to 256 px), so that small sizes stay
crisp instead of being scaled down from one large image. Sizes up to 128 px
are stored as 32-bit bitmaps, 256 px as PNG, which is what the Windows shell
and Qt's ICO reader both accept.

The tray's icon (features/tray/assets/app_icon.ico) has the default sizes; the
Windows program's icon group (host/win32/zelk.ico, also its rounded icon
zelk-rounded.ico) adds 20 and 40 px, the small and large icons at 125 %:

  make_app_icon.py --sizes 16,20,24,32,40,48,64,128,256 host/win32/zelk.ico

Usage: make_app_icon.py [--sizes N,N,...] OUTPUT.ico
"""
import struct
import sys
import zlib

SIZES = [16, 24, 32, 48, 64, 128, 256]
TOP = (0x60, 0xA5, 0xFA)
BOTTOM = (0x1D, 0x4E, 0xD8)
RADIUS = 0.22
Z_POLYGONS = [
    [(0.27, 0.25), (0.73, 0.25), (0.73, 0.37), (0.27, 0.37)],
    [(0.27, 0.63), (0.73, 0.63), (0.73, 0.75), (0.27, 0.75)],
    [(0.59, 0.37), (0.73, 0.37), (0.41, 0.63), (0.27, 0.63)],
]


def inside_rounded_square(x, y):
    cx = min(max(x, RADIUS), 1 - RADIUS)
    cy = min(max(y, RADIUS), 1 - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def inside_polygon(x, y, polygon):
    result = False
    j = len(polygon) - 1
    for i, (xi, yi) in enumerate(polygon):
        xj, yj = polygon[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            result = not result
        j = i
    return result


def render(size):
    """Rows of (r, g, b, a), top row first, premultiplied nowhere."""
    rows = []
    n = 4
    for py in range(size):
        row = []
        for px in range(size):
            covered = 0
            white = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if inside_rounded_square(x, y):
                        covered += 1
                        if any(inside_polygon(x, y, p) for p in Z_POLYGONS):
                            white += 1
            t = (py + 0.5) / size
            base = [round(TOP[k] * (1 - t) + BOTTOM[k] * t) for k in range(3)]
            if covered == 0:
                row.append((0, 0, 0, 0))
                continue
            share = white / covered
            colour = tuple(round(base[k] * (1 - share) + 255 * share) for k in range(3))
            row.append(colour + (round(255 * covered / (n * n)),))
        rows.append(row)
    return rows


def bitmap_entry(size, rows):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)  # the alpha channel decides; the mask shows everything
    return header + bytes(pixels) + mask


def png_entry(size, rows):
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for pixel in row:
            raw += bytes(pixel)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    args = sys.argv[1:]
    sizes = SIZES
    if len(args) == 3 and args[0] == "--sizes":
        sizes = [int(size) for size in args[1].split(",")]
        args = args[2:]
    if len(args) != 1:
        sys.exit(__doc__)
    images = []
    for size in sizes:
        rows = render(size)
        images.append((size, png_entry(size, rows) if size >= 256 else bitmap_entry(size, rows)))
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    with open(args[0], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
