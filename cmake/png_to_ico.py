#!/usr/bin/env python3
"""Writes a Windows icon file holding the given PNG images as they are (Windows Vista and later
read PNG entries), largest last. Usage: png_to_ico.py OUT.ico IMAGE.png…"""
import struct
import sys


def png_size(data, name):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        sys.exit(f"{name}: not a PNG file")
    return struct.unpack(">II", data[16:24])


def main(out, images):
    entries = []
    for name in images:
        with open(name, "rb") as f:
            data = f.read()
        width, height = png_size(data, name)
        if width > 256 or height > 256:
            sys.exit(f"{name}: an icon image is at most 256 pixels a side")
        entries.append((width, height, data))
    entries.sort(key=lambda e: e[0])
    header = struct.pack("<HHH", 0, 1, len(entries))  # reserved, type 1 (icon), count
    offset = len(header) + 16 * len(entries)
    directory, blobs = b"", b""
    for width, height, data in entries:
        # 256 is written as 0; colour count 0, 1 plane, 32 bits a pixel.
        directory += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32,
                                 len(data), offset + len(blobs))
        blobs += data
    with open(out, "wb") as f:
        f.write(header + directory + blobs)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2:])
