#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""An output shows the colours its input showed, in a real browser.

Sixteen flat patches tagged as Display P3 or Adobe RGB (an embedded ICC
profile made here), as P3 by cHRM, or as P3 by cICP, go through tonaq and
tonaq-mt. Headless Chromium, with its display forced to sRGB, shows each
input beside its outputs; the screenshots must agree patch by patch. The
patches are fewer than the palette holds, so the outputs keep the pixels
exactly and any difference on screen comes from what the files say about
their colours. A P3-tagged photograph, which the network quantizes, may
differ on screen from its output only by about what quantizing moved its
pixels. An untagged copy of each input must look different, or the
browser would not be managing colours and the comparison would prove
nothing.

    colour_test.py TONAQ TONAQ_MT

Exits 77 when chromium or the websocket module is missing.
"""

import os
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
SKIP = 77
try:
    import cdp
except ImportError as e:  # python3-websocket missing
    print(f"SKIP: {e}; install python3-websocket", file=sys.stderr)
    sys.exit(SKIP)

from pngmake import CHANNELS, chunk, png, read  # noqa: E402

# ---- PNG files, just enough for the test ----


def encode_rgb(width, height, pixel, extra_chunks=b""):
    """An 8-bit RGB PNG of pixel(x, y), with extra_chunks after IHDR."""
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width))
                    for y in range(height))
    return png(width, height, 2, 8, rows, extra_chunks=extra_chunks)


def decode(data):
    """Width, height and RGB rows of an 8-bit RGB, RGBA or palette PNG
    without interlacing, as Chromium's screenshots and tonaq's outputs of
    the test's images are."""
    width, height, colour_type, plte, _trns, rows = read(data)
    if colour_type == 3:
        palette = [tuple(plte[i:i + 3]) for i in range(0, len(plte), 3)]
        return width, height, [[palette[i] for i in r] for r in rows]
    channels = CHANNELS[colour_type]
    return width, height, [[tuple(r[x * channels:x * channels + 3]) for x in range(width)]
                           for r in rows]


# ---- ICC profiles, made here: matrix and tone curve (version 2) ----

def xyz_matrix(primaries, white):
    """RGB to XYZ for chromaticities [(x, y)] * 3 and a white point (x, y)."""
    def xyz(x, y):
        return [x / y, 1.0, (1 - x - y) / y]
    cols = [xyz(*p) for p in primaries]
    w = xyz(*white)
    m = [[cols[j][i] for j in range(3)] for i in range(3)]
    s = solve(m, w)
    return [[m[i][j] * s[j] for j in range(3)] for i in range(3)]


def solve(m, v):
    det = (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]))
    out = []
    for k in range(3):
        mk = [row[:] for row in m]
        for i in range(3):
            mk[i][k] = v[i]
        out.append((mk[0][0] * (mk[1][1] * mk[2][2] - mk[1][2] * mk[2][1]) -
                    mk[0][1] * (mk[1][0] * mk[2][2] - mk[1][2] * mk[2][0]) +
                    mk[0][2] * (mk[1][0] * mk[2][1] - mk[1][1] * mk[2][0])) / det)
    return out


def mul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def inverse(m):
    cols = [solve(m, [1.0 if i == k else 0.0 for i in range(3)]) for k in range(3)]
    return [[cols[j][i] for j in range(3)] for i in range(3)]


BRADFORD = [[0.8951, 0.2664, -0.1614], [-0.7502, 1.7135, 0.0367], [0.0389, -0.0685, 1.0296]]
D65 = (0.3127, 0.3290)
D50_XYZ = [0.9642, 1.0, 0.8249]


def to_d50(matrix, white):
    """The RGB to XYZ matrix adapted from `white` to D50 (Bradford)."""
    w = [white[0] / white[1], 1.0, (1 - white[0] - white[1]) / white[1]]
    src, dst = [sum(BRADFORD[i][k] * w[k] for k in range(3)) for i in range(3)], \
        [sum(BRADFORD[i][k] * D50_XYZ[k] for k in range(3)) for i in range(3)]
    scale = [[dst[i] / src[i] if i == j else 0.0 for j in range(3)] for i in range(3)]
    return mul(mul(inverse(BRADFORD), mul(scale, BRADFORD)), matrix)


def s15(v):
    return struct.pack(">i", int(round(v * 65536)))


