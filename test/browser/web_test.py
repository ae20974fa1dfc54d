# SPDX-License-Identifier: MIT
"""The page of build-web/ in headless Chromium against the native tonaq.

    web_test.py WEB_DIR TONAQ [--screenshot PATH]

Serves WEB_DIR on a free loopback port and checks, for the same inputs and
settings, that the page gives what `tonaq -v -n N -s S < input` gives: the
status (0 or not), every output byte and every message. Through
window.tonaq.quantize over the shared PNG suites, corpus and photographs
(when TONAQ_SHARED_DIR has them) and over inputs made here; through the file
picker with several files, a damaged one among them; through a drop. The
download links give the output bytes; a file too large for the browser's
memory fails with 24. Exits 77 when Chromium is missing.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402
from support import Checker, shared_folder  # noqa: E402
from pngmake import SIGNATURE, chunk, ihdr, png  # noqa: E402

# (-n, -s) pairs for the suites and the corpus; the photographs, which take
# seconds each, run at the defaults and at one fast setting.
SETTINGS = [(256, 3), (64, 1), (16, 10), (2, 3), (300, 0)]
PHOTO_SETTINGS = [(256, 3), (64, 10)]
BATCH = 40  # quantize calls per evaluate


def apng(width, height, frames):
    """An animated RGBA PNG: the default image is the first of `frames`
    (each its filtered rows), every frame the whole canvas."""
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


def shared_inputs(shared):
    """(url path, file path, is a photograph) of every PNG under shared."""
    found = []
    for sub in ("testdata", "corpus", "bench"):
        top = os.path.join(shared, sub)
        for root, _dirs, files in os.walk(top):
            for name in sorted(files):
                if name.lower().endswith(".png"):
                    path = os.path.join(root, name)
                    rel = os.path.relpath(path, shared)
                    found.append(("shared/" + rel, path, sub == "bench"))
    return sorted(found)


def native(tonaq, path, colours, sample):
    with open(path, "rb") as f:
        run = subprocess.run([tonaq, "-v", "-n", str(colours), "-s",
                              str(sample)], stdin=f, capture_output=True)
    return {"failed": run.returncode != 0, "in_size": os.path.getsize(path),
            "sha": hashlib.sha256(run.stdout).hexdigest(),
            "size": len(run.stdout),
            "messages": run.stderr.decode("latin-1")}


# Runs in the page: fetches each input, converts it and returns its status,
# the digest and size of the output, and the messages.
QUANTIZE_BATCH = """
(async (jobs) => {
  await tonaq.ready;
  const hex = (buffer) => [...new Uint8Array(buffer)]
      .map((b) => b.toString(16).padStart(2, '0')).join('');
  const results = [];
  for (const [url, colours, sample] of jobs) {
    const bytes = await (await fetch(url)).arrayBuffer();
    const r = await tonaq.quantize(bytes, {colours, sample});
    const out = r.output || new Uint8Array(0);
    results.push({status: r.status, output_is_bytes: out instanceof Uint8Array,
                  sha: hex(await crypto.subtle.digest('SHA-256', out)),
                  size: out.length, messages: r.messages});
  }
  return results;
})(%s)
"""

# Runs in the page: every finished .result, with the bytes behind its links.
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
    const before = li.querySelector('img.before');
    out.push({
      name: li.dataset.name, status: li.dataset.status,
      in_bytes: li.dataset.inBytes, out_bytes: li.dataset.outBytes,
      messages: li.querySelector('.messages')?.textContent,
      saved: li.querySelector('.saved')?.textContent,
      failure: li.querySelector('.failure')?.textContent,
      before_loaded: !!before && before.complete,
      after_src: after?.src, after_width: after?.naturalWidth,
      after_sha: after ? await digest(after.src) : null,
      link_download: link?.getAttribute('download'),
      link_sha: link ? await digest(link.href) : null,
    });
  }
  return out;
})()
"""


def wait_for_results(page, count, timeout=300):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done = page.evaluate(
            "document.querySelectorAll('#results > .result[data-status]').length")
        if done >= count:
            return
        time.sleep(0.1)
    raise TimeoutError(f"{count} results not done in {timeout} s")


