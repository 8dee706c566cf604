#!/usr/bin/env python3
"""kelvane's one picture, a drop on a transparent background, in every form it is used:
the tray images in four colours (the status light) and the application icon in the
application's own colour (windows, notifications, the menu entry, the icon theme).

  tray_icons.py generate [FOLDER]   writes tray-green.png, tray-yellow.png, tray-red.png and
                                    tray-grey.png (44 x 44) and the application icon as
                                    16x16.png ... 512x512.png (8-bit RGBA, straight alpha) into
                                    FOLDER (default: the folder of this script)
  tray_icons.py check [FOLDER]      exits 1 unless the PNG files there hold exactly the pixels
                                    that `generate` would write
  tray_icons.py rgba IN.png OUT     writes the raw pixels of IN.png (rows top to bottom,
                                    R G B A per pixel) to OUT; used by the build

Only the standard library is used (zlib for the PNG data).
"""

import math
import os
import struct
import sys
import zlib

SIZE = 44

# Body colours (red, green, blue).
COLOURS = {
    "green": (52, 141, 80),
    "yellow": (198, 146, 46),
    "red": (205, 68, 50),
    "grey": (130, 137, 150),
}

# The application icon: the same drop in the application's colour (the Settings page's
# accent), at the sizes of the icon theme.
APP_COLOUR = (12, 133, 153)
APP_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)

# The drop, drawn on a SIZE x SIZE square and scaled for other sizes: a circle for the
# rounded bottom and two tangent lines meeting in the point at the top. About 30 pixels
# wide and 40 high, centred horizontally.
CX = 22.0
CY = 27.0
RADIUS = 15.0
APEX_Y = 2.0
_D = CY - APEX_Y
_SIN = RADIUS / _D
_TAN = _SIN / math.sqrt(1.0 - _SIN * _SIN)
_TANGENT_Y = APEX_Y + (_D * _D - RADIUS * RADIUS) / _D  # where the lines touch the circle

SUBSAMPLES = 8  # per axis, for the anti-aliased edge


def inside(x, y):
    """Whether a point (in SIZE x SIZE units) lies in the drop."""
    if (x - CX) ** 2 + (y - CY) ** 2 <= RADIUS * RADIUS:
        return True
    return APEX_Y <= y <= _TANGENT_Y and abs(x - CX) <= (y - APEX_Y) * _TAN


def half_width(y):
    """How far the drop reaches left and right of its axis at height y, or None."""
    reach = None
    if abs(y - CY) <= RADIUS:
        reach = math.sqrt(RADIUS * RADIUS - (y - CY) ** 2)
    if APEX_Y <= y <= _TANGENT_Y:
        reach = max(reach or 0.0, (y - APEX_Y) * _TAN)
    return reach


def coverage(px, py, scale=1.0):
    """The share of pixel (px, py) of a picture drawn at `scale` that the drop covers.
    Pixels clear of the edge by a margin are decided from the row's reach; the others are
    sampled."""
    rows = [(py + (sy + 0.5) / SUBSAMPLES) / scale for sy in range(SUBSAMPLES)]
    reaches = [half_width(y) for y in rows]
    left, right = px / scale - CX, (px + 1) / scale - CX
    margin = 1e-6
    if all(r is None or right < -r - margin or left > r + margin for r in reaches):
        return 0.0
    if all(r is not None and -r + margin < left and right < r - margin for r in reaches):
        return 1.0
    hits = 0
    for y in rows:
        for sx in range(SUBSAMPLES):
            if inside((px + (sx + 0.5) / SUBSAMPLES) / scale, y):
                hits += 1
    return hits / (SUBSAMPLES * SUBSAMPLES)


def smoothstep(edge0, edge1, v):
    t = min(1.0, max(0.0, (v - edge0) / (edge1 - edge0)))
    return t * t * (3.0 - 2.0 * t)