def icc_profile(description, primaries, gamma):
    m = to_d50(xyz_matrix(primaries, D65), D65)
    text = description.encode("ascii") + b"\0"
    # ASCII text, then empty Unicode and ScriptCode parts.
    desc = b"desc\0\0\0\0" + struct.pack(">I", len(text)) + text + b"\0" * (4 + 4 + 2 + 1 + 67)
    curve = b"curv\0\0\0\0" + struct.pack(">IH", 1, int(round(gamma * 256))) + b"\0\0"
    tags = [(b"desc", desc), (b"wtpt", b"XYZ \0\0\0\0" + b"".join(s15(v) for v in D50_XYZ))]
    for name, column in ((b"rXYZ", 0), (b"gXYZ", 1), (b"bXYZ", 2)):
        tags.append((name, b"XYZ \0\0\0\0" + b"".join(s15(m[i][column]) for i in range(3))))
    tags += [(b"rTRC", curve), (b"gTRC", curve), (b"bTRC", curve),
             (b"cprt", b"text\0\0\0\0" + b"none\0\0\0\0")]
    table, data = b"", b""
    offset = 128 + 4 + 12 * len(tags)
    for name, body in tags:
        body += b"\0" * (-len(body) % 4)
        table += name + struct.pack(">II", offset + len(data), len(body))
        data += body
    size = offset + len(data)
    header = (struct.pack(">I", size) + b"\0\0\0\0" + bytes([2, 0x10, 0, 0]) +
              b"mntrRGB XYZ " + b"\0" * 12 + b"acsp" + b"\0" * 24 +
              struct.pack(">I", 0) + b"".join(s15(v) for v in D50_XYZ) + b"\0" * 48)
    assert len(header) == 128
    return header + struct.pack(">I", len(tags)) + table + data


P3 = [(0.680, 0.320), (0.265, 0.690), (0.150, 0.060)]
ADOBE = [(0.640, 0.330), (0.210, 0.710), (0.150, 0.060)]


def iccp(name, profile):
    return chunk(b"iCCP", name + b"\0\0" + zlib.compress(profile, 9))


def chrm(primaries):
    values = [D65] + primaries
    return chunk(b"cHRM", b"".join(struct.pack(">II", round(x * 100000), round(y * 100000))
                                   for x, y in values))


TAGS = {
    "p3-profile": iccp(b"Display P3", icc_profile("Display P3", P3, 2.2)),
    "adobe-profile": iccp(b"Adobe RGB", icc_profile("Adobe RGB", ADOBE, 563 / 256)),
    "p3-chrm": chunk(b"gAMA", struct.pack(">I", 45455)) + chrm(P3),
    "p3-cicp": chunk(b"cICP", bytes([12, 13, 0, 1])),
}

PATCH, GRID = 16, 4
# Mostly within what sRGB can show of either space, so that the colours
# move on screen rather than clip.
COLOURS = [(180, 90, 90), (90, 180, 90), (90, 90, 180), (190, 190, 100), (100, 190, 190),
           (190, 100, 190), (200, 140, 120), (120, 200, 140), (140, 120, 200), (230, 170, 110),
           (110, 170, 230), (150, 110, 170), (250, 220, 200), (120, 150, 100), (128, 128, 128),
           (60, 90, 110)]


