#!/usr/bin/env python3
"""Draws the updater's icon and writes it as a Windows .ico file.

Usage: tools/gen_icon.py [output.ico] [--preview DIR]

The output defaults to update/resources/update.ico beside this script's
repository. The icon is a rounded square in a calm blue holding a white
circular arrow, drawn at 16, 24, 32, 48 and 256 pixels. Each size is
rasterised on its own (the small ones with a heavier stroke so that they stay
legible) and anti-aliased by supersampling. The small images are stored as
32-bit BGRA DIBs with an AND mask, the 256-pixel one as a PNG, as Windows
expects. With --preview, every size is also written to DIR as a PNG, scaled
up without smoothing, for looking at.

Only the standard library is used.
"""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 256)

# Background gradient, top to bottom, and the arrow colour (RGB).
TOP_BLUE = (0x4C, 0x94, 0xDB)
BOTTOM_BLUE = (0x24, 0x62, 0xAE)
EDGE_BLUE = (0x1C, 0x50, 0x92)
ARROW = (0xFF, 0xFF, 0xFF)


def geometry(size):
    """The shape parameters for one size, in pixels."""
    small = size <= 32
    margin = {16: 0.0, 24: 1.0, 32: 1.0, 48: 2.0}.get(size, size / 32)
    box = size - 2 * margin
    # At the small sizes the arc's radius and stroke are whole pixels chosen
    # so that its outer and inner edges fall on pixel boundaries.
    radius, stroke = {16: (4.0, 2.0), 24: (5.5, 3.0), 32: (7.5, 3.0)}.get(
        size, (box * 0.27, box * 0.105))
    return {
        "margin": margin,
        "corner": box * (0.24 if small else 0.22),
        # A thin darker rim separates the square from light backgrounds; at
        # 16 px it would only blur the edge.
        "edge": 0.0 if size <= 16 else max(1.0, size / 96),
        "radius": radius,
        "stroke": stroke,
        # The arc runs clockwise from the tail to the arrowhead; angles are
        # mathematical (counter-clockwise from 3 o'clock, y up). The small
        # sizes get a wider gap and a larger head, which otherwise vanish.
        "tail": math.radians(-15 if small else 28),
        "head": math.radians(92 if small else 96),
        "head_width": 2.9 if small else 2.35,  # times the stroke
        "head_length": 1.25 if small else 1.05,  # times half the head's width
    }

def rounded_box_distance(x, y, lo, hi, corner):
    """Signed distance to a rounded square spanning [lo, hi] on both axes."""
    centre = (lo + hi) / 2
    half = (hi - lo) / 2 - corner
    qx = abs(x - centre) - half
    qy = abs(y - centre) - half
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - corner


def on_arc(px, py, g):
    """Whether a point (centred, y up) lies on the arrow's stroke."""
    r = math.hypot(px, py)
    half = g["stroke"] / 2
    angle = math.atan2(py, px)
    # The stroke covers the angles from the head, counter-clockwise, round
    # to the tail: the long way round the circle.
    span = (g["tail"] - g["head"]) % (2 * math.pi)
    rel = (angle - g["head"]) % (2 * math.pi)
    if rel <= span and abs(r - g["radius"]) <= half:
        return True
    # A round cap at the tail.
    tx = g["radius"] * math.cos(g["tail"])
    ty = g["radius"] * math.sin(g["tail"])
    return math.hypot(px - tx, py - ty) <= half


def in_triangle(px, py, a, b, c):
    def side(p, q, r):
        return (p[0] - r[0]) * (q[1] - r[1]) - (q[0] - r[0]) * (p[1] - r[1])

    d1 = side((px, py), a, b)
    d2 = side((px, py), b, c)
    d3 = side((px, py), c, a)
    has_neg = d1 < 0 or d2 < 0 or d3 < 0
    has_pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (has_neg and has_pos)


def arrowhead(g):
    """The head's three corners: a base across the stroke at the head angle and
    a tip ahead of it along the clockwise tangent."""
    h = g["head"]
    r = g["radius"]
    w = g["stroke"] * g["head_width"] / 2
    inner = ((r - w) * math.cos(h), (r - w) * math.sin(h))
    outer = ((r + w) * math.cos(h), (r + w) * math.sin(h))
    length = w * g["head_length"]
    tip = (r * math.cos(h) + length * math.sin(h), r * math.sin(h) - length * math.cos(h))
    return inner, outer, tip

def lerp(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def render(size, samples):
    """RGBA rows (top first) of one image, straight (not premultiplied) alpha."""
    g = geometry(size)
    lo, hi = g["margin"], size - g["margin"]
    centre = size / 2
    head = arrowhead(g)
    rows = []
    step = 1.0 / samples
    for yi in range(size):
        row = bytearray()
        for xi in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied
            for sy in range(samples):
                y = yi + (sy + 0.5) * step
                for sx in range(samples):
                    x = xi + (sx + 0.5) * step
                    d = rounded_box_distance(x, y, lo, hi, g["corner"])
                    if d > 0:
                        continue
                    px, py = x - centre, centre - y
                    if on_arc(px, py, g) or in_triangle(px, py, *head):
                        colour = ARROW
                    elif d > -g["edge"]:
                        colour = EDGE_BLUE
                    else:
                        colour = lerp(TOP_BLUE, BOTTOM_BLUE, (y - lo) / (hi - lo))
                    acc[0] += colour[0]
                    acc[1] += colour[1]
                    acc[2] += colour[2]
                    acc[3] += 1.0
            n = samples * samples
            alpha = acc[3] / n
            if alpha == 0:
                row += bytes(4)
                continue
            rgb = [min(255, round(c / acc[3])) for c in acc[:3]]
            row += bytes(rgb + [min(255, round(alpha * 255))])
        rows.append(bytes(row))
    return rows


def png(rows, size):
    """A PNG file holding 8-bit RGBA rows."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(rows, size):
    """An icon image as a 32-bit DIB: header, BGRA pixels bottom-up, AND mask."""
    pixels = bytearray()
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(size):
            if row[x * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)


def ico(images):
    """An .ico file from (size, image bytes) pairs."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, image in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return out + data


def scaled(rows, size, factor):
    """Rows enlarged by pixel repetition, over a checkerboard, for previews."""
    out = []
    for yi, row in enumerate(rows):
        line = bytearray()
        for xi in range(size):
            r, g, b, a = row[xi * 4:xi * 4 + 4]
            for k in range(factor):
                check = 0xE8 if ((xi * factor + k) // 8 + (yi * factor) // 8) % 2 else 0xFF
                mix = [round(c * a / 255 + check * (255 - a) / 255) for c in (r, g, b)]
                line += bytes(mix + [255])
        out.extend([bytes(line)] * factor)
    return out


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    output = os.path.join(here, "..", "update", "resources", "update.ico")
    preview = None
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--preview":
            preview = args.pop(0)
        else:
            output = arg
    images = []
    for size in SIZES:
        rows = render(size, 4 if size >= 256 else 8)
        images.append((size, png(rows, size) if size >= 256 else dib(rows, size)))
        if preview:
            factor = max(1, 256 // size)
            with open(os.path.join(preview, f"icon-{size}.png"), "wb") as f:
                f.write(png(scaled(rows, size, factor), size * factor))
    with open(output, "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main(sys.argv[1:])
