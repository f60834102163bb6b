#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Draws the agent's picture: a blue rounded square with a white signature stroke, a pen nib and
the signature line. Standard library only.

    make_icon.py [OUT.png]            the 240 x 240 tray picture (morvik-tray.png)
    make_icon.py --size N OUT.png     the same picture at N x N pixels (the menu icons)
    make_icon.py --svg OUT.svg        the same picture as SVG (the scalable menu icon)

The shapes are drawn on a 240-unit square, so every size and the SVG show the same picture."""
import argparse
import math
import struct
import zlib

UNITS = 240  # the drawing's own square, whatever the output size

# The rounded square: corner radius and margins.
RADIUS, LO, HI = 44.0, 8.0, UNITS - 8.0
# The "M" as a signature stroke (half width), and the nib above it.
STROKE = [(52, 172), (78, 70), (120, 150), (162, 70), (188, 172)]
STROKE_HALF_WIDTH = 11
NIB = [(120, 40), (140, 78), (120, 104), (100, 78)]
NIB_HOLE = (120, 78, 6)
SIGNATURE_LINE = (52, 186, 188, 198)  # x0, y0, x1, y1
GOLD = (255, 209, 102)
WHITE = (255, 255, 255)


def background(y):
    shade = y / UNITS
    return (int(31 + 20 * shade), int(94 - 30 * shade), int(184 - 40 * shade))


def rounded_square(x, y):
    cx, cy = min(max(x, LO + RADIUS), HI - RADIUS), min(max(y, LO + RADIUS), HI - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS * RADIUS and LO <= x <= HI and LO <= y <= HI


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_polygon(x, y, points):
    inside = False
    for i, (ax, ay) in enumerate(points):
        bx, by = points[(i + 1) % len(points)]
        if (ay > y) != (by > y) and x < (bx - ax) * (y - ay) / (by - ay) + ax:
            inside = not inside
    return inside


def colour(x, y):
    """The colour at a point of the 240-unit square, as RGBA."""
    if not rounded_square(x, y):
        return (0, 0, 0, 0)
    if any(segment_distance(x, y, *STROKE[i], *STROKE[i + 1]) <= STROKE_HALF_WIDTH for i in range(len(STROKE) - 1)):
        return WHITE + (255,)
    x0, y0, x1, y1 = SIGNATURE_LINE
    if y0 <= y <= y1 and x0 <= x <= x1:
        return GOLD + (255,)
    hx, hy, hr = NIB_HOLE
    if in_polygon(x, y, NIB) and math.hypot(x - hx, y - hy) > hr:
        return GOLD + (255,)
    return background(y) + (255,)


def pixel(x, y, size, samples):
    scale = UNITS / size
    acc = [0, 0, 0, 0]
    for sy in range(samples):
        for sx in range(samples):
            r, g, b, a = colour((x + (sx + 0.5) / samples) * scale, (y + (sy + 0.5) / samples) * scale)
            acc[0] += r * a
            acc[1] += g * a
            acc[2] += b * a
            acc[3] += a
    if acc[3] == 0:
        return bytes(4)
    return bytes((acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3], acc[3] // (samples * samples)))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(size):
    # Small icons take more samples a pixel: their strokes are thinner than a pixel's width.
    samples = 4 if size >= 128 else 8
    rows = b"".join(b"\0" + b"".join(pixel(x, y, size, samples) for x in range(size)) for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def svg():
    def hexc(rgb):
        return "#%02x%02x%02x" % rgb

    points = lambda pts: " ".join(f"{x},{y}" for x, y in pts)
    x0, y0, x1, y1 = SIGNATURE_LINE
    hx, hy, hr = NIB_HOLE
    side = HI - LO
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="{UNITS}" height="{UNITS}" viewBox="0 0 {UNITS} {UNITS}">
  <defs>
    <linearGradient id="shade" gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="0" y2="{UNITS}">
      <stop offset="0" stop-color="{hexc(background(0))}"/>
      <stop offset="1" stop-color="{hexc(background(UNITS))}"/>
    </linearGradient>
  </defs>
  <rect x="{LO:g}" y="{LO:g}" width="{side:g}" height="{side:g}" rx="{RADIUS:g}" fill="url(#shade)"/>
  <polygon points="{points(NIB)}" fill="{hexc(GOLD)}"/>
  <circle cx="{hx}" cy="{hy}" r="{hr}" fill="url(#shade)"/>
  <rect x="{x0}" y="{y0}" width="{x1 - x0}" height="{y1 - y0}" fill="{hexc(GOLD)}"/>
  <polyline points="{points(STROKE)}" fill="none" stroke="{hexc(WHITE)}" stroke-width="{2 * STROKE_HALF_WIDTH}"
            stroke-linecap="round" stroke-linejoin="round"/>
</svg>
"""


def main():
    parser = argparse.ArgumentParser(description="Draws the Morvik picture as PNG or SVG.")
    parser.add_argument("--size", type=int, default=UNITS, help="side of the PNG in pixels (default 240)")
    parser.add_argument("--svg", action="store_true", help="write SVG instead of PNG")
    parser.add_argument("out", nargs="?", default="morvik-tray.png")
    args = parser.parse_args()
    if args.svg:
        with open(args.out, "w", encoding="utf-8") as out:
            out.write(svg())
        return
    if not 1 <= args.size <= 1024:
        parser.error("--size must be between 1 and 1024")
    with open(args.out, "wb") as out:
        out.write(png(args.size))


if __name__ == "__main__":
    main()