def shade(colour, x, y):
    """The body colour at a pixel centre: a gentle light-to-dark slope from upper left to
    lower right (neutral at the circle's centre) and a soft highlight left of centre."""
    nx = (x - CX) / RADIUS
    ny = (y - CY) / RADIUS
    factor = 1.0 - 0.10 * (nx + ny) / 2.0
    r, g, b = (min(255.0, max(0.0, c * factor)) for c in colour)
    # Highlight: a soft ellipse, tall and narrow, left of centre and a little above it.
    hx = (x - (CX - 7.0)) / 3.2
    hy = (y - (CY - 6.0)) / 6.5
    strength = 0.55 * (1.0 - smoothstep(0.2, 1.0, math.sqrt(hx * hx + hy * hy)))
    r, g, b = (c + (255.0 - c) * strength for c in (r, g, b))
    return tuple(int(round(c)) for c in (r, g, b))


def render(colour, size=SIZE):
    """The drop in `colour` on a size x size picture, as straight-alpha RGBA bytes."""
    scale = size / SIZE
    pixels = bytearray()
    for py in range(size):
        for px in range(size):
            a = coverage(px, py, scale)
            if a <= 0.0:
                pixels += bytes(4)
                continue
            r, g, b = shade(colour, (px + 0.5) / scale, (py + 0.5) / scale)
            pixels += bytes((r, g, b, int(round(a * 255))))
    return bytes(pixels)


def pictures():
    """Every picture `generate` writes: (file name, size, colour)."""
    out = [(f"tray-{name}.png", SIZE, colour) for name, colour in COLOURS.items()]
    out += [(f"{size}x{size}.png", size, APP_COLOUR) for size in APP_SIZES]
    return out


# ---- PNG (8-bit RGBA, not interlaced) ----


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png(path, width, height, rgba):
    raw = bytearray()
    stride = width * 4
    for row in range(height):
        raw.append(0)  # filter: none
        raw += rgba[row * stride:(row + 1) * stride]
    data = (b"\x89PNG\r\n\x1a\n"
            + _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + _chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + _chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(data)


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(path):
    """Returns (width, height, rgba) of an 8-bit RGBA, non-interlaced PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG file")
    pos = 8
    header = None
    idat = bytearray()
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            raise ValueError(f"{path}: damaged {kind.decode('latin-1')} chunk")
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    if header is None:
        raise ValueError(f"{path}: no header")
    width, height, depth, colour_type, _, _, interlace = header
    if depth != 8 or colour_type != 6 or interlace != 0:
        raise ValueError(f"{path}: only 8-bit RGBA without interlacing is supported")
    raw = zlib.decompress(bytes(idat))
    stride = width * 4
    if len(raw) != height * (stride + 1):
        raise ValueError(f"{path}: wrong amount of pixel data")
    out = bytearray()
    prev = bytearray(stride)
    for row in range(height):
        start = row * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = prev[i]
            upleft = prev[i - 4] if i >= 4 else 0
            if kind == 0:
                pred = 0
            elif kind == 1:
                pred = left
            elif kind == 2:
                pred = up
            elif kind == 3:
                pred = (left + up) // 2
            elif kind == 4:
                pred = _paeth(left, up, upleft)
            else:
                raise ValueError(f"{path}: unknown row filter {kind}")
            line[i] = (line[i] + pred) & 0xFF
        out += line
        prev = line
    return width, height, bytes(out)


def main(argv):
    if len(argv) >= 2 and argv[1] == "generate" and len(argv) <= 3:
        folder = argv[2] if len(argv) == 3 else os.path.dirname(os.path.abspath(__file__))
        for name, size, colour in pictures():
            write_png(os.path.join(folder, name), size, size, render(colour, size))
        return 0
    if len(argv) >= 2 and argv[1] == "check" and len(argv) <= 3:
        folder = argv[2] if len(argv) == 3 else os.path.dirname(os.path.abspath(__file__))
        stale = [name for name, size, colour in pictures()
                 if read_png(os.path.join(folder, name)) != (size, size, render(colour, size))]
        for name in stale:
            print(f"{name} differs from what the generator draws; run: "
                  f"{argv[0]} generate", file=sys.stderr)
        return 1 if stale else 0
    if len(argv) == 4 and argv[1] == "rgba":
        width, height, rgba = read_png(argv[2])
        if (width, height) != (SIZE, SIZE):
            print(f"{argv[2]}: expected {SIZE} x {SIZE}, found {width} x {height}",
                  file=sys.stderr)
            return 1
        with open(argv[3], "wb") as f:
            f.write(rgba)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, ValueError, zlib.error) as e:
        print(e, file=sys.stderr)
        sys.exit(1)
