# SPDX-License-Identifier: MIT
"""The page of build-web/ in headless Chromium against the native tonaq.

    web_test.py WEB_DIR TONAQ

Serves WEB_DIR on a free loopback port and checks, for the same inputs and
settings, that the page gives what `tonaq -v -n N -s S < input` gives: the
status (0 or not), every output byte and every message. Through
window.tonaq.quantize over the shared PNG suites, corpus and photographs
(when TONAQ_SHARED_DIR has them) and over inputs made here, on WORKERS
workers at once; through the file picker with several files, a damaged one
among them; through a drop. The download links give the output bytes; a
file too large for the browser's memory fails with 24. Exits 77 when
Chromium is missing. (web_ui_test.py checks the rest of the page.)
"""

import concurrent.futures
import hashlib
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402
from webpage import (READ_RESULTS, compare_result, made_inputs,  # noqa: E402
                     native, page_test, too_large_input, wait_for_results,
                     write_inputs)

# (-n, -s) pairs for the suites and the corpus; the photographs, which take
# seconds each, run at the defaults and at one fast setting.
SETTINGS = [(256, 3), (64, 1), (16, 10), (2, 3), (300, 0)]
PHOTO_SETTINGS = [(256, 3), (64, 10)]
BATCH = 40  # quantize calls per evaluate, all at once
WORKERS = 4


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


# Runs in the page: fetches each input, converts them all at once and
# returns each one's status, the digest and size of its output, and the
# messages.
QUANTIZE_BATCH = """
(async (jobs) => {
  await tonaq.ready;
  const hex = (buffer) => [...new Uint8Array(buffer)]
      .map((b) => b.toString(16).padStart(2, '0')).join('');
  return Promise.all(jobs.map(async ([url, colours, sample]) => {
    const bytes = await (await fetch(url)).arrayBuffer();
    const r = await tonaq.quantize(bytes, {colours, sample});
    const out = r.output || new Uint8Array(0);
    return {status: r.status, output_is_bytes: out instanceof Uint8Array,
            sha: hex(await crypto.subtle.digest('SHA-256', out)),
            size: out.length, messages: r.messages};
  }));
})(%s)
"""


def main():
    with page_test("tonaq-web-") as test:
        args, shared, check, site = test.args, test.shared, test.check, test.site
        # The page's own files, the inputs made here and the shared data,
        # under one served folder.
        made = os.path.join(site, "made")
        jobs = []  # (url, file path, colours, sample)
        for name, path in write_inputs(made, made_inputs()).items():
            jobs += [("made/" + name, path, n, s) for n, s in SETTINGS]
        big = write_inputs(made, {"too-large.png": too_large_input()})["too-large.png"]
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
        native_seconds = time.monotonic() - test.started

        # /dev/shm is small in containers; Chromium then crashes on large pages.
        chromium = cdp.Chromium(extra_args=["--disable-dev-shm-usage"])
        with cdp.StaticServer(site) as server, chromium as browser:
            page = browser.new_page()
            page.call("Network.enable")
            page.navigate(server.url + f"/index.html?workers={WORKERS}")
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
                  f"{page_seconds:.1f} s on {WORKERS} workers", file=sys.stderr)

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
                    check.expect(got.get("status") == "24" and got.get("reason") ==
                                 "too large for the memory this browser gives the page",
                                 f"picker {name}: {got['status']} {got['reason']!r}")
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

    return test.result()


if __name__ == "__main__":
    sys.exit(main())
