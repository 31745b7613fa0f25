#!/usr/bin/env python3
"""Draws Orvik's logo (a cream ring on a deep-teal rounded square, transparent corners) at the
bundle sizes and writes config/icons/: 32x32.png, 128x128.png, 128x128@2x.png, icon.icns, icon.ico;
and the sizes the desktop's icon theme asks for beyond those, with the scalable drawing, to
packaging/icons/: 16x16.png, 24x24.png, 48x48.png, 64x64.png, 512x512.png, scalable.svg.
Only the standard library is used. Run from the repository root."""
import math
import os
import struct
import zlib

BG = (0x1F, 0x4E, 0x5A)
FG = (0xF4, 0xEA, 0xD5)


def draw(size):
    s = size / 16.0
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            cx, cy = (x + 0.5) / s - 8.0, (y + 0.5) / s - 8.0
            qx, qy = max(abs(cx) - 4.5, 0.0), max(abs(cy) - 4.5, 0.0)
            corner = math.hypot(qx, qy) - 3.5
            alpha = min(max(0.5 - corner * s, 0.0), 1.0)
            ring = min(max(1.0 - abs(math.hypot(cx, cy) - 4.2) / 1.3, 0.0), 1.0)
            px = [round(BG[c] + (FG[c] - BG[c]) * ring) for c in range(3)]
            row += bytes(px + [round(alpha * 255)])
        rows.append(bytes(row))
    for (x, y) in ((0, 0), (size - 1, 0), (0, size - 1), (size - 1, size - 1)):
        r = bytearray(rows[y])
        r[x * 4 + 3] = 0
        rows[y] = bytes(r)
    return rows


def png(size):
    raw = b"".join(b"\0" + r for r in draw(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    dirs, blobs = b"", b""
    for size, data in images:
        dirs += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + dirs + blobs


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def svg():
    # The same geometry as draw(), in its 16-unit square: the corner radius, and the ring at its
    # radius with the width at which its profile is half on.
    bg = "#%02x%02x%02x" % BG
    fg = "#%02x%02x%02x" % FG
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">\n'
            f'  <rect width="16" height="16" rx="3.5" fill="{bg}"/>\n'
            f'  <circle cx="8" cy="8" r="4.2" fill="none" stroke="{fg}" stroke-width="1.3"/>\n'
            '</svg>\n').encode()


def main():
    out = os.path.join("config", "icons")
    os.makedirs(out, exist_ok=True)
    p32, p128, p256, p16, p48 = png(32), png(128), png(256), png(16), png(48)
    files = {
        "32x32.png": p32,
        "128x128.png": p128,
        "128x128@2x.png": p256,
        "icon.ico": ico([(16, p16), (32, p32), (48, p48), (256, p256)]),
        "icon.icns": icns([(b"icp4", p16), (b"icp5", p32), (b"ic07", p128), (b"ic08", p256)]),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    theme = os.path.join("packaging", "icons")
    os.makedirs(theme, exist_ok=True)
    extra = {f"{n}x{n}.png": png(n) for n in (16, 24, 48, 64, 512)}
    extra["scalable.svg"] = svg()
    for name, data in extra.items():
        with open(os.path.join(theme, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
