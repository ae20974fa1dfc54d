# SPDX-License-Identifier: MIT
"""The npm package bundled by vite, a real client, against the native tonaq.

    vite_test.py TARBALL TONAQ README TOOLS_DIR PHOTO

Installs vite (8, else 7, else 6 for an older node) into TOOLS_DIR once,
from npm's cache when it can; exits 77 with a message when none installs
(no registry and nothing in the cache).
Builds a tiny app that imports 'tonaq' and PHOTO, with the package's README
vite plugin recipe as its vite.config.js: the recipe runs quantize in Node
on the emitted PNG, which must come out with the native program's bytes, and
the bundle must carry the package's wasm. Then runs the bundle in headless
Chromium: its convert of a PNG must give what `tonaq -v -n 64 -s 10` gives.
Needs chromium and python3-websocket (scripts/check-npm checks for them).
"""

import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "browser"))
import cdp  # noqa: E402
from support import Checker  # noqa: E402

NPM = ["npm", "--no-audit", "--no-fund", "--no-update-notifier"]

MAIN_JS = """\
import {convert, version} from 'tonaq';
import photoUrl from './photo.png';

window.app = (async () => {
  const input = await (await fetch('./input.png')).arrayBuffer();
  const result = await convert(input, {colours: 64, sampleFactor: 10});
  const png = result.png &&
      [...new Uint8Array(await crypto.subtle.digest('SHA-256', result.png))]
          .map((b) => b.toString(16).padStart(2, '0')).join('');
  return {status: result.status, messages: result.messages, png, version,
          photoUrl};
})();
"""


def vite(tools):
    """The path of vite's command in tools, installed there if need be: the
    newest of vite 8, 7 and 6 that installs and runs on this node; None
    when none does."""
    command = os.path.join(tools, "node_modules", "vite", "bin", "vite.js")

    def runs():
        return os.path.exists(command) and subprocess.run(
            ["node", command, "--version"], capture_output=True).returncode == 0
    if runs():
        return command
    os.makedirs(tools, exist_ok=True)
    with open(os.path.join(tools, "package.json"), "w") as f:
        json.dump({"name": "tonaq-test-tools", "private": True}, f)
    for version in ("vite@8", "vite@7", "vite@6"):
        shutil.rmtree(os.path.join(tools, "node_modules"), ignore_errors=True)
        run = subprocess.run(NPM + ["install", "--prefer-offline", version],
                             cwd=tools, capture_output=True, text=True)
        if run.returncode == 0 and runs():
            return command
        print(f"note: vite from npm install {version} does not run here: "
              f"{run.stderr.strip()[-300:]}", file=sys.stderr)
    return None


def recipe(readme):
    """The README's vite.config.js: the js block that names generateBundle."""
    with open(readme, encoding="utf-8") as f:
        blocks = re.findall(r"```js\n(.*?)```", f.read(), re.S)
    found = [b for b in blocks if "generateBundle" in b]
    if len(found) != 1:
        raise SystemExit(f"{readme}: {len(found)} vite plugin recipes, not 1")
    return found[0]


def main():
    tarball, tonaq, readme, tools, photo = map(os.path.abspath, sys.argv[1:6])
    vite_command = vite(tools)
    if not vite_command:
        print("SKIP: vite could not be installed (npm install vite@8, @7 "
              "and @6 failed or do not run: no registry and nothing in "
              "npm's cache?)")
        return cdp.SKIP
    check = Checker()
    expect = check.expect

    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="tonaq-vite-") as app:
        with open(os.path.join(app, "package.json"), "w") as f:
            json.dump({"name": "tonaq-vite-app", "private": True,
                       "type": "module"}, f)
        subprocess.run(NPM + ["install", "--offline", os.path.abspath(tarball)],
                       cwd=app, check=True, capture_output=True)
        with open(os.path.join(app, "vite.config.js"), "w") as f:
            f.write(recipe(readme))
        with open(os.path.join(app, "index.html"), "w") as f:
            f.write("<!doctype html>\n<meta charset=utf-8>\n"
                    '<script type="module" src="./main.js"></script>\n')
        with open(os.path.join(app, "main.js"), "w") as f:
            f.write(MAIN_JS)
        shutil.copy(photo, os.path.join(app, "photo.png"))
        os.mkdir(os.path.join(app, "public"))
        shutil.copy(photo, os.path.join(app, "public", "input.png"))
        build = subprocess.run(["node", vite_command, "build", "--logLevel",
                                "warn"], cwd=app, capture_output=True, text=True)
        expect(build.returncode == 0, f"vite build failed: {build.stderr}")
        if build.returncode:
            return 1
        dist = os.path.join(app, "dist")
        built = time.monotonic() - started

        # The recipe ran quantize in Node on the emitted PNG.
        emitted = glob.glob(os.path.join(dist, "assets", "photo-*.png"))
        with open(photo, "rb") as f:
            photo_bytes = f.read()
        want = subprocess.run([tonaq], input=photo_bytes, capture_output=True).stdout
        expect(len(emitted) == 1, f"emitted PNGs: {emitted}")
        if emitted:
            with open(emitted[0], "rb") as f:
                expect(f.read() == want,
                       "the recipe's PNG is not the native program's output")
        wasm = glob.glob(os.path.join(dist, "assets", "*.wasm"))
        packaged = os.path.join(app, "node_modules", "tonaq", "tonaq-module.wasm")
        with open(packaged, "rb") as f:
            packaged_wasm = f.read()
        expect(len(wasm) == 1 and open(wasm[0], "rb").read() == packaged_wasm,
               f"the bundle does not carry the package's wasm: {wasm}")

        # The bundle in the browser.
        want = subprocess.run([tonaq, "-v", "-n", "64", "-s", "10"],
                              input=photo_bytes, capture_output=True)
        with cdp.StaticServer(dist) as server, \
                cdp.Chromium(extra_args=["--disable-dev-shm-usage"]) as browser:
            page = browser.new_page()
            page.navigate(server.url + "/index.html")
            try:
                got = page.evaluate("window.app")
            except cdp.ProtocolError as error:
                got = None
                expect(False, f"the bundle failed: {str(error)[:300]}")
            expect(got is not None, f"the bundle did not run: {page.console}")
            if got:
                expect(got["status"] == 0 and got["png"] ==
                       hashlib.sha256(want.stdout).hexdigest(),
                       f"the bundle's convert: status {got['status']}, not "
                       "the native bytes")
                expect(got["messages"] == want.stderr.decode("latin-1"),
                       f"the bundle's messages: {got['messages']!r}")
                expect(got["photoUrl"].startswith("/assets/photo-"),
                       f"photo URL {got['photoUrl']!r}")
                version = subprocess.run([tonaq, "-V"], capture_output=True,
                                         text=True).stderr
                expect(got["version"] == version, "version is not the text of -V")
            expect(not page.console, f"page console: {page.console}")
    print(f"vite build {built:.1f} s", file=sys.stderr)
    return check.result(started)


if __name__ == "__main__":
    sys.exit(main())
