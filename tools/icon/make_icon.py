#!/usr/bin/env python3
"""Draws the Morvane application icon and writes every size the program and its packages use.

The mark is a rounded square with a diagonal gradient and a white "M" drawn as one thick
polyline with round joins. Every size is drawn from the same shapes (signed distance fields),
so small icons stay crisp instead of being scaled down from the large one.

Usage: tools/icon/make_icon.py [REPO_ROOT]
"""

import math
import struct
import sys
import zlib
from pathlib import Path

# Shapes in unit coordinates (0..1 across the icon).
TILE_INSET = 0.055
TILE_RADIUS = 0.22
MARK_POINTS = [(0.285, 0.700), (0.285, 0.325), (0.500, 0.575), (0.715, 0.325), (0.715, 0.700)]
MARK_HALF_WIDTH = 0.058

GRADIENT_TOP_LEFT = (0x5B, 0x4B, 0xF0)
GRADIENT_BOTTOM_RIGHT = (0x34, 0x22, 0xAA)
MARK_COLOUR = (0xFF, 0xFF, 0xFF)

OUTPUTS = {
    "launcher/icon.png": 256,
    "icons/32x32.png": 32,
    "icons/128x128.png": 128,
    "icons/128x128@2x.png": 256,
}


def rounded_box_distance(x, y, inset, radius):
    """Signed distance to a square inset from the unit square's edges, with rounded corners."""
    half = 0.5 - inset
    qx = abs(x - 0.5) - (half - radius)
    qy = abs(y - 0.5) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def segment_distance(x, y, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


def polyline_distance(x, y, points, half_width):
    """Signed distance to a stroked polyline with round caps and joins."""
    nearest = min(segment_distance(x, y, a, b) for a, b in zip(points, points[1:]))
    return nearest - half_width


def coverage(distance, pixel):
    """Fraction of a pixel covered by a shape, from its signed distance at the pixel centre."""
    return min(max(0.5 - distance / pixel, 0.0), 1.0)


def mix(a, b, t):
    return tuple(p + (q - p) * t for p, q in zip(a, b))


def render(size):
    pixel = 1.0 / size
    rows = []
    for row in range(size):
        y = (row + 0.5) * pixel
        line = bytearray()
        for column in range(size):
            x = (column + 0.5) * pixel
            tile = coverage(rounded_box_distance(x, y, TILE_INSET, TILE_RADIUS), pixel)
            if tile == 0.0:
                line += b"\0\0\0\0"
                continue
            colour = mix(GRADIENT_TOP_LEFT, GRADIENT_BOTTOM_RIGHT, (x + y) / 2)
            mark = coverage(polyline_distance(x, y, MARK_POINTS, MARK_HALF_WIDTH), pixel)
            colour = mix(colour, MARK_COLOUR, mark)
            line += bytes(round(channel) for channel in colour) + bytes([round(tile * 255)])
        rows.append(bytes(line))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\0" + row for row in rows)  # filter type 0 on every row
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def main():
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]
    images = {}
    for relative, size in OUTPUTS.items():
        if size not in images:
            images[size] = png(size, render(size))
        target = root / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(images[size])
        print(f"{relative}: {size}x{size}, {len(images[size])} bytes")


if __name__ == "__main__":
    main()
