# SPDX-License-Identifier: MIT
"""A small driver for headless Chromium over the DevTools protocol.

The browser tests use it to show the program's outputs to a real browser:
load a page, run a script in it, take a screenshot, hand files to an
<input type=file>. It needs only Debian's python3 and python3-websocket
(the `websocket` module), and the system's chromium: no browser download.

    with StaticServer(folder) as server, Chromium() as browser:
        page = browser.new_page(server.url + "/index.html")
        print(page.evaluate("document.title"))

Chromium runs headless with a fresh profile in a temporary folder and no
background networking (and, headless, no fine pointer unless FINE_POINTER is
among its arguments); --no-sandbox is passed only when running as root,
where Chromium refuses to start without it.
"""

import base64
import functools
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.request

import websocket  # Debian: python3-websocket

SKIP = 77  # what a test script exits with when it cannot run here

# Chromium's arguments that give headless pages a fine pointer, as a mouse.
FINE_POINTER = ["--blink-settings=primaryPointerType=4,availablePointerTypes=4"]


def find_chromium():
    """The browser named by $CHROMIUM, else the first on PATH, else None."""
    named = os.environ.get("CHROMIUM")
    if named:
        return shutil.which(named) or (named if os.access(named, os.X_OK) else None)
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class ProtocolError(RuntimeError):
    pass


class Page:
    """One tab, driven over its own DevTools connection."""

    def __init__(self, ws_url, timeout):
        self._ws = websocket.create_connection(ws_url, timeout=timeout,
                                               suppress_origin=True)
        self._next_id = 0
        self._events = []
        self.timeout = timeout
        self.console = []  # console messages and uncaught exceptions, as text
        self._workers = []
        self.call("Page.enable")
        self.call("Runtime.enable")

    def call(self, method, _timeout=None, _session=None, **params):
        """Sends one command and returns its result; events that arrive
        meanwhile are kept for wait_event. `_session` sends it to an
        attached target (a worker) instead of the page."""
        self._next_id += 1
        msg_id = self._next_id
        message = {"id": msg_id, "method": method, "params": params}
        if _session:
            message["sessionId"] = _session
        self._ws.send(json.dumps(message))
        deadline = time.monotonic() + (_timeout or self.timeout)
        while True:
            msg = self._receive(deadline, method)
            if msg.get("id") == msg_id:
                if "error" in msg:
                    raise ProtocolError(f"{method}: {msg['error']}")
                return msg.get("result", {})
            self._keep(msg)

    def wait_event(self, name, timeout=None):
        """Returns the parameters of the first event `name` not yet taken."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            for i, event in enumerate(self._events):
                if event["method"] == name:
                    del self._events[i]
                    return event.get("params", {})
            self._keep(self._receive(deadline, name))

    def take_events(self, name):
        """The parameters of every event `name` received so far and not yet
        taken (after the last command's answer), oldest first."""
        taken = [e.get("params", {}) for e in self._events
                 if e["method"] == name]
        self._events = [e for e in self._events if e["method"] != name]
        return taken

    def navigate(self, url, timeout=None):
        self._events = [e for e in self._events
                        if e["method"] != "Page.loadEventFired"]
        result = self.call("Page.navigate", url=url)
        if result.get("errorText"):
            raise ProtocolError(f"navigate {url}: {result['errorText']}")
        self.wait_event("Page.loadEventFired", timeout)

    def evaluate(self, js, await_promise=True, timeout=60, _session=None):
        """Runs an expression in the page and returns its value as JSON."""
        result = self.call("Runtime.evaluate", _timeout=timeout + 5,
                           _session=_session,
                           expression=js, awaitPromise=await_promise,
                           returnByValue=True, timeout=timeout * 1000)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") \
                or details.get("text")
            raise ProtocolError(f"script failed: {text}")
        return result["result"].get("value")

    def screenshot(self, path, clip=None):
        """Writes a PNG of the viewport, or of clip {x, y, width, height}."""
        params = {"format": "png"}
        if clip:
            params["clip"] = dict(clip, scale=1)
        data = self.call("Page.captureScreenshot", **params)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def set_viewport(self, width, height, mobile=False):
        """Sets the viewport's size; `mobile` also emulates a phone's touch
        screen, so that the page has no fine pointer (for the rest of the
        page's life)."""
        self.call("Emulation.setDeviceMetricsOverride", width=width,
                  height=height, deviceScaleFactor=1, mobile=mobile)
        if mobile:
            self.call("Emulation.setTouchEmulationEnabled", enabled=True,
                      maxTouchPoints=1)

    # Keys by their DOM name: (code, Windows virtual key code, text).
    KEYS = {"Enter": ("Enter", 13, "\r"), " ": ("Space", 32, " "),
            "Escape": ("Escape", 27, ""), "Tab": ("Tab", 9, ""),
            "ArrowLeft": ("ArrowLeft", 37, ""),
            "ArrowRight": ("ArrowRight", 39, "")}

    def press(self, key):
        """Presses and releases `key` (a name of KEYS) in the focused
        element, as a keyboard would."""
        code, virtual, text = self.KEYS[key]
        common = {"key": key, "code": code, "windowsVirtualKeyCode": virtual}
        self.call("Input.dispatchKeyEvent",
                  type="keyDown" if text else "rawKeyDown", text=text,
                  **common)
        self.call("Input.dispatchKeyEvent", type="keyUp", **common)

    def mouse(self, kind, x, y, pressed=False):
        """One mouse event at (x, y) of the viewport: kind is "mousePressed",
        "mouseReleased" or "mouseMoved" (with the left button held when
        `pressed`)."""
        self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y,
                  button="left" if kind != "mouseMoved" or pressed else "none",
                  buttons=1 if pressed or kind == "mousePressed" else 0,
                  clickCount=1)

    def click(self, x, y):
        self.mouse("mouseMoved", x, y)
        self.mouse("mousePressed", x, y)
        self.mouse("mouseReleased", x, y)

    def drag(self, start, end, steps=5):
        """Drags with the left button from one point to another."""
        self.mouse("mouseMoved", *start)
        self.mouse("mousePressed", *start)
        for k in range(1, steps + 1):
            self.mouse("mouseMoved", start[0] + (end[0] - start[0]) * k / steps,
                       start[1] + (end[1] - start[1]) * k / steps, pressed=True)
        self.mouse("mouseReleased", *end)

    def attach_workers(self):
        """From now on the page's dedicated workers attach as they start (and
        those running do now): Page.workers() lists them. Call it before the
        page is loaded to see every worker."""
        self.call("Target.setAutoAttach", autoAttach=True,
                  waitForDebuggerOnStart=False, flatten=True)

    def workers(self):
        """A Worker for every worker attached so far, in the order they
        attached."""
        self.evaluate("1")  # collects the events that arrived meanwhile
        for params in self.take_events("Target.attachedToTarget"):
            if params["targetInfo"]["type"] == "worker":
                self._workers.append(Worker(self, params["sessionId"]))
        for params in self.take_events("Target.detachedFromTarget"):
            self._workers = [w for w in self._workers
                             if w.session != params["sessionId"]]
        return list(self._workers)

    def set_input_files(self, selector, paths):
        """Chooses files for an <input type=file>, as the picker would; the
        page sees its input and change events."""
        root = self.call("DOM.getDocument")["root"]["nodeId"]
        node = self.call("DOM.querySelector", nodeId=root,
                         selector=selector)["nodeId"]
        if not node:
            raise ProtocolError(f"no element matches {selector}")
        self.call("DOM.setFileInputFiles", nodeId=node,
                  files=[os.path.abspath(p) for p in paths])

    def close(self):
        try:
            self._ws.close()
        except OSError:
            pass

    def _receive(self, deadline, waiting_for):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no answer to {waiting_for}")
        self._ws.settimeout(left)
        try:
            return json.loads(self._ws.recv())
        except websocket.WebSocketTimeoutException:
            raise TimeoutError(f"no answer to {waiting_for}") from None

    def _keep(self, msg):
        if "method" not in msg:
            return
        if "sessionId" in msg:  # a worker's own events
            return
        if msg["method"] == "Runtime.consoleAPICalled":
            args = msg["params"].get("args", [])
            self.console.append(" ".join(str(a.get("value", a.get(
                "description", ""))) for a in args))
        elif msg["method"] == "Runtime.exceptionThrown":
            details = msg["params"]["exceptionDetails"]
            self.console.append(details.get("exception", {}).get(
                "description") or details.get("text", ""))
        else:
            self._events.append(msg)