def patches(x, y):
    return COLOURS[(y // PATCH) * GRID + x // PATCH]


def photograph(x, y):
    """Smooth colour with grain: far more colours than a palette holds, so
    the network quantizes it."""
    grain = (x * 7919 + y * 104729) % 13 - 6
    return (min(255, max(0, 60 + 2 * x + grain)), min(255, max(0, 70 + 2 * y - grain)),
            min(255, max(0, 200 - x - y + grain)))


PAGE = """<!doctype html><meta charset=utf-8>
<style>body{margin:0;background:#fff} img{display:block;position:absolute;
image-rendering:pixelated}</style>
<body>%s</body>"""


def screen_patches(shot, left, top):
    """The colour shown at the middle of each patch of an image drawn at
    (left, top)."""
    return [shot[top + (k // GRID) * PATCH + PATCH // 2][left + (k % GRID) * PATCH + PATCH // 2]
            for k in range(GRID * GRID)]


def mean_difference(a, b):
    """Mean absolute difference a channel of two equal-sized RGB images."""
    total = sum(abs(p - q) for ra, rb in zip(a, b) for u, v in zip(ra, rb) for p, q in zip(u, v))
    return total / (3 * len(a) * len(a[0]))


def largest_difference(a, b):
    return max(abs(p - q) for u, v in zip(a, b) for p, q in zip(u, v))


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    programs = sys.argv[1:]
    if cdp.find_chromium() is None:
        print("SKIP: chromium not found (install chromium, or set CHROMIUM)", file=sys.stderr)
        return SKIP
    side = PATCH * GRID
    with tempfile.TemporaryDirectory() as folder:
        names = []
        plain = encode_rgb(side, side, patches)
        with open(os.path.join(folder, "untagged.png"), "wb") as f:
            f.write(plain)
        for tag, chunks in TAGS.items():
            with open(os.path.join(folder, tag + ".png"), "wb") as f:
                f.write(encode_rgb(side, side, patches, chunks))
            names.append(tag + ".png")
            for i, program in enumerate(programs):
                out = f"{tag}-out{i}.png"
                with open(os.path.join(folder, tag + ".png"), "rb") as source, \
                        open(os.path.join(folder, out), "wb") as sink:
                    subprocess.run([program], stdin=source, stdout=sink, check=True)
                names.append(out)
        photo_tag = "p3-profile"
        with open(os.path.join(folder, "photo.png"), "wb") as f:
            f.write(encode_rgb(side, side, photograph, TAGS[photo_tag]))
        with open(os.path.join(folder, "photo.png"), "rb") as source, \
                open(os.path.join(folder, "photo-out.png"), "wb") as sink:
            subprocess.run([programs[0]], stdin=source, stdout=sink, check=True)
        names += ["photo.png", "photo-out.png", "untagged.png"]
        gap = side + 8
        place = {name: (8 + gap * (k % 3), 8 + gap * (k // 3)) for k, name in enumerate(names)}
        html = "".join(f'<img src="{n}" style="left:{x}px;top:{y}px">' for n, (x, y) in place.items())
        with open(os.path.join(folder, "index.html"), "w") as f:
            f.write(PAGE % html)

        shot_path = os.path.join(folder, "shot.png")
        with cdp.StaticServer(folder) as server, \
                cdp.Chromium(extra_args=["--force-color-profile=srgb"]) as browser:
            page = browser.new_page()
            page.set_viewport(8 + gap * 3, 8 + gap * (len(names) // 3 + 1))
            page.navigate(server.url + "/index.html")
            page.evaluate("Promise.all([...document.images].map(i => i.decode()))")
            page.screenshot(shot_path)
        with open(shot_path, "rb") as f:
            _, _, shot = decode(f.read())

        failures = 0
        untagged = screen_patches(shot, *place["untagged.png"])
        for tag in TAGS:
            shown = screen_patches(shot, *place[tag + ".png"])
            managed = largest_difference(shown, untagged)
            print(f"{tag}: the tag moves the input by up to {managed} levels on screen")
            if managed < 10:
                print(f"FAIL: {tag}: the browser shows the tag no differently", file=sys.stderr)
                failures += 1
            for i in range(len(programs)):
                moved = largest_difference(shown, screen_patches(shot, *place[f"{tag}-out{i}.png"]))
                print(f"  output of {os.path.basename(programs[i])}: {moved} levels from the input")
                if moved > 1:
                    print(f"FAIL: {tag}: the output shows other colours than its input",
                          file=sys.stderr)
                    failures += 1
        # The photograph: on screen its output may differ from it only by
        # what quantizing moved the pixels.
        with open(os.path.join(folder, "photo-out.png"), "rb") as f:
            _, _, quantized = decode(f.read())
        original = [[photograph(x, y) for x in range(side)] for y in range(side)]
        pixels_moved = mean_difference(original, quantized)
        (ix, iy), (ox, oy) = place["photo.png"], place["photo-out.png"]
        screen_moved = mean_difference([row[ix:ix + side] for row in shot[iy:iy + side]],
                                       [row[ox:ox + side] for row in shot[oy:oy + side]])
        print(f"photograph ({photo_tag}): quantizing moved the pixels {pixels_moved:.2f} levels "
              f"a channel on average, the screen shows {screen_moved:.2f}")
        if screen_moved > 1.5 * pixels_moved + 0.5:
            print("FAIL: the quantized photograph shows other colours than its input",
                  file=sys.stderr)
            failures += 1
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
