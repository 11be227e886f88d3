"""A small WebDriver client and the harness that starts the real app for it.

The app runs with --automation and WEBKIT_INSPECTOR_SERVER, WebKitWebDriver
attaches to it with --target, and every wait is bounded. Run it under
xvfb-run and dbus-run-session.
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import zlib


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise TimeoutError(what)


def reload_page(session, ready, script="", *args):
    """Runs `script` (with `args`), loads the page again and waits until the
    new document's JavaScript expression `ready` holds."""
    session.execute(script + " window.__before_reload = true; location.reload();", *args)

    def reloaded():
        try:
            return session.execute("return !window.__before_reload && (%s)" % ready)
        except Exception:  # the page is between documents
            return False
    wait_for(reloaded, 30, "the reloaded page")


def png_pixels(png):
    """Decodes an 8-bit, non-interlaced RGB or RGBA PNG: (width, height, rows of bytes, bytes a pixel)."""
    pos, idat, width = 8, b"", 0
    while pos < len(png):
        length = int.from_bytes(png[pos:pos + 4], "big")
        kind, body = png[pos + 4:pos + 8], png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = (int.from_bytes(body[0:4], "big"),
                                                            int.from_bytes(body[4:8], "big"), *body[8:13])
            if depth != 8 or color not in (2, 6) or interlace:
                raise ValueError("unsupported PNG")
            bpp = 4 if color == 6 else 3
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, rows, bpp


def inked_share(png):
    """The share of pixels whose colour differs from the top-left one."""
    width, height, rows, bpp = png_pixels(png)
    ground = rows[0][0:3]
    inked = sum(1 for row in rows for x in range(0, width * bpp, bpp) if row[x:x + 3] != ground)
    return inked / float(width * height)


# The tally of the checks of one script run.
results = {"passed": 0, "failed": 0}


def check(name, got, want):
    """Counts one comparison; a failure prints what came and what was wanted."""
    if got == want:
        results["passed"] += 1
    else:
        results["failed"] += 1
        print("FAIL: %s\n  got:  %r\n  want: %r" % (name, got, want))


class WebDriverError(Exception):
    pass


class Session:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.id = None
        self.script_timeout = 30  # seconds: the driver's default

    def request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None

    def start(self):
        value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {}}})
        self.id = value["sessionId"]

    def cmd(self, method, path, body=None, timeout=30):
        return self.request(method, "/session/%s%s" % (self.id, path), body, timeout)

    def execute(self, script, *args, timeout=30):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)}, timeout)

    def execute_async(self, script, *args, timeout=30):
        """Runs `script` with a final callback argument `done` (arguments[arguments.length-1]),
        waiting up to `timeout` seconds for it."""
        # The driver gives up on a script after the session's script timeout
        # (30 s unless set), whatever this side would wait.
        if timeout != self.script_timeout:
            self.cmd("POST", "/timeouts", {"script": int(timeout * 1000)})
            self.script_timeout = timeout
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)}, timeout + 10)

    def invoke(self, cmd, args=None, timeout=30):
        """Calls the bridge; answers ["ok", value] or ["err", value]."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__TESSMARIL__.invoke(arguments[0], arguments[1])"
            ".then(v => done(['ok', v instanceof ArrayBuffer ? {bytes: v.byteLength} : v]),"
            " e => done(['err', e]));",
            cmd, args if args is not None else {}, timeout=timeout)

    def screenshot(self, path):
        png = base64.b64decode(self.cmd("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(png)
        return png

    def keys(self, *chords):
        """Presses each chord, e.g. ("\ue009", "q") for Control+Q."""
        actions = []
        for chord in chords:
            actions += [{"type": "keyDown", "value": k} for k in chord]
            actions += [{"type": "keyUp", "value": k} for k in reversed(chord)]
        self.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": actions}]})


class App:
    """The real application with a private home, attached to WebKitWebDriver.
    `build` is the folder holding the program; `base_env` replaces this
    process's environment as the one the app starts from; `preexec` runs in
    the child before the program starts (limits, for one)."""

    def __init__(self, build, env=None, args=(), base_env=None, preexec=None):
        self.build = build
        self.home = tempfile.mkdtemp(prefix="tm-e2e-home-")
        self.env = dict(os.environ if base_env is None else base_env)
        self.env.update({"HOME": self.home, "XDG_DATA_HOME": self.home + "/.local/share",
                         "XDG_CACHE_HOME": self.home + "/.cache", "XDG_CONFIG_HOME": self.home + "/.config",
                         "NO_AT_BRIDGE": "1"})
        self.env.update(env or {})
        self.inspector = free_port()
        self.env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:%d" % self.inspector
        self.log = open(os.path.join(self.home, "app.log"), "wb")
        self.proc = subprocess.Popen([os.path.join(build, "tessmaril"), "--automation", *args],
                                     env=self.env, stdout=self.log, stderr=subprocess.STDOUT, preexec_fn=preexec)
        self.driver = None
        self.session = None

    def attach(self, timeout=30):
        def inspector_up():
            try:
                with socket.create_connection(("127.0.0.1", self.inspector), timeout=0.5):
                    return True
            except OSError:
                return self.proc.poll() is not None
        wait_for(inspector_up, timeout, "the app's inspector server")
        if self.proc.poll() is not None:
            raise RuntimeError("the app ended early: " + self.output())
        if self.driver and self.driver.poll() is None:  # attaching again: a session ended with its page
            self.driver.send_signal(signal.SIGKILL)
            self.driver.wait(10)
        port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port,
                                        "--target=127.0.0.1:%d" % self.inspector],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.session = Session(port)

        def started():
            try:
                self.session.start()
                return True
            except (OSError, WebDriverError):
                return False
        wait_for(started, timeout, "a WebDriver session")
        wait_for(lambda: self.session.execute(
            "return document.readyState === 'complete' && !!window.__TESSMARIL__"), timeout, "the page")
        return self.session

    def second_launch(self, *args, timeout=30):
        """Runs the executable again with `args`; answers its exit status."""
        env = dict(self.env)
        env.pop("WEBKIT_INSPECTOR_SERVER")
        return subprocess.run([os.path.join(self.build, "tessmaril"), *args], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout).returncode

    def wait_exit(self, timeout=15):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def output(self):
        self.log.flush()
        with open(self.log.name, "rb") as f:
            return f.read().decode(errors="replace")

    def close(self):
        for p in (self.driver, self.proc):
            if p and p.poll() is None:
                p.send_signal(signal.SIGKILL)
                p.wait(10)
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)
        # The app keeps its listening takes for the life of the folder; the
        # test's app is gone, so are they.
        shutil.rmtree(os.path.join(tempfile.gettempdir(), "oxel_listen_%d" % self.proc.pid), ignore_errors=True)