class Worker:
    """A worker of a page, reached through the page's connection."""

    def __init__(self, page, session):
        self.page = page
        self.session = session

    def evaluate(self, js, await_promise=True, timeout=60):
        """Runs an expression in the worker's global scope (its top-level
        bindings included) and returns its value as JSON; it runs once the
        worker is idle."""
        return self.page.evaluate(js, await_promise, timeout, self.session)


class Chromium:
    """A headless Chromium for the length of a with-block."""

    def __init__(self, extra_args=(), binary=None, timeout=60):
        self.binary = binary or find_chromium()
        if not self.binary:
            raise FileNotFoundError("chromium not found (set CHROMIUM)")
        self.extra_args = list(extra_args)
        self.timeout = timeout
        self._pages = []

    def __enter__(self):
        self._profile = tempfile.mkdtemp(prefix="tonaq-chromium-")
        args = [self.binary, "--headless", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking",
                "--disable-component-update", "--disable-sync",
                "--disable-extensions", "--mute-audio",
                "--remote-debugging-address=127.0.0.1",
                "--remote-debugging-port=0",
                f"--user-data-dir={self._profile}"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.append("--no-sandbox")
        args += self.extra_args + ["about:blank"]
        self._process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
        try:
            self._port = self._wait_for_port()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for page in self._pages:
            page.close()
        self._process.terminate()
        try:
            self._process.wait(10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        shutil.rmtree(self._profile, ignore_errors=True)
        return False

    def new_page(self, url="about:blank"):
        request = urllib.request.Request(
            f"http://127.0.0.1:{self._port}/json/new?about:blank",
            method="PUT")
        with urllib.request.urlopen(request, timeout=self.timeout) as reply:
            target = json.load(reply)
        page = Page(target["webSocketDebuggerUrl"], self.timeout)
        self._pages.append(page)
        if url != "about:blank":
            page.navigate(url)
        return page

    def _wait_for_port(self):
        # Chromium writes the port it chose into its profile folder.
        marker = os.path.join(self._profile, "DevToolsActivePort")
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                raise RuntimeError(
                    f"chromium exited with {self._process.returncode}")
            try:
                with open(marker) as f:
                    port = f.readline().strip()
                if port:
                    return int(port)
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        raise TimeoutError("chromium did not open its DevTools port")


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    extensions_map = dict(http.server.SimpleHTTPRequestHandler.extensions_map,
                          **{".wasm": "application/wasm",
                             ".js": "text/javascript",
                             ".mjs": "text/javascript"})

    def log_message(self, *args):
        pass


class StaticServer:
    """Serves a folder on a free port of 127.0.0.1 for a with-block."""

    def __init__(self, directory):
        self.directory = os.path.abspath(directory)

    def __enter__(self):
        handler = functools.partial(_QuietHandler, directory=self.directory)
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                       handler)
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        daemon=True)
        self._thread.start()
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        return False
