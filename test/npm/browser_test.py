# SPDX-License-Identifier: MIT
"""The npm package in headless Chromium, imported through an import map,
against the native tonaq.

    browser_test.py INSTALL_DIR TONAQ README

INSTALL_DIR holds node_modules/tonaq, installed from the tarball. A page
with the import map of the package's README imports 'tonaq'; convert and
quantize run over the shared PNG suites and corpus (TONAQ_SHARED_DIR, the
large images left out) and inputs made here at two settings, and must give
the bytes, messages and statuses of `tonaq -v -n N -s S < input`;
quantizeRgba on a canvas's ImageData must give the palette and indices of
tonaq's output for an RGBA PNG of the same pixels. Needs chromium and
python3-websocket (scripts/check-npm checks for them).
"""

import base64
import concurrent.futures
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
import cdp  # noqa: E402
from support import Checker, shared_folder  # noqa: E402
from pngmake import png, read  # noqa: E402

SETTINGS = [({}, ["-n", "256", "-s", "3"]),
            ({"colours": 64, "sampleFactor": 10}, ["-n", "64", "-s", "10"])]
BATCH = 60  # conversions per evaluate
QUANTIZE_ALSO_BELOW = 256 * 1024  # bytes of input
# Inputs whose pixels quantizeRgba gets through a canvas, and images made in
# the page itself.
CANVAS_INPUTS = ["corpus/alpha/tango-address-book-new-128.png",
                 "corpus/alpha/pillow-transparent-dice.png",
                 "corpus/photos/kodim20.png"]

# Runs in the page: converts each input and gives its status, the digest of
# its output and its messages; quantize must agree with convert.
CONVERT_BATCH = """
(async (jobs) => {
  const {convert, quantize, TonaqError} = window.tonaqPackage;
  const hex = (buffer) => [...new Uint8Array(buffer)]
      .map((b) => b.toString(16).padStart(2, '0')).join('');
  const sha = async (bytes) => hex(await crypto.subtle.digest('SHA-256', bytes));
  const results = [];
  for (const [url, options] of jobs) {
    const bytes = new Uint8Array(await (await fetch(url)).arrayBuffer());
    const r = await convert(bytes, options);
    const digest = r.png ? await sha(r.png) : null;
    // quantize differs from convert only in how it answers: checked on the
    // inputs that take no time.
    let agrees = bytes.length > %d;
    if (!agrees) try {
      const out = await quantize(bytes, options);
      agrees = r.status === 0 && await sha(out) === digest;
    } catch (e) {
      agrees = e instanceof TonaqError && e.status === r.status &&
               e.messages === r.messages;
    }
    results.push({status: r.status, messages: r.messages, agrees, sha: digest,
                  is_bytes: r.status !== 0 || r.png instanceof Uint8Array});
  }
  return results;
})(%s)
"""

# Runs in the page: ImageData from a canvas for each url (drawn from the
# decoded PNG) and one made in the page, each through quantizeRgba.
RGBA_BATCH = """
(async ([urls, options]) => {
  const {quantizeRgba} = window.tonaqPackage;
  const base64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 8192)
      text += String.fromCharCode(...bytes.subarray(i, i + 8192));
    return btoa(text);
  };
  const images = [];
  for (const url of urls) {
    const blob = await (await fetch(url)).blob();
    const bitmap = await createImageBitmap(blob, {premultiplyAlpha: 'none',
                                                  colorSpaceConversion: 'none'});
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d');
    context.drawImage(bitmap, 0, 0);
    images.push([url, context.getImageData(0, 0, bitmap.width, bitmap.height)]);
  }
  const made = new ImageData(45, 31);
  for (let i = 0; i < made.data.length; i++)
    made.data[i] = i %% 4 === 3 ? (i * 13) %% 256 : (i * 7) %% 256;
  images.push(['made in the page', made]);
  const results = [];
  for (const [name, image] of images) {
    const r = await quantizeRgba(image, options);
    results.push({name, width: image.width, height: image.height,
                  pixels: base64(image.data), palette: base64(r.palette),
                  indices: base64(r.indices), messages: r.messages});
  }
  return results;
})(%s)
"""


def native(tonaq, data, args):
    run = subprocess.run([tonaq, "-v", *args], input=data, capture_output=True)
    return {"status": run.returncode, "out": run.stdout,
            "sha": hashlib.sha256(run.stdout).hexdigest(),
            "messages": run.stderr.decode("latin-1")}


def import_map(readme):
    """The README's import map, the one a user copies."""
    with open(readme, encoding="utf-8") as f:
        found = re.findall(r'<script type="importmap">.*?</script>', f.read(),
                           re.S)
    if len(found) != 1:
        raise SystemExit(f"{readme}: {len(found)} import maps, not 1")
    return found[0]


