# SPDX-License-Identifier: MIT
"""The page of build-web/ as people use it, in headless Chromium.

    web_ui_test.py WEB_DIR TONAQ [--screenshots DIR]

Through the real keyboard and mouse of the DevTools protocol, against the
native tonaq where bytes are concerned:
- the labels, the drop zone's keys (Enter and Space open the picker) and
  the live region;
- the fields: every invalid value marked, nothing converted until mended,
  then the mended settings used (large values as the command line reads
  them);
- the results: pictures with captions and sizes, the saving or the growth
  (data-larger, the original offered), the plain reasons of failures, the
  summary's totals, and the ZIP of every output against the native bytes;
- the comparison view, opened by keyboard and by mouse: zoom, split and
  panning change what is drawn, Escape closes it, an animation plays in
  both halves;
- results in the order given with 8 workers;
- a worker's own behaviour, seen from inside it: the progress it reports
  and the page's bar (never falling, three phases), a fresh module after
  an exception, the input freed, addresses past 2 GiB;
- the bar of a 4-megapixel photograph as the frames draw it: at least
  three values, never falling, two changes or more while the module runs,
  and the conversion's reports in order, at least every tenth;
- a 390x844 phone: no text box with mostly one-word lines, no word out of
  its box, "Choose PNG files";
- the page opened from file:// says how to serve it.
With --screenshots DIR it writes web-page.png (the results) and
web-compare.png (the comparison view) there, as the README shows them.
Exits 77 when Chromium is missing.
"""

import hashlib
import io
import json
import os
import struct
import sys
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402
from pngmake import chunk, png  # noqa: E402
from webpage import (READ_RESULTS, compare_result, made_inputs,  # noqa: E402
                     native, output_name, page_test, too_large_input,
                     wait_for_results, write_inputs)

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "..", "sample", "sample.png")
BROWSER_MEMORY = "too large for the memory this browser gives the page"


