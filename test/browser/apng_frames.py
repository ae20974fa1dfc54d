#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Decodes every frame of animated PNGs in headless Chromium.

    apng_frames.py FOLDER NAME...

For each NAME, FOLDER holds NAME.png and NAME.frames: the canvas after
each frame as the test decoder composes it, 8-bit RGBA, frame after frame.
WebCodecs' ImageDecoder decodes every frame of NAME.png in the browser;
each must match, the frame count too. Pixels are compared premultiplied,
within 1, since the browser keeps its canvas premultiplied; fully
transparent pixels compare as transparent whatever their colour.

Exits 0 when all match, 1 when one does not, 77 when Chromium or the
websocket module is missing.
"""

import base64
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

try:
    import cdp
except ImportError as e:  # the websocket module (python3-websocket)
    print(f"SKIP: cannot load the DevTools driver: {e}", file=sys.stderr)
    sys.exit(77)

DECODE = r"""
(async (url) => {
  const data = await (await fetch(url)).arrayBuffer();
  const decoder = new ImageDecoder({data, type: 'image/png',
      premultiplyAlpha: 'none', colorSpaceConversion: 'none'});
  await decoder.tracks.ready;
  const track = decoder.tracks.selectedTrack;
  await decoder.completed;
  const frames = [];
  for (let i = 0; i < track.frameCount; ++i) {
    const {image} = await decoder.decode({frameIndex: i, completeFramesOnly: true});
    const size = image.allocationSize({format: 'RGBA'});
    const pixels = new Uint8Array(size);
    await image.copyTo(pixels, {format: 'RGBA'});
    let text = '';
    for (let k = 0; k < pixels.length; k += 0x8000)
      text += String.fromCharCode.apply(null, pixels.subarray(k, k + 0x8000));
    frames.push({width: image.displayWidth, height: image.displayHeight,
                 pixels: btoa(text)});
    image.close();
  }
  return {count: track.frameCount, animated: track.animated, frames};
})
"""


def premultiplied(p, i):
    a = p[i + 3]
    return [(p[i + c] * a + 127) // 255 for c in range(3)] + [a]


def compare(name, got, expected, width, height):
    size = 4 * width * height
    if len(expected) % size:
        return f"{name}: expected frames are not whole canvases"
    count = len(expected) // size
    if got["count"] != count:
        return f"{name}: the browser sees {got['count']} frames, not {count}"
    for k, frame in enumerate(got["frames"]):
        if (frame["width"], frame["height"]) != (width, height):
            return f"{name} frame {k}: {frame['width']}x{frame['height']}"
        pixels = base64.b64decode(frame["pixels"])
        want = expected[k * size:(k + 1) * size]
        for i in range(0, size, 4):
            a, b = premultiplied(pixels, i), premultiplied(want, i)
            if any(abs(x - y) > 1 for x, y in zip(a, b)):
                x, y = (i // 4) % width, (i // 4) // width
                return (f"{name} frame {k} pixel {x},{y}: browser "
                        f"{list(pixels[i:i + 4])}, expected {list(want[i:i + 4])}")
    return None


def main():
    folder, names = sys.argv[1], sys.argv[2:]
    if cdp.find_chromium() is None:
        print("SKIP: chromium not found (set CHROMIUM or install chromium)",
              file=sys.stderr)
        return 77
    failures = []
    with cdp.StaticServer(folder) as server, cdp.Chromium() as browser:
        page = browser.new_page(server.url + "/")
        for name in names:
            with open(os.path.join(folder, name + ".png"), "rb") as f:
                png = f.read()
            width = int.from_bytes(png[16:20], "big")
            height = int.from_bytes(png[20:24], "big")
            with open(os.path.join(folder, name + ".frames"), "rb") as f:
                expected = f.read()
            got = page.evaluate(f"({DECODE})('{server.url}/{name}.png')")
            problem = compare(name, got, expected, width, height)
            print(f"{name}: {got['count']} frames "
                  f"{'match' if problem is None else 'differ'}")
            if problem:
                failures.append(problem)
        page.close()
    for problem in failures:
        print(problem, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
