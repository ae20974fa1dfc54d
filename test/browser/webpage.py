# SPDX-License-Identifier: MIT
"""What the tests of the page of build-web/ share: the inputs they make, the
native program's answers, the served folder, and reading the results the
page shows.
"""

import argparse
import contextlib
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402
from pngmake import SIGNATURE, chunk, ihdr, png  # noqa: E402
from support import Checker, shared_folder  # noqa: E402


def apng(width, height, frames):
    """An animated RGBA PNG: the default image is the first of `frames`
    (each its filtered rows), every frame the whole canvas, a tenth of a
    second each, played forever."""
    out = SIGNATURE + ihdr(width, height, 6, 8)
    out += chunk(b"acTL", struct.pack(">II", len(frames), 0))
    sequence = 0
    for k, rows in enumerate(frames):
        out += chunk(b"fcTL", struct.pack(">IIIIIHHBB", sequence, width,
                                          height, 0, 0, 1, 10, 0, 0))
        sequence += 1
        data = zlib.compress(rows, 9)
        if k == 0:
            out += chunk(b"IDAT", data)
        else:
            out += chunk(b"fdAT", struct.pack(">I", sequence) + data)
            sequence += 1
    return out + chunk(b"IEND", b"")


def made_inputs():
    """Inputs that need no shared data: photo-like, few colours, an
    animation, damaged."""
    inputs = {}
    w, h = 96, 64
    rows = b"".join(b"\0" + bytes((x * 7 + y * 3) % 256 if c < 3 else
                                  (255 if x < w // 2 else 40 + y * 3)
                                  for x in range(w) for c in range(4))
                    for y in range(h))
    inputs["made-gradient.png"] = png(w, h, 6, 8, rows)
    grey = b"".join(b"\0" + bytes((x // 8) * 16 for x in range(w))
                    for y in range(h))
    inputs["made-few-greys.png"] = png(w, h, 0, 8, grey)
    # An interlaced image: the pass layout is libpng's to undo, so the raw
    # rows of a 1x1 image (one pass, one pixel) keep it simple and valid.
    inputs["made-interlaced-1x1.png"] = png(1, 1, 2, 8, b"\0\x10\x20\x30",
                                            interlaced=True)
    inputs["made-animation.png"] = apng(w, h, [
        b"".join(b"\0" + bytes((x * 5 + y * 2 + 60 * f) % 256 if c < 3 else 255
                                for x in range(w) for c in range(4))
                 for y in range(h))
        for f in range(3)])
    good = inputs["made-gradient.png"]
    inputs["made-truncated.png"] = good[:len(good) // 2]
    inputs["made-not-a-png.png"] = b"GIF89a" + bytes(40)
    inputs["made-empty.png"] = b""
    return inputs


def too_large_input():
    """Declares 1,000,000 x 1,100 RGBA pixels: 4.4 GB, past what a 32-bit
    module can address; the compressed data is a few bytes."""
    return png(1000000, 1100, 6, 8, b"\0" * 16)


def native(tonaq, path, colours=256, sample=3, keep_output=False):
    """What `tonaq -v -n colours -s sample < path` gives (the settings as
    text or numbers): failed, in_size, the output's sha and size (and its
    bytes as output when keep_output), messages."""
    with open(path, "rb") as f:
        run = subprocess.run([tonaq, "-v", "-n", str(colours), "-s",
                              str(sample)], stdin=f, capture_output=True)
    answer = {"failed": run.returncode != 0, "in_size": os.path.getsize(path),
              "sha": hashlib.sha256(run.stdout).hexdigest(),
              "size": len(run.stdout),
              "messages": run.stderr.decode("latin-1")}
    if keep_output:
        answer["output"] = run.stdout
    return answer


def output_name(name):
    return (name[:-4] if name.endswith(".png") else name) + "-kv8.png"


def link_site(site, web_dir):
    """Links the page's own files into the served folder `site`."""
    for name in os.listdir(web_dir):
        if name not in ("cmake", "deps"):
            os.symlink(os.path.abspath(os.path.join(web_dir, name)),
                       os.path.join(site, name))


class PageTest:
    """A run of a page test: its arguments, the shared folder (or None),
    its Checker and the served folder that holds the page's files."""

    def __init__(self, args, site):
        self.args = args
        self.shared = shared_folder()
        self.check = Checker()
        self.site = site
        self.started = time.monotonic()

    def result(self):
        return self.check.result(self.started)


@contextlib.contextmanager
def page_test(prefix, *options):
    """The start of a test of the page: reads WEB_DIR TONAQ and `options`
    from the command line, exits with cdp.SKIP where Chromium is missing,
    and yields a PageTest whose served folder, a temporary folder named
    with `prefix`, holds the page's files of WEB_DIR."""
    parser = argparse.ArgumentParser()
    parser.add_argument("web_dir")
    parser.add_argument("tonaq")
    for option in options:
        parser.add_argument(option)
    args = parser.parse_args()
    if not cdp.find_chromium():
        print("SKIP: chromium not found (install chromium or set CHROMIUM)")
        sys.exit(cdp.SKIP)
    with tempfile.TemporaryDirectory(prefix=prefix) as site:
        link_site(site, args.web_dir)
        yield PageTest(args, site)


def write_inputs(folder, inputs):
    """Writes {name: bytes} into folder; returns {name: path}."""
    os.makedirs(folder, exist_ok=True)
    paths = {}
    for name, data in inputs.items():
        paths[name] = os.path.join(folder, name)
        with open(paths[name], "wb") as f:
            f.write(data)
    return paths


def wait_for_results(page, count, timeout=300):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done = page.evaluate(
            "document.querySelectorAll('#results > .result[data-status]').length")
        if done >= count:
            return
        time.sleep(0.1)
    raise TimeoutError(f"{count} results not done in {timeout} s")


# Runs in the page: every .result, with the bytes behind its links.
READ_RESULTS = """
(async () => {
  const hex = (buffer) => [...new Uint8Array(buffer)]
      .map((b) => b.toString(16).padStart(2, '0')).join('');
  const digest = async (url) =>
      hex(await crypto.subtle.digest('SHA-256',
                                     await (await fetch(url)).arrayBuffer()));
  const all = [...document.querySelectorAll('#results > .result')];
  const out = [];
  for (const li of all) {
    const after = li.querySelector('img.after');
    const link = li.querySelector('a.download');
    const original = li.querySelector('a.download-original');
    const before = li.querySelector('img.before');
    // Pictures decode after the result is shown.
    await Promise.all([before, after].map((img) => img?.decode().catch(() => {})));
    const text = (selector) => li.querySelector(selector)?.textContent;
    out.push({
      name: li.dataset.name, status: li.dataset.status,
      in_bytes: li.dataset.inBytes, out_bytes: li.dataset.outBytes,
      larger: li.hasAttribute('data-larger'),
      messages: text('.messages'),
      messages_hidden: !!li.querySelector('details:not([open]) > .messages'),
      saved: text('.saved'), larger_text: text('.larger'),
      reason: text('.reason'),
      before_loaded: !!before && before.complete && before.naturalWidth > 0,
      after_src: after?.src, after_width: after?.naturalWidth,
      after_sha: after ? await digest(after.src) : null,
      link_download: link?.getAttribute('download'),
      link_sha: link ? await digest(link.href) : null,
      original_download: original?.getAttribute('download'),
      original_sha: original ? await digest(original.href) : null,
    });
  }
  return out;
})()
"""


def compare_result(check, got, want, name, what):
    """A finished .result against the native program's answer `want`."""
    label = f"{what} {name}"
    check.expect(got.get("name") == output_name(name),
                 f"{label}: data-name {got['name']!r}")
    check.expect((got.get("status") != "0") == want["failed"],
                 f"{label}: data-status {got['status']} against native "
                 f"{'failure' if want['failed'] else 'success'}")
    check.expect(got.get("messages") == want["messages"],
                 f"{label}: messages {got['messages']!r} != {want['messages']!r}")
    check.expect(got.get("messages_hidden"),
                 f"{label}: the messages are not in a closed <details>")
    check.expect(got.get("in_bytes") == str(want["in_size"]),
                 f"{label}: data-in-bytes {got.get('in_bytes')}")
    if want["failed"]:
        check.expect(got.get("after_src") is None and got.get("link_sha") is None,
                     f"{label}: a failed file shows an output")
        check.expect(bool(got.get("reason")), f"{label}: no .reason")
        return
    check.expect(got.get("before_loaded"), f"{label}: img.before did not decode")
    check.expect((got.get("after_src") or "").startswith("blob:"),
                 f"{label}: img.after is not a blob URL")
    check.expect((got.get("after_width") or 0) > 0, f"{label}: img.after did not decode")
    check.expect(got.get("after_sha") == want["sha"],
                 f"{label}: img.after bytes differ from native")
    check.expect(got.get("link_sha") == want["sha"],
                 f"{label}: download link bytes differ from native")
    check.expect(got.get("link_download") == got.get("name"),
                 f"{label}: download name {got['link_download']!r}")
    check.expect(got.get("out_bytes") == str(want["size"]),
                 f"{label}: data-out-bytes {got['out_bytes']}")
    grows = want["size"] >= want["in_size"]
    check.expect(got.get("larger") == grows,
                 f"{label}: data-larger is {got.get('larger')} for "
                 f"{want['in_size']} -> {want['size']} bytes")
    shown = got.get("larger_text") if grows else got.get("saved")
    check.expect("%" in (shown or "") or (grows and "as large" in (shown or "")),
                 f"{label}: no saving or growth in per cent: {shown!r}")
