#!/usr/bin/env python3
"""Draws the agent's tray picture: a 240 x 240 RGBA PNG, a blue rounded square with a white
signature stroke and a pen nib. Run it to regenerate morvik-tray.png (standard library only)."""
import math
import struct
import sys
import zlib

SIZE = 240
SAMPLES = 4  # supersampling per axis for smooth edges


def rounded_square(x, y):
    r, lo, hi = 44.0, 8.0, SIZE - 8.0
    cx, cy = min(max(x, lo + r), hi - r), min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and lo <= x <= hi and lo <= y <= hi


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


# The "M" as a signature stroke, and the nib above it.
STROKE = [(52, 172), (78, 70), (120, 150), (162, 70), (188, 172)]
NIB = [(120, 40), (140, 78), (120, 104), (100, 78)]


def in_polygon(x, y, points):
    inside = False
    for i, (ax, ay) in enumerate(points):
        bx, by = points[(i + 1) % len(points)]
        if (ay > y) != (by > y) and x < (bx - ax) * (y - ay) / (by - ay) + ax:
            inside = not inside
    return inside


def colour(x, y):
    if not rounded_square(x, y):
        return (0, 0, 0, 0)
    if any(segment_distance(x, y, *STROKE[i], *STROKE[i + 1]) <= 11 for i in range(len(STROKE) - 1)):
        return (255, 255, 255, 255)
    if y >= 186 and y <= 198 and 52 <= x <= 188:
        return (255, 209, 102, 255)  # the signature line
    if in_polygon(x, y, NIB) and math.hypot(x - 120, y - 78) > 6:
        return (255, 209, 102, 255)
    shade = y / SIZE
    return (int(31 + 20 * shade), int(94 - 30 * shade), int(184 - 40 * shade), 255)


def pixel(x, y):
    acc = [0, 0, 0, 0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            r, g, b, a = colour(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES)
            acc[0] += r * a
            acc[1] += g * a
            acc[2] += b * a
            acc[3] += a
    if acc[3] == 0:
        return bytes(4)
    return bytes((acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3], acc[3] // (SAMPLES * SAMPLES)))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def main(path):
    rows = b"".join(b"\0" + b"".join(pixel(x, y) for x in range(SIZE)) for y in range(SIZE))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
    with open(path, "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "morvik-tray.png")