def compare_result(check, got, want, name, what):
    label = f"{what} {name}"
    check.expect(got.get("name") == name[:-4] + "-kv8.png"
                 if name.endswith(".png") else got.get("name") == name + "-kv8.png",
                 f"{label}: data-name {got['name']!r}")
    check.expect((got.get("status") != "0") == want["failed"],
                 f"{label}: data-status {got['status']} against native "
                 f"{'failure' if want['failed'] else 'success'}")
    check.expect(got.get("messages") == want["messages"],
                 f"{label}: messages {got['messages']!r} != {want['messages']!r}")
    check.expect(got.get("before_loaded"), f"{label}: img.before missing")
    check.expect(got.get("in_bytes") == str(want["in_size"]),
                 f"{label}: data-in-bytes {got.get('in_bytes')}")
    if want["failed"]:
        check.expect(got.get("after_src") is None and got.get("link_sha") is None,
                     f"{label}: a failed file shows an output")
        return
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
    check.expect("%" in (got.get("saved") or ""),
                 f"{label}: no size saved in per cent")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("web_dir")
    parser.add_argument("tonaq")
    parser.add_argument("--screenshot")
    args = parser.parse_args()

    if not cdp.find_chromium():
        print("SKIP: chromium not found (install chromium or set CHROMIUM)")
        return cdp.SKIP
    shared = shared_folder()

    check = Checker()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="tonaq-web-") as site:
        # The page's own files, the inputs made here and the shared data,
        # under one served folder.
        for name in os.listdir(args.web_dir):
            if name not in ("cmake", "deps"):
                os.symlink(os.path.abspath(os.path.join(args.web_dir, name)),
                           os.path.join(site, name))
        os.mkdir(os.path.join(site, "made"))
        jobs = []  # (url, file path, colours, sample)
        for name, data in made_inputs().items():
            path = os.path.join(site, "made", name)
            with open(path, "wb") as f:
                f.write(data)
            jobs += [("made/" + name, path, n, s) for n, s in SETTINGS]
        big = os.path.join(site, "made", "too-large.png")
        with open(big, "wb") as f:
            f.write(too_large_input())
        if shared:
            os.symlink(os.path.abspath(shared), os.path.join(site, "shared"))
            for url, path, photo in shared_inputs(shared):
                for n, s in PHOTO_SETTINGS if photo else SETTINGS:
                    jobs.append((url, path, n, s))

        # Half the machine, at most 8 processes: it is shared.
        processes = max(1, min(8, (os.cpu_count() or 2) // 2))
        with concurrent.futures.ThreadPoolExecutor(processes) as pool:
            wanted = list(pool.map(lambda j: native(args.tonaq, j[1], j[2], j[3]),
                                   jobs))
        native_seconds = time.monotonic() - started

        # /dev/shm is small in containers; Chromium then crashes on large pages.
        chromium = cdp.Chromium(extra_args=["--disable-dev-shm-usage"])
        with cdp.StaticServer(site) as server, chromium as browser:
            page = browser.new_page()
            page.call("Network.enable")
            page.navigate(server.url + "/index.html")
            page.evaluate("tonaq.ready")
            version = subprocess.run([args.tonaq, "-V"], capture_output=True,
                                     text=True).stderr
            check.expect(page.evaluate("tonaq.version") == version,
                         "tonaq.version is not the text of -V")
            fields = page.evaluate(
                "[document.querySelector('#colours').value,"
                " document.querySelector('#sample').value]")
            check.expect(fields == ["256", "3"],
                         f"#colours and #sample show {fields}, not the defaults")

            # window.tonaq.quantize over everything, in batches.
            page_started = time.monotonic()
            for start in range(0, len(jobs), BATCH):
                batch = jobs[start:start + BATCH]
                got = page.evaluate(QUANTIZE_BATCH % json.dumps(
                    [[url, n, s] for url, _p, n, s in batch]), timeout=600)
                for (url, _p, n, s), g, w in zip(batch, got, wanted[start:]):
                    label = f"quantize {url} -n {n} -s {s}"
                    check.expect((g["status"] != 0) == w["failed"],
                                 f"{label}: status {g['status']}")
                    check.expect(g["messages"] == w["messages"],
                                 f"{label}: messages {g['messages']!r} != "
                                 f"{w['messages']!r}")
                    check.expect(g["output_is_bytes"],
                                 f"{label}: output is not a Uint8Array")
                    if not w["failed"]:
                        check.expect(g["sha"] == w["sha"],
                                     f"{label}: output differs from native "
                                     f"({g['size']} against {w['size']} bytes)")
            page_seconds = time.monotonic() - page_started
            print(f"quantize: {len(jobs)} runs; native {native_seconds:.1f} s "
                  f"on {processes} processes, page "
                  f"{page_seconds:.1f} s on one worker", file=sys.stderr)

            # Too large for the browser: 24, said in the messages and on show.
            got = page.evaluate(QUANTIZE_BATCH % json.dumps(
                [["made/too-large.png", 256, 3]]))[0]
            check.expect(got.get("status") == 24, f"too large: status {got['status']}")
            check.expect("unable to allocate image data" in got.get("messages"),
                         f"too large: messages {got['messages']!r}")

            # The picker: several files, damaged ones among the good.
            picked = ["made-truncated.png", "made-animation.png",
                      "made-few-greys.png",
                      "made-not-a-png.png"]
            sample = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                  "..", "..", "sample", "sample.png")
            paths = [sample] + [os.path.join(site, "made", n) for n in picked]
            if shared:
                paths.insert(1, os.path.join(shared, "bench", "kodim23.png"))
            paths.append(big)
            page.set_input_files("#file", paths)
            wait_for_results(page, len(paths))
            shown = page.evaluate(READ_RESULTS)
            check.expect(len(shown) == len(paths),
                         f"picker: {len(shown)} results for {len(paths)} files")
            for path, got in zip(paths, shown):
                name = os.path.basename(path)
                if path == big:
                    check.expect(got.get("status") == "24" and
                                 "too large" in (got.get("failure") or ""),
                                 f"picker {name}: {got['status']} {got['failure']!r}")
                    continue
                compare_result(check, got, native(args.tonaq, path, 256, 3),
                               name, "picker")
            # A click on each download link saves the output's bytes.
            downloads = os.path.join(site, "downloads")
            os.mkdir(downloads)
            page.call("Page.setDownloadBehavior", behavior="allow",
                      downloadPath=downloads)
            page.evaluate("""document.querySelectorAll('#results a.download')
                             .forEach((a) => a.click())""")
            saved = {}
            good = [(p, g) for p, g in zip(paths, shown) if g.get("link_sha")]
            deadline = time.monotonic() + 60
            while len(saved) < len(good) and time.monotonic() < deadline:
                for name in os.listdir(downloads):
                    if not name.endswith(".crdownload"):
                        with open(os.path.join(downloads, name), "rb") as f:
                            saved[name] = hashlib.sha256(f.read()).hexdigest()
                time.sleep(0.1)
            for path, got in good:
                check.expect(saved.get(got.get("name")) ==
                             native(args.tonaq, path, 256, 3)["sha"],
                             f"download of {got.get('name')}: not the native bytes")
            check.expect(len(saved) == len(good),
                         f"{len(saved)} downloads for {len(good)} links")

            if args.screenshot:
                page.set_viewport(1000, 1400)
                page.screenshot(args.screenshot)

            # A drop of two files at -n 64 -s 1, as the fields say.
            page.evaluate("document.querySelector('#clear').click()")
            page.evaluate("""(() => {
              for (const [id, v] of [['#colours', '64'], ['#sample', '1']])
                document.querySelector(id).value = v; })()""")
            dropped = ["made-gradient.png", "made-empty.png"]
            page.evaluate("""(async (names) => {
              const data = new DataTransfer();
              for (const name of names) {
                const bytes = await (await fetch('made/' + name)).arrayBuffer();
                data.items.add(new File([bytes], name, {type: 'image/png'}));
              }
              document.querySelector('#drop').dispatchEvent(new DragEvent(
                  'drop', {dataTransfer: data, bubbles: true, cancelable: true}));
            })(%s)""" % json.dumps(dropped))
            wait_for_results(page, len(dropped))
            shown = page.evaluate(READ_RESULTS)
            check.expect(len(shown) == len(dropped),
                         f"drop: {len(shown)} results for {len(dropped)} files")
            for name, got in zip(dropped, shown):
                compare_result(check, got, native(
                    args.tonaq, os.path.join(site, "made", name), 64, 1),
                    name, "drop")
            check.expect(not page.console, f"page console: {page.console}")
            # Nothing left the browser: every request of the page went to
            # its own server, or to blob URLs. (The worker's own requests,
            # the module's two files, are not reported to this session.)
            page.evaluate("1")  # collects the events that arrived meanwhile
            requests = [e["request"]["url"] for e in
                        page.take_events("Network.requestWillBeSent")]
            check.expect(any(u.endswith("/worker.js") for u in requests),
                         f"the worker's request was not seen: {requests[:5]}")
            elsewhere = [u for u in requests
                         if not u.startswith((server.url + "/", "blob:"))]
            check.expect(not elsewhere, f"requests elsewhere: {elsewhere[:5]}")

    return check.result(started)


if __name__ == "__main__":
    sys.exit(main())
