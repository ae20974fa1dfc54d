# SPDX-License-Identifier: MIT
"""PNG files made and read by the browser tests, just enough for them:
chunks with their CRC, a whole file from rows that already carry their
filter byte, and the rows of an 8-bit file without interlacing."""

import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + \
        struct.pack(">I", zlib.crc32(body) & 0xffffffff)


def ihdr(width, height, colour_type, depth, interlaced=False):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth,
                                      colour_type, 0, 0,
                                      1 if interlaced else 0))


def png(width, height, colour_type, depth, rows, interlaced=False,
        extra_chunks=b""):
    """A still PNG of filtered `rows`, with `extra_chunks` after IHDR."""
    return (SIGNATURE + ihdr(width, height, colour_type, depth, interlaced) +
            extra_chunks + chunk(b"IDAT", zlib.compress(rows, 9)) +
            chunk(b"IEND", b""))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)


CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def read(data):
    """(width, height, colour type, PLTE, tRNS, unfiltered rows) of an 8-bit
    PNG without interlacing, as Chromium's screenshots and tonaq's outputs of
    the tests' images are."""
    pos, idat, plte, trns, header = 8, b"", b"", b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        payload = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", payload)
        elif kind == b"PLTE":
            plte = payload
        elif kind == b"tRNS":
            trns = payload
        elif kind == b"IDAT":
            idat += payload
        pos += 12 + length
    width, height, depth, colour_type, _, _, interlaced = header
    if depth != 8 or colour_type not in CHANNELS or interlaced:
        raise ValueError("unexpected PNG format")
    channels = CHANNELS[colour_type]
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        if kind:
            for i in range(stride):
                a = row[i - channels] if i >= channels else 0
                b, c = previous[i], previous[i - channels] if i >= channels else 0
                row[i] = (row[i] + (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]) & 255
        rows.append(bytes(row))
        previous = row
    return width, height, colour_type, plte, trns, rows