def detailed(width, height):
    """An RGB image with detail everywhere, so that every part of a view
    of it looks different."""
    rows = []
    for y in range(height):
        row = bytearray(b"\0")
        for x in range(width):
            row += bytes(((x * 3 + y) % 256, (y * 5 + (x ^ y)) % 256,
                          (x * y // 7) % 256))
        rows.append(bytes(row))
    return png(width, height, 2, 8, b"".join(rows))


# Wider than a phone's line, with no place to break: it must break anyway,
# not overflow.
LONG_NAME = "PanoramaOfTheHarbourAtSunsetFromTheLighthouse2025.png"


def ui_inputs():
    inputs = made_inputs()
    inputs[LONG_NAME] = inputs["made-gradient.png"]
    inputs["made-detailed.png"] = detailed(480, 320)
    # Grows: a palette and its chunks outweigh one pixel a row.
    inputs["made-tall-1x5000.png"] = png(1, 5000, 2, 8, b"".join(
        b"\0" + bytes((y % 256, y * 3 % 256, y * 7 % 256)) for y in range(5000)))
    inputs["made-photo-jpeg.png"] = (b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01"
                                     + bytes(120))
    inputs["made-webp.png"] = (b"RIFF" + struct.pack("<I", 40) + b"WEBPVP8 "
                               + bytes(36))
    inputs["made-notes.png"] = b"Notes: this file holds only some text.\n"
    inputs["too-large.png"] = too_large_input()
    # A few MB of input in a tiny image: a private chunk, which the program
    # passes over.
    inputs["made-big-chunk.png"] = png(
        8, 8, 0, 8, b"".join(b"\0" + bytes(range(0, 256, 32)) for _ in range(8)),
        extra_chunks=chunk(b"prVt", os.urandom(4_000_000)))
    return inputs


SET_FIELD = """((id, text) => {
  const input = document.getElementById(id);
  input.value = text;
  input.dispatchEvent(new Event('input', {bubbles: true}));
})(%s, %s)"""

RECT = """((selector) => {
  const r = document.querySelector(selector).getBoundingClientRect();
  return {x: r.x, y: r.y, width: r.width, height: r.height};
})(%s)"""


def rect(page, selector):
    return page.evaluate(RECT % json.dumps(selector))


def centre(r):
    return (r["x"] + r["width"] / 2, r["y"] + r["height"] / 2)


def set_field(page, field, text):
    page.evaluate(SET_FIELD % (json.dumps(field), json.dumps(text)))


def give(page, paths, clear=True, timeout=300):
    """Gives files to the picker (after clearing the finished results) and
    waits for them all."""
    if clear:
        page.evaluate("document.querySelector('#clear').click()")
    page.set_input_files("#file", paths)
    wait_for_results(page, len(paths), timeout)
    return page.evaluate(READ_RESULTS)


def shot(page, r, path):
    """The bytes of a screenshot of the viewport's rectangle r (the clip
    of a screenshot is in the document's coordinates)."""
    x, y = page.evaluate("[window.scrollX, window.scrollY]")
    page.screenshot(path, clip={"x": r["x"] + x, "y": r["y"] + y,
                                "width": r["width"], "height": r["height"]})
    with open(path, "rb") as f:
        return f.read()


def ax_node(page, selector):
    """The accessibility tree's node of the element `selector`."""
    root = page.call("DOM.getDocument")["root"]["nodeId"]
    node = page.call("DOM.querySelector", nodeId=root, selector=selector)["nodeId"]
    return page.call("Accessibility.getPartialAXTree", nodeId=node,
                     fetchRelatives=False)["nodes"][0]


# ---- Labels, keys and the live region ----

def check_labels_and_keys(check, page):
    file_node = ax_node(page, "#file")
    check.expect(file_node.get("name", {}).get("value") ==
                 "Drop PNG files here, or click to choose them",
                 f"#file's accessible name: {file_node.get('name')}")
    check.expect(page.evaluate("document.querySelector('#file').labels.length") == 1,
                 "#file has no <label>")
    drop = ax_node(page, "#drop")
    check.expect(drop.get("role", {}).get("value") == "button",
                 f"#drop's role: {drop.get('role')}")
    results = ax_node(page, "#results")
    live = [p["value"]["value"] for p in results.get("properties", [])
            if p["name"] == "live"]
    check.expect(live == ["polite"], f"#results is not a polite live region: {live}")
    for field, label in (("colours", "Colours"), ("sample", "Sample factor")):
        name = ax_node(page, "#" + field).get("name", {}).get("value")
        check.expect(name == label, f"#{field}'s accessible name: {name!r}, not {label!r}")

    # The zone is reached with Tab and opens the picker with Enter or Space.
    page.call("Page.setInterceptFileChooserDialog", enabled=True)
    page.evaluate("document.activeElement.blur()")
    for _ in range(12):
        page.press("Tab")
        if page.evaluate("document.activeElement.id") == "drop":
            break
    check.expect(page.evaluate("document.activeElement.id") == "drop",
                 "Tab does not reach #drop")
    for key in ("Enter", " "):
        page.take_events("Page.fileChooserOpened")
        page.press(key)
        try:
            page.wait_event("Page.fileChooserOpened", timeout=5)
            opened = True
        except TimeoutError:
            opened = False
        check.expect(opened, f"{key!r} on #drop does not open the picker")
    page.call("Page.setInterceptFileChooserDialog", enabled=False)


# ---- The fields ----

INVALID = {"colours": ["", " ", "0", "1", "257", "-5", "+5", "2.5", "1e2",
                       "abc", "64abc", "0x10", "99999999999"],
           "sample": ["", "0", "-1", "+3", "1.5", "x", "3 4"]}
# Valid texts, converted each as the command line converts the same text.
VALID = [("colours", "2"), ("colours", "256"), ("colours", " 16 "),
         ("colours", "007"), ("sample", "1"), ("sample", "2147483648"),
         ("sample", "4294967298"), ("sample", "99999999999")]

FIELD_STATE = """((id) => {
  const input = document.getElementById(id);
  const note = document.getElementById(id + '-note');
  return {invalid: input.getAttribute('aria-invalid'),
          note: note.checkVisibility() ? note.textContent : null};
})(%s)"""

PENDING = """[...document.querySelectorAll('#results > .result')].map((li) => ({
  status: li.dataset.status ?? null,
  state: li.querySelector('.state')?.textContent,
  running: !!li.querySelector('progress')}))"""


def check_fields(check, page, env):
    for field, texts in INVALID.items():
        for text in texts:
            set_field(page, field, text)
            state = page.evaluate(FIELD_STATE % json.dumps(field))
            check.expect(state["invalid"] == "true" and state["note"],
                         f"#{field} = {text!r}: not marked invalid ({state})")
        set_field(page, field, "3" if field == "sample" else "256")
        state = page.evaluate(FIELD_STATE % json.dumps(field))
        check.expect(state["invalid"] is None and state["note"] is None,
                     f"#{field} mended: still marked ({state})")

    # Nothing converts while a field is invalid; mended, the file converts
    # with the mended settings.
    gradient = env["made"]["made-gradient.png"]
    page.evaluate("document.querySelector('#clear').click()")
    set_field(page, "colours", "0")
    page.set_input_files("#file", [gradient])
    time.sleep(1.5)
    pending = page.evaluate(PENDING)
    check.expect(pending == [{"status": None, "state": "waiting for valid settings",
                              "running": False}],
                 f"a file given with #colours 0 did not wait: {pending}")
    set_field(page, "sample", "2.5")
    set_field(page, "colours", "16")
    time.sleep(1.0)
    pending = page.evaluate(PENDING)
    check.expect(len(pending) == 1 and pending[0]["status"] is None,
                 f"a file converted with #sample 2.5: {pending}")
    set_field(page, "sample", "7")
    wait_for_results(page, 1, timeout=60)
    got = page.evaluate(READ_RESULTS)
    compare_result(check, got[0], native(env["tonaq"], gradient, 16, 7),
                   "made-gradient.png", "mended fields, -n 16 -s 7:")

    for field, text in VALID:
        set_field(page, field, text)
        colours, sample = page.evaluate(
            "[document.querySelector('#colours').value,"
            " document.querySelector('#sample').value]")
        got = give(page, [gradient], timeout=30)
        compare_result(check, got[0], native(env["tonaq"], gradient, colours, sample),
                       "made-gradient.png", f"#{field} = {text!r}:")
        set_field(page, field, "3" if field == "sample" else "256")


# ---- Results, reasons, summary and ZIP ----

def check_size(check, figure_size, size_bytes, label):
    """The size on show: B under 1000 bytes, else kB or MB (1000 and
    1000000 bytes) to three digits, the exact count in the title."""
    text, title = figure_size
    check.expect(title == f"{size_bytes:,} bytes", f"{label}: size title {title!r}")
    number, unit = text.split()
    factor = {"B": 1, "kB": 1e3, "MB": 1e6}.get(unit)
    want_unit = "B" if size_bytes < 1000 else "kB" if size_bytes < 999500 else "MB"
    check.expect(unit == want_unit, f"{label}: {text!r} for {size_bytes} bytes")
    if factor:
        check.expect(abs(float(number) * factor - size_bytes) <= 0.005 * size_bytes + 0.5,
                     f"{label}: {text!r} for {size_bytes} bytes")


FIGURES = """[...document.querySelectorAll('#results > .result')].map((li) => {
  const fig = (kind) => {
    const f = li.querySelector(`figure.${kind}`);
    if (!f) return null;
    const size = f.querySelector('figcaption .size');
    return {caption: f.querySelector('figcaption').textContent,
            alt: f.querySelector(`img.${kind}`).alt,
            size: [size.textContent, size.title]};
  };
  const colour = (selector) => {
    const e = li.querySelector(selector);
    return e ? getComputedStyle(e).color : null;
  };
  return {before: fig('before'), after: fig('after'),
          saved_colour: colour('.saved'), larger_colour: colour('.larger')};
})"""

REASONS = {
    "made-photo-jpeg.png": "not a PNG file: it is a JPEG image",
    "made-not-a-png.png": "not a PNG file: it is a GIF image",
    "made-webp.png": "not a PNG file: it is a WebP image",
    "made-notes.png": "not a PNG file: it is not an image",
    "made-empty.png": "not a PNG file: the file is empty",
    "made-truncated.png": "the file is damaged or cut short",
    "too-large.png": BROWSER_MEMORY,
}


def read_zip(downloads, name, timeout=30):
    path = os.path.join(downloads, name)
    deadline = time.monotonic() + timeout
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.1)
    with open(path, "rb") as f:
        return zipfile.ZipFile(io.BytesIO(f.read()))


def check_results(check, page, env, screenshots):
    made = env["made"]
    good = [SAMPLE, made["made-detailed.png"], made["made-tall-1x5000.png"],
            made["made-interlaced-1x1.png"], made["made-big-chunk.png"]]
    if env["shared"]:
        good.insert(1, os.path.join(env["shared"], "bench", "kodim23.png"))
    failing = [made[n] for n in REASONS]
    # The sample twice: its outputs' names collide in the ZIP.
    paths = [good[0], failing[0]] + good[1:] + failing[1:] + [SAMPLE]
    shown = give(page, paths)
    figures = page.evaluate(FIGURES)
    check.expect(len(shown) == len(paths), f"{len(shown)} results for {len(paths)}")
    wanted = [native(env["tonaq"], p, keep_output=True) for p in paths]
    for path, got, fig, want in zip(paths, shown, figures, wanted):
        name = os.path.basename(path)
        label = f"results {name}"
        if name == "too-large.png":
            check.expect(got["status"] == "24", f"{label}: status {got['status']}")
        else:
            compare_result(check, got, want, name, "results")
        if name in REASONS:
            check.expect(got.get("reason") == REASONS[name],
                         f"{label}: reason {got.get('reason')!r}")
        before = fig["before"]
        check.expect(before and before["caption"].startswith("Before ")
                     and before["alt"] == f"Before: {name}",
                     f"{label}: figure.before {before}")
        if before:
            check_size(check, before["size"], os.path.getsize(path), label)
        if want["failed"]:
            check.expect(fig["after"] is None, f"{label}: a failure shows an after")
            continue
        after = fig["after"]
        check.expect(after and after["caption"].startswith("After ")
                     and after["alt"] == f"After: {output_name(name)}",
                     f"{label}: figure.after {after}")
        if after:
            check_size(check, after["size"], want["size"], label)
        grows = want["size"] >= want["in_size"]
        if grows:
            check.expect(got.get("original_download") == name and
                         got.get("original_sha") == hashlib.sha256(
                             open(path, "rb").read()).hexdigest(),
                         f"{label}: grows, and a.download-original is "
                         f"{got.get('original_download')!r}")
            check.expect(fig["larger_colour"] not in (None, fig_green(figures)),
                         f"{label}: the growth is shown in {fig['larger_colour']}")
            check.expect("larger than the original" in (got.get("larger_text") or ""),
                         f"{label}: growth text {got.get('larger_text')!r}")
        else:
            check.expect(got.get("original_download") is None,
                         f"{label}: offers the original though it shrank")
    check.expect(any(w["size"] >= w["in_size"] for w in wanted if not w["failed"]),
                 "no output grows: the growth is not tested")

    # The summary's totals, over the successful files.
    summary = page.evaluate("""(() => { const s = document.querySelector('#summary');
      return {in: s.dataset.inBytes, out: s.dataset.outBytes, text: s.textContent,
              hidden: s.hidden}; })()""")
    ok = [w for w in wanted if not w["failed"]]
    check.expect(summary["in"] == str(sum(w["in_size"] for w in ok)) and
                 summary["out"] == str(sum(w["size"] for w in ok)),
                 f"summary {summary} against {len(ok)} successful files")
    check.expect(f"{len(paths)} of {len(paths)} files done, "
                 f"{len(paths) - len(ok)} failed" in summary["text"]
                 and not summary["hidden"], f"summary text {summary['text']!r}")

    # The ZIP: every successful output under its output name, in order.
    page.call("Page.setDownloadBehavior", behavior="allow",
              downloadPath=env["downloads"])
    r = rect(page, "#download-all")
    page.click(*centre(r))
    archive = read_zip(env["downloads"], "tonaq-kv8.zip")
    names = [output_name(os.path.basename(p))
             for p, w in zip(paths, wanted) if not w["failed"]]
    names[-1] = names[-1].replace("-kv8.png", " (2)-kv8.png")
    check.expect(archive.namelist() == names,
                 f"ZIP entries {archive.namelist()} != {names}")
    check.expect(archive.testzip() is None, "ZIP: a damaged entry")
    for name, want in zip(names, ok):
        if name in archive.namelist():
            check.expect(archive.read(name) == want["output"],
                         f"ZIP {name}: not the native bytes")

    if screenshots:
        # The README's picture: a saving, a failure and a growth.
        batch = [SAMPLE, made["made-photo-jpeg.png"], made["made-few-greys.png"]]
        if env["shared"]:
            batch.insert(1, os.path.join(env["shared"], "bench", "kodim23.png"))
        give(page, batch)
        page.set_viewport(1000, 1500)
        page.screenshot(os.path.join(screenshots, "web-page.png"))
        page.set_viewport(1280, 800)


def fig_green(figures):
    """The colour of a saving, as the page shows it."""
    return next((f["saved_colour"] for f in figures if f["saved_colour"]), None)


# ---- The comparison view ----

DIALOG = """(() => {
  const d = document.querySelector('#compare');
  const stage = d.querySelector('.stage').getBoundingClientRect();
  const frame = d.querySelector('.frame').getBoundingClientRect();
  const imgs = [...d.querySelectorAll('.frame img')];
  return {open: d.open, split: d.querySelector('input.split').value,
          focused: document.activeElement.className,
          stage: [stage.x, stage.y, stage.width, stage.height],
          frame: [frame.x, frame.y, frame.width, frame.height],
          boxes: imgs.map((i) => { const r = i.getBoundingClientRect();
                                    return [r.x, r.y, r.width, r.height]; }),
          alts: imgs.map((i) => i.alt),
          natural: [imgs[1].naturalWidth, imgs[1].naturalHeight],
          rendering: imgs.map((i) => getComputedStyle(i).imageRendering),
          clip: imgs[1].style.clipPath};
})()"""


def open_comparison_of(page, index, how):
    """Opens the comparison of the index-th result by keyboard or mouse."""
    selector = f"#results > .result:nth-child({index + 1}) button.compare"
    page.evaluate(f"document.querySelector({json.dumps(selector)}).scrollIntoView()")
    if how == "keyboard":
        page.evaluate(f"document.querySelector({json.dumps(selector)}).focus()")
        page.press("Enter")
    else:
        page.click(*centre(rect(page, selector)))
    deadline = time.monotonic() + 10
    while not page.evaluate("document.querySelector('#compare').open"):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    page.evaluate("Promise.all([...document.querySelectorAll('#compare img')]"
                  ".map((i) => i.decode()))")
    return True


def check_comparison(check, page, env, screenshots):
    # Few colours, so that before and after differ on every part.
    set_field(page, "colours", "8")
    detailed_path = env["made"]["made-detailed.png"]
    give(page, [detailed_path, env["made"]["made-animation.png"]])
    set_field(page, "colours", "256")
    photo = os.path.join(env["shared"], "bench", "kodim23.png") if env["shared"] else None
    if photo:
        give(page, [photo], clear=False)
    tmp = env["tmp"]

    for how in ("keyboard", "mouse"):
        check.expect(open_comparison_of(page, 0, how), f"{how} does not open #compare")
        state = page.evaluate(DIALOG)
        check.expect(state["focused"] == "split", f"{how}: the split slider has no focus")
        page.press("Escape")
        check.expect(not page.evaluate("document.querySelector('#compare').open"),
                     f"{how}: Escape does not close #compare")

    open_comparison_of(page, 0, "mouse")
    state = page.evaluate(DIALOG)
    frame = dict(zip(("x", "y", "width", "height"), state["frame"]))
    width, height = state["natural"]
    check.expect([width, height] == [480, 320], f"natural size {state['natural']}")
    check.expect(state["alts"] == ["Before: made-detailed-kv8.png",
                                   "After: made-detailed-kv8.png"],
                 f"the pictures' alt texts: {state['alts']}")
    check.expect(state["boxes"][0] == state["boxes"][1] == state["stage"],
                 f"before and after are not in one box: {state['boxes']}")
    # fit: the whole picture inside the frame, touching it on one axis.
    sx, sy, sw, sh = state["stage"]
    inside = (sx >= frame["x"] - 0.5 and sy >= frame["y"] - 0.5 and
              sx + sw <= frame["x"] + frame["width"] + 0.5 and
              sy + sh <= frame["y"] + frame["height"] + 0.5)
    touches = (abs(sw - frame["width"]) < 1 or abs(sh - frame["height"]) < 1)
    check.expect(inside and touches, f"fit: {state['stage']} in {state['frame']}")
    drawn = {"fit": shot(page, frame, os.path.join(tmp, "fit.png"))}

    for zoom in ("1", "2", "4"):
        page.click(*centre(rect(page, f'#compare button[data-zoom="{zoom}"]')))
        state = page.evaluate(DIALOG)
        check.expect(abs(state["stage"][2] - width * int(zoom)) < 0.5 and
                     abs(state["stage"][3] - height * int(zoom)) < 0.5,
                     f"zoom {zoom}: the picture is {state['stage'][2:]} CSS pixels")
        check.expect(state["rendering"] == ["pixelated", "pixelated"],
                     f"zoom {zoom}: image-rendering {state['rendering']}")
        drawn[zoom] = shot(page, frame, os.path.join(tmp, f"zoom{zoom}.png"))
    check.expect(len(set(drawn.values())) == 4,
                 "fit, 1, 2 and 4 do not all draw differently")

    # The split moves with the arrow keys and changes what is drawn right
    # of the old split; dragging moves the picture and leaves the split.
    page.evaluate("document.querySelector('#compare input.split').focus()")
    before_split = page.evaluate(DIALOG)
    band = dict(frame, x=frame["x"] + frame["width"] * 0.52, width=frame["width"] * 0.1)
    band_before = shot(page, band, os.path.join(tmp, "band0.png"))
    for _ in range(10):
        page.press("ArrowRight")
    state = page.evaluate(DIALOG)
    check.expect(state["split"] == "60", f"ten ArrowRight: split {state['split']}")
    check.expect(shot(page, band, os.path.join(tmp, "band1.png")) != band_before,
                 "moving the split does not change what is drawn")
    check.expect(before_split["stage"] == state["stage"], "the split moved the picture")
    page.press("ArrowLeft")
    state = page.evaluate(DIALOG)
    check.expect(state["split"] == "59", "ArrowLeft does not move the split")

    start = centre(frame)
    page.drag(start, (start[0] - 150, start[1] - 80))
    dragged = page.evaluate(DIALOG)
    moved = (dragged["stage"][0] - state["stage"][0],
             dragged["stage"][1] - state["stage"][1])
    check.expect(abs(moved[0] + 150) < 1 and abs(moved[1] + 80) < 1,
                 f"dragging by (-150, -80) moved the picture by {moved}")
    check.expect(dragged["split"] == "59" and dragged["clip"] == state["clip"],
                 f"dragging changed the split: {dragged['split']} {dragged['clip']}")
    check.expect(shot(page, frame, os.path.join(tmp, "dragged.png")) != drawn["4"],
                 "dragging does not change what is drawn")
    page.click(*centre(rect(page, "#compare button.close")))
    check.expect(not page.evaluate("document.querySelector('#compare').open"),
                 "the close button does not close #compare")

    # The animation plays in both halves.
    open_comparison_of(page, 1, "mouse")
    page.click(*centre(rect(page, '#compare button[data-zoom="1"]')))
    stage = dict(zip(("x", "y", "width", "height"), page.evaluate(DIALOG)["stage"]))
    halves = {"before": dict(stage, width=stage["width"] * 0.4),
              "after": dict(stage, x=stage["x"] + stage["width"] * 0.6,
                            width=stage["width"] * 0.4)}
    seen = {side: set() for side in halves}
    for k in range(8):
        for side, r in halves.items():
            seen[side].add(shot(page, r, os.path.join(tmp, f"anim-{side}.png")))
        time.sleep(0.07)
    for side, frames in seen.items():
        check.expect(len(frames) >= 2,
                     f"the animation does not play in the {side} half")
    page.press("Escape")

    if screenshots:
        # The README's picture: a photograph at 2x, split in the middle.
        open_comparison_of(page, 2 if photo else 0, "mouse")
        page.click(*centre(rect(page, '#compare button[data-zoom="2"]')))
        page.screenshot(os.path.join(screenshots, "web-compare.png"))
        page.press("Escape")


# ---- Workers ----

ORDER_WATCH = """(() => {
  window.finished = [];
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.attributeName === 'data-status') window.finished.push(r.target.dataset.name);
    }
  }).observe(document.querySelector('#results'),
             {subtree: true, attributes: true, attributeFilter: ['data-status']});
})()"""


def page_with_workers(check, browser, env, count):
    """A page of ?workers=count, loaded, with its workers attached: it must
    say and have that many."""
    page = browser.new_page()
    page.attach_workers()
    page.navigate(env["url"] + f"/index.html?workers={count}")
    page.evaluate("tonaq.ready")
    workers = page.workers()
    check.expect(page.evaluate("tonaq.workers") == count and len(workers) == count,
                 f"?workers={count}: tonaq.workers {page.evaluate('tonaq.workers')}, "
                 f"{len(workers)} workers")
    return page, workers


def check_order(check, browser, env):
    page, _ = page_with_workers(check, browser, env, 8)
    made = env["made"]
    # The slowest first, so that the others finish before it.
    paths = [made["made-detailed.png"], made["made-gradient.png"],
             made["made-truncated.png"], made["made-few-greys.png"], SAMPLE,
             made["made-animation.png"], made["made-interlaced-1x1.png"],
             made["made-notes.png"], made["made-tall-1x5000.png"],
             made["made-webp.png"], made["made-gradient.png"],
             made["made-few-greys.png"]]
    page.evaluate(ORDER_WATCH)
    shown = give(page, paths, clear=False)
    finished = page.evaluate("window.finished")
    names = [output_name(os.path.basename(p)) for p in paths]
    check.expect([g["name"] for g in shown] == names,
                 f"8 workers: results out of order: {[g['name'] for g in shown]}")
    check.expect(finished != names,
                 "8 workers: finished in the order given, so the order is untested")
    for path, got in zip(paths, shown):
        compare_result(check, got, native(env["tonaq"], path),
                       os.path.basename(path), "8 workers:")
    check.expect(not page.console, f"8 workers: page console: {page.console}")
    page.close()

    page = browser.new_page(env["url"] + "/index.html")
    want = page.evaluate("Math.min(navigator.hardwareConcurrency, 8)")
    check.expect(page.evaluate("tonaq.workers") == want,
                 f"default tonaq.workers {page.evaluate('tonaq.workers')}, not {want}")
    page.close()


# Every report the page hears, as given and as the bar then stands.
PROGRESS_WATCH = """(() => {
  window.progressSeen = [];
  const show = window.showProgress;
  window.showProgress = (li, phase, fraction) => {
    show(li, phase, fraction);
    const bar = li.querySelector('progress');
    window.progressSeen.push({phase: Number(bar.dataset.phase),
                              value: bar.hasAttribute('value') ? bar.value : null,
                              state: li.querySelector('.state').textContent,
                              reported: [phase, fraction]});
  };
})()"""

# Reports from inside the module's run, as its hook gives them: a fall
# within a phase, and a phase that goes back, which the bar must not follow.
FAKE_PROGRESS = """(() => {
  self.realQuantize = module._tq_quantize_png_progress;
  module._tq_quantize_png_progress = (...args) => {
    for (const [phase, fraction] of [[1, 0.2], [1, 0.1], [0, 0.9], [2, 0.5],
                                     [2, 0.4], [2, 1]]) {
      reportProgress(phase, fraction);
    }
    return self.realQuantize(...args);
  };
})()"""

QUANTIZE = """(async (url) => {
  const r = await tonaq.quantize(await (await fetch(url)).arrayBuffer());
  const hex = (b) => [...new Uint8Array(b)].map((x) => x.toString(16).padStart(2, '0')).join('');
  return {status: r.status, messages: r.messages,
          sha: r.output ? hex(await crypto.subtle.digest('SHA-256', r.output)) : null};
})(%s)"""

# Takes every free piece of the module's memory below 2 GiB, so that what
# is allocated next lies above it.
FILL_LOW_MEMORY = """(() => {
  const M = module;
  for (let size = 1 << 28; size >= 16; size >>= 1) {
    for (;;) {
      const p = M._malloc(size) >>> 0;
      if (p === 0) return false;
      if (p >= 2 ** 31) { M._free(p); break; }
    }
  }
  const probe = M._malloc(16) >>> 0;
  M._free(probe);
  return probe >= 2 ** 31;
})()"""


def check_worker(check, browser, env):
    page, workers = page_with_workers(check, browser, env, 1)
    worker = workers[0]
    gradient = env["made"]["made-gradient.png"]
    want = native(env["tonaq"], gradient)

    def quantize_matches(label):
        got = page.evaluate(QUANTIZE % json.dumps("made/made-gradient.png"))
        check.expect(got["status"] == 0 and got["sha"] == want["sha"] and
                     got["messages"] == want["messages"],
                     f"{label}: {got['status']}, not the native bytes")

    # The progress the worker reports, and the bar: never falling, phases
    # only forward, the three phases named.
    page.evaluate(PROGRESS_WATCH)
    worker.evaluate(FAKE_PROGRESS)
    got = give(page, [gradient])
    worker.evaluate("module._tq_quantize_png_progress = self.realQuantize")
    compare_result(check, got[0], want, "made-gradient.png", "progress:")
    seen = [{k: s[k] for k in ("phase", "value", "state")}
            for s in page.evaluate("window.progressSeen")]
    values = [s["value"] or 0 for s in seen]
    phases = [s["phase"] for s in seen]
    check.expect(values == sorted(values) and phases == sorted(phases),
                 f"progress fell: {seen}")
    check.expect(seen and seen[0] == {"phase": 0, "value": None, "state": "reading"},
                 f"progress does not start reading, indeterminate: {seen[:1]}")
    states = [s["state"] for s in seen]
    check.expect(states.index("learning") < states.index("mapping and writing")
                 if "learning" in states and "mapping and writing" in states else False,
                 f"progress phases: {states}")
    check.expect(len(set(values)) >= 3 and max(values) == 1,
                 f"progress values: {values}")
    check.expect(page.evaluate("document.querySelectorAll('#results progress').length") == 0,
                 "a finished file keeps its progress bar")

    # An exception in the module: 24 for that file, a fresh module for the
    # next.
    worker.evaluate("""self.oldModule = module;
      module._tq_quantize_png_progress = () => { throw new RangeError('planted'); }""")
    got = page.evaluate(QUANTIZE % json.dumps("made/made-gradient.png"))
    check.expect(got["status"] == 24 and "ran out of memory" in got["messages"],
                 f"an exception in the module: {got['status']} {got['messages']!r}")
    quantize_matches("after an exception")
    check.expect(worker.evaluate("module !== self.oldModule"),
                 "after an exception the worker kept its module")

    # The input is freed: converting a file of a few MB again and again
    # does not grow the module's memory.
    big = "made/made-big-chunk.png"
    for _ in range(2):
        page.evaluate(QUANTIZE % json.dumps(big))
    memory = worker.evaluate("module.HEAPU8.length")
    for _ in range(8):
        got = page.evaluate(QUANTIZE % json.dumps(big))
    grown = worker.evaluate("module.HEAPU8.length")
    check.expect(got["status"] == 0 and grown == memory,
                 f"8 conversions of a 4 MB input grew the memory from "
                 f"{memory} to {grown} bytes")

    # Addresses past 2 GiB read as the unsigned numbers they are.
    check.expect(worker.evaluate(FILL_LOW_MEMORY, timeout=120),
                 "the memory below 2 GiB could not be filled")
    quantize_matches("at addresses past 2 GiB")
    check.expect(not page.console, f"1 worker: page console: {page.console}")
    page.close()


# The bar as each frame draws it, from the moment a file is given; the
# clock is absolute (time origin plus now), the one the worker reads too.
BAR_FRAMES = """(() => {
  window.barFrames = [];
  const poll = () => {
    const bar = document.querySelector('#results progress');
    if (bar) {
      window.barFrames.push({t: performance.timeOrigin + performance.now(),
                             value: bar.hasAttribute('value') ? bar.value : null,
                             phase: Number(bar.dataset.phase)});
    }
    requestAnimationFrame(poll);
  };
  requestAnimationFrame(poll);
})()"""

# When the module's call starts and returns, on the same clock.
MODULE_RUNS = """(() => {
  self.moduleRuns = [];
  const run = module._tq_quantize_png_progress;
  module._tq_quantize_png_progress = (...args) => {
    const start = performance.timeOrigin + performance.now();
    const status = run(...args);
    self.moduleRuns.push([start, performance.timeOrigin + performance.now()]);
    return status;
  };
})()"""

PHOTO_4MP = os.path.join("corpus", "large", "jwst-pillars-2048x2048.png")


def check_report_steps(check, reports, label):
    """The reports of one conversion: phases 0, 1, 2 in order, each from 0
    to 1 without falling, learning and mapping told at least every tenth."""
    phases = [phase for phase, _ in reports]
    check.expect(phases == sorted(phases) and sorted(set(phases)) == [0, 1, 2],
                 f"{label}: phases out of order or missing: {phases}")
    for phase in (1, 2):
        fractions = [f for p, f in reports if p == phase]
        steps = [b - a for a, b in zip(fractions, fractions[1:])]
        check.expect(fractions[:1] == [0] and fractions[-1:] == [1] and
                     all(0 <= step <= 0.1 + 1e-9 for step in steps),
                     f"{label}: phase {phase} told {fractions}")


def check_progress(check, browser, env):
    """A 4-megapixel photograph's bar, as the frames draw it while the
    module runs."""
    photo = os.path.join(env["shared"], PHOTO_4MP) if env["shared"] else ""
    if not os.path.exists(photo):
        print(f"note: progress on a 4-megapixel photograph not checked: "
              f"{PHOTO_4MP} of the shared data not found", file=sys.stderr)
        return
    page, workers = page_with_workers(check, browser, env, 1)
    workers[0].evaluate(MODULE_RUNS)
    page.evaluate(PROGRESS_WATCH)
    page.evaluate(BAR_FRAMES)
    got = give(page, [photo], timeout=120)
    compare_result(check, got[0], native(env["tonaq"], photo),
                   os.path.basename(photo), "progress on a photograph:")
    runs = workers[0].evaluate("self.moduleRuns")
    frames = page.evaluate("window.barFrames")
    reports = [s["reported"] for s in page.evaluate("window.progressSeen")]
    label = f"progress of {os.path.basename(photo)}"
    check_report_steps(check, reports, label)
    values = [f["value"] or 0 for f in frames]
    phases = [f["phase"] for f in frames]
    check.expect(frames and values == sorted(values) and phases == sorted(phases),
                 f"{label}: the bar fell or went back a phase: "
                 f"{list(zip(phases, values))}")
    check.expect(len(set(values)) >= 3,
                 f"{label}: the bar showed {sorted(set(values))}, not three values")
    start, end = runs[0] if len(runs) == 1 else (0, 0)
    changes = [b for a, b in zip(frames, frames[1:])
               if b["value"] != a["value"] and start < b["t"] < end]
    check.expect(len(changes) >= 2,
                 f"{label}: {len(changes)} changes of the bar drawn while the "
                 f"module ran ({runs}): {[(f['t'], f['value']) for f in frames]}")
    check.expect(not page.console, f"progress: page console: {page.console}")
    page.close()


# ---- The phone ----

# Every visible text box (the nearest block around text) with its lines:
# for each line the number of words on it (a word broken over lines counts
# on each), and the words that reach out of their box.
TEXT_BOXES = """(() => {
  const boxes = new Map();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const blockOf = (node) => {
    let e = node.parentElement;
    while (e && getComputedStyle(e).display.startsWith('inline')) e = e.parentElement;
    return e;
  };
  for (let node; (node = walker.nextNode());) {
    const box = blockOf(node);
    if (!box || !box.checkVisibility() || !node.parentElement.checkVisibility()) continue;
    if (!boxes.has(box)) boxes.set(box, []);
    for (const m of node.textContent.matchAll(/\\S+/g)) {
      const range = document.createRange();
      range.setStart(node, m.index);
      range.setEnd(node, m.index + m[0].length);
      for (const r of range.getClientRects()) {
        if (r.width > 0) boxes.get(box).push({word: m[0], r});
      }
    }
  }
  const out = [];
  for (const [box, words] of boxes) {
    if (words.length === 0) continue;
    const b = box.getBoundingClientRect();
    const lines = new Map();
    for (const {word, r} of words) {
      const top = Math.round(r.top + r.height / 2);
      const line = [...lines.keys()].find((t) => Math.abs(t - top) < r.height / 2);
      if (line === undefined) lines.set(top, 1); else lines.set(line, lines.get(line) + 1);
    }
    const outside = words.filter(({r}) => r.left < b.left - 0.5 || r.right > b.right + 0.5)
        .map(({word}) => word);
    out.push({box: box.tagName.toLowerCase() + (box.id ? '#' + box.id : '') +
                   (box.className ? '.' + box.className : ''),
              text: box.textContent.trim().slice(0, 60),
              words: new Set(words.map(({word}) => word)).size,
              lines: [...lines.values()], outside});
  }
  return out;
})()"""


def check_text_boxes(check, page, what):
    """No text box has two or more one-word lines making up half or more of
    its lines (a box of a single word, which may have to break, aside), and
    no word reaches out of its box or the page out of the viewport."""
    boxes = page.evaluate(TEXT_BOXES)
    check.expect(len(boxes) > 5, f"{what}: only {len(boxes)} text boxes found")
    for box in boxes:
        lines = box["lines"]
        lonely = sum(1 for n in lines if n == 1)
        check.expect(box["words"] == 1 or not (lonely >= 2 and 2 * lonely >= len(lines)),
                     f"{what}: {box['box']} {box['text']!r}: {lonely} of "
                     f"{len(lines)} lines hold one word")
        check.expect(not box["outside"],
                     f"{what}: {box['box']}: {box['outside']} out of the box")
    width = page.evaluate("document.documentElement.scrollWidth")
    check.expect(width <= 390, f"{what}: the page is {width} px wide")


def check_phone(check, browser, env):
    page = browser.new_page()
    page.set_viewport(390, 844, mobile=True)
    page.navigate(env["url"] + "/index.html")
    page.evaluate("tonaq.ready")
    zone = page.evaluate("document.querySelector('#drop').innerText.trim()")
    check.expect(zone == "Choose PNG files", f"phone: the zone says {zone!r}")
    made = env["made"]
    set_field(page, "colours", "0")  # a note on show too
    page.set_input_files("#file", [made["made-photo-jpeg.png"]])
    set_field(page, "colours", "256")
    wait_for_results(page, 1)
    give(page, [SAMPLE, made["made-tall-1x5000.png"], made["made-truncated.png"],
                made[LONG_NAME]], clear=False)
    set_field(page, "sample", "0")
    check_text_boxes(check, page, "phone")
    page.screenshot(os.path.join(env["tmp"], "web-phone.png"))
    set_field(page, "sample", "3")
    page.evaluate("document.querySelector('#results .result:nth-child(2) "
                  "button.compare').click()")
    page.evaluate("Promise.all([...document.querySelectorAll('#compare img')]"
                  ".map((i) => i.decode()))")
    check_text_boxes(check, page, "phone, comparison")
    check.expect(not page.console, f"phone: page console: {page.console}")
    page.close()


def check_file_url(check, browser, env):
    page = browser.new_page("file://" + os.path.abspath(env["web_dir"]) + "/index.html")
    deadline = time.monotonic() + 10
    notice = ""
    while time.monotonic() < deadline and not notice:
        notice = page.evaluate("""(() => { const n = document.querySelector('#notice');
          return n.checkVisibility() ? n.textContent : ''; })()""")
        time.sleep(0.1)
    check.expect("scripts/web serve" in notice and notice.count(". ") == 0
                 and notice.endswith("."),
                 f"file://: the page says {notice!r}")
    page.close()


def main():
    with page_test("tonaq-web-ui-", "--screenshots") as test:
        args, shared, check, site = test.args, test.shared, test.check, test.site
        env = {"tonaq": args.tonaq, "shared": shared, "web_dir": args.web_dir,
               "made": write_inputs(os.path.join(site, "made"), ui_inputs()),
               "downloads": os.path.join(site, "downloads"),
               "tmp": os.path.join(site, "shots")}
        os.mkdir(env["tmp"])
        chromium = cdp.Chromium(extra_args=["--disable-dev-shm-usage"] + cdp.FINE_POINTER)
        with cdp.StaticServer(site) as server, chromium as browser:
            env["url"] = server.url
            page = browser.new_page()
            page.set_viewport(1280, 800)
            page.navigate(server.url + "/index.html")
            page.evaluate("tonaq.ready")
            zone = page.evaluate("document.querySelector('#drop').innerText.trim()")
            check.expect(zone == "Drop PNG files here, or click to choose them",
                         f"with a mouse the zone says {zone!r}")
            for step in (lambda: check_labels_and_keys(check, page),
                         lambda: check_fields(check, page, env),
                         lambda: check_results(check, page, env, args.screenshots),
                         lambda: check_comparison(check, page, env, args.screenshots),
                         lambda: check_order(check, browser, env),
                         lambda: check_worker(check, browser, env),
                         lambda: check_progress(check, browser, env),
                         lambda: check_phone(check, browser, env),
                         lambda: check_file_url(check, browser, env)):
                step()
            check.expect(not page.console, f"page console: {page.console}")
    return test.result()


if __name__ == "__main__":
    sys.exit(main())
