# SPDX-License-Identifier: MIT
"""PNG files made by the browser tests, just enough for them: chunks with
their CRC, and a whole file from rows that already carry their filter
byte."""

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