def inputs(site, shared):
    """(url, file path) of every input: made here, and the shared suites and
    corpus but the large images."""
    made = os.path.join(site, "made")
    os.mkdir(made)
    rows = b"".join(b"\0" + bytes((x * 5 + y * 3 + c * 40) % 256
                                  for x in range(40) for c in range(4))
                    for y in range(30))
    good = png(40, 30, 6, 8, rows)
    files = {"gradient.png": good, "truncated.png": good[:len(good) // 2],
             "not-a-png.png": b"GIF89a" + bytes(40), "empty.png": b""}
    found = []
    for name, data in files.items():
        with open(os.path.join(made, name), "wb") as f:
            f.write(data)
        found.append(("made/" + name, os.path.join(made, name)))
    if shared:
        for sub in ("testdata", "corpus"):
            for root, _dirs, names in os.walk(os.path.join(shared, sub)):
                for name in sorted(names):
                    path = os.path.join(root, name)
                    rel = os.path.relpath(path, shared)
                    if name.lower().endswith(".png") and \
                            not rel.startswith("corpus/large/"):
                        found.append(("shared/" + rel, path))
    return sorted(found)


def check_rgba(check, page, tonaq, urls):
    runs = 0
    for options, args in SETTINGS:
        got = page.evaluate(RGBA_BATCH % json.dumps([urls, options]), timeout=120)
        for image in got:
            label = f"quantizeRgba {image['name']} {' '.join(args)}"
            width, height = image["width"], image["height"]
            pixels = base64.b64decode(image["pixels"])
            rows = b"".join(b"\0" + pixels[y * width * 4:(y + 1) * width * 4]
                            for y in range(height))
            want = native(tonaq, png(width, height, 6, 8, rows), args)
            check.expect(want["status"] == 0, f"{label}: native fails")
            if want["status"]:
                continue
            _w, _h, colour_type, plte, trns, indices = read(want["out"])
            palette = b"".join(plte[3 * i:3 * i + 3] +
                               bytes([trns[i] if i < len(trns) else 255])
                               for i in range(len(plte) // 3))
            check.expect(colour_type == 3, f"{label}: native output not a palette")
            check.expect(base64.b64decode(image["palette"]) == palette,
                         f"{label}: palette differs from the native output's")
            check.expect(base64.b64decode(image["indices"]) == b"".join(indices),
                         f"{label}: indices differ from the native output's")
            check.expect(image["messages"] == want["messages"],
                         f"{label}: messages differ")
            runs += 1
    print(f"quantizeRgba: {runs} ImageData against the native decoded output",
          file=sys.stderr)


def main():
    install_dir, tonaq, readme = sys.argv[1:4]
    shared = shared_folder()
    check = Checker()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="tonaq-npm-browser-") as site:
        os.symlink(os.path.join(os.path.abspath(install_dir), "node_modules"),
                   os.path.join(site, "node_modules"))
        if shared:
            os.symlink(os.path.abspath(shared), os.path.join(site, "shared"))
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write("<!doctype html>\n<meta charset=utf-8>\n" + import_map(readme) +
                    "\n<script type=module>\n"
                    "  import * as tonaq from 'tonaq';\n"
                    "  window.tonaqPackage = tonaq;\n</script>\n")
        files = inputs(site, shared)
        jobs = [(url, path, options, args) for url, path in files
                for options, args in SETTINGS]
        processes = max(1, min(8, (os.cpu_count() or 2) // 2))

        def run_native(job):
            with open(job[1], "rb") as f:
                return native(tonaq, f.read(), job[3])
        with concurrent.futures.ThreadPoolExecutor(processes) as pool:
            wanted = list(pool.map(run_native, jobs))

        with cdp.StaticServer(site) as server, \
                cdp.Chromium(extra_args=["--disable-dev-shm-usage"]) as browser:
            page = browser.new_page()
            page.call("Network.enable")
            page.navigate(server.url + "/index.html")
            loaded = page.evaluate("window.tonaqPackage !== undefined")
            check.expect(loaded, f"the page did not import 'tonaq': {page.console}")
            if not loaded:
                return 1
            version = subprocess.run([tonaq, "-V"], capture_output=True,
                                     text=True).stderr
            check.expect(page.evaluate("tonaqPackage.version") == version,
                         "version is not the text of -V")
            browser_started = time.monotonic()
            for start in range(0, len(jobs), BATCH):
                batch = jobs[start:start + BATCH]
                script = CONVERT_BATCH % (QUANTIZE_ALSO_BELOW, json.dumps(
                    [[url, options] for url, _p, options, _a in batch]))
                got = page.evaluate(script, timeout=300)
                for (url, _p, _o, args), g, w in zip(batch, got, wanted[start:]):
                    label = f"{url} {' '.join(args)}"
                    check.expect((g["status"] == 0) == (w["status"] == 0),
                                 f"{label}: status {g['status']}, native exit "
                                 f"{w['status']}")
                    check.expect(g["messages"] == w["messages"],
                                 f"{label}: messages {g['messages']!r} != "
                                 f"{w['messages']!r}")
                    check.expect(g["agrees"], f"{label}: quantize and convert differ")
                    check.expect(g["is_bytes"], f"{label}: png is not a Uint8Array")
                    if g["status"] == 0:
                        check.expect(g["sha"] == w["sha"],
                                     f"{label}: output differs from native")
            print(f"convert and quantize: {len(jobs)} runs in Chromium, "
                  f"{time.monotonic() - browser_started:.1f} s", file=sys.stderr)
            urls = ["shared/" + u for u in CANVAS_INPUTS] if shared else \
                ["made/gradient.png"]
            check_rgba(check, page, tonaq, urls)

            check.expect(not page.console, f"page console: {page.console}")
            page.evaluate("1")  # collects the events that arrived meanwhile
            requests = [e["request"]["url"] for e in
                        page.take_events("Network.requestWillBeSent")]
            check.expect(any(u.endswith("/node_modules/tonaq/tonaq-module.wasm")
                             for u in requests),
                         f"the wasm was not fetched from the package: {requests[:8]}")
            elsewhere = [u for u in requests if not u.startswith(server.url + "/")]
            check.expect(not elsewhere, f"requests elsewhere: {elsewhere[:5]}")

    return check.result(started)


if __name__ == "__main__":
    sys.exit(main())
