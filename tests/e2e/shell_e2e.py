"""End-to-end tests of the desktop shell: the real app, window, page and
dispatcher, driven through WebKitWebDriver under Xvfb and a private D-Bus.

Usage: shell_e2e.py <build folder>. Prints one line per check and closes with
"N passed, M failed"; exits non-zero when anything failed.
"""
import ctypes
import math
import os
import resource
import socket
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request
import wave

sys.path.insert(0, os.path.dirname(__file__))
from webdriver import App, WebDriverError, inked_share, reload_page, wait_for  # noqa: E402

BUILD = sys.argv[1] if len(sys.argv) > 1 else ""
XWIN = os.path.join(BUILD, "tm-xwin")
results = {"passed": 0, "failed": 0, "skipped": 0}


def check(name):
    def wrap(fn):
        def run():
            try:
                outcome = fn()
                if outcome == "skip":
                    results["skipped"] += 1
                    print("SKIP", name)
                else:
                    results["passed"] += 1
                    print("PASS", name)
            except Exception:
                results["failed"] += 1
                print("FAIL", name)
                traceback.print_exc(file=sys.stdout)
        run.__name__ = name
        CHECKS.append(run)
        return run
    return wrap


CHECKS = []


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def write_wav(path, seconds=3.0, rate=48000):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        for i in range(int(seconds * rate)):
            frames += struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / rate)))
        w.writeframes(bytes(frames))


def record_events(s, *names):
    s.execute("window.__seen = [];"
              "for (const n of arguments[0]) window.__TESSMARIL__.listen(n, p => window.__seen.push([n, p]));",
              list(names))


def seen(s):
    return s.execute("return window.__seen")


def timed(fn):
    t = time.monotonic()
    value = fn()
    return value, time.monotonic() - t


def xwin(*args):
    return subprocess.run([XWIN, *args], capture_output=True, text=True, timeout=10)


# ---- the page and the bridge ------------------------------------------------

@check("page loads from the embedded table and renders")
def page_renders():
    app = App(BUILD)
    try:
        s = app.attach()
        info = s.execute("return [location.href, document.title, document.body.innerText.trim().length,"
                         " document.querySelectorAll('script[src]').length]")
        expect(info[0] == "tessmaril://localhost/index.html", info)
        expect(info[1] == "Tessmaril", info)
        expect(info[3] >= 1, "the page's script is there")
        wait_for(lambda: s.execute("return document.getElementById('root')?.childElementCount > 0"), 15,
                 "the page rendering into #root")
        # Painted, not blank: some share of the window differs from its background.
        shot = os.path.join(BUILD, "shell-e2e-window.png")
        wait_for(lambda: inked_share(s.screenshot(shot)) > 0.01, 15, "a painted window")
        for missing in ("/missing.js", "/INDEX.html"):
            s.cmd("POST", "/url", {"url": "tessmaril://localhost" + missing})
            expect(s.execute("return document.body.innerText.trim()") == "not found", missing)
        s.cmd("POST", "/url", {"url": "tessmaril://localhost/index.html"})
        size = s.invoke("plugin:window|inner_size")
        scale = s.invoke("plugin:window|scale_factor")
        expect(size == ["ok", {"width": 600 * scale[1], "height": 560 * scale[1]}], size)
    finally:
        app.close()


@check("invoke reaches the dispatcher; unknown commands and ungranted operations are refused")
def invoke_routes():
    app = App(BUILD, env={"LANGUAGE": "sv"})
    try:
        s = app.attach()
        expect(s.invoke("system_locale") == ["ok", "sv"], "system_locale")
        expect(s.invoke("dir_writable", {"path": "/tmp"}) == ["ok", True], "dir_writable")
        expect(s.invoke("take_pending_open") == ["ok", []], "take_pending_open")
        expect(s.invoke("dir_writable") == ["err", "command dir_writable missing required key path"],
               "argument error")
        expect(s.invoke("listen_audio", {"path": "/etc/hostname"}) == ["err", "err.readFailed"],
               "an error key arrives unchanged")
        for name in ("no_such_command", "System_locale", "system_locale ", "system"):
            expect(s.invoke(name) == ["err", "command %s not found" % name], name)
        for op in ("plugin:updater|check", "plugin:window|close", "plugin:fs|read_file", "plugin:shell|open"):
            expect(s.invoke(op) == ["err", "not granted: " + op], op)
    finally:
        app.close()


def post_raw(s, text_js):
    """Posts the string the script expression `text_js` makes straight to the
    bridge's handler, around the bridge; answers ["ok", reply] or ["err", e]."""
    return s.execute_async(
        "const done = arguments[arguments.length - 1];"
        "const text = " + text_js + ";"
        "window.webkit.messageHandlers.tessmaril.postMessage(text)"
        ".then(v => done(['ok', v]), e => done(['err', String(e)]));", timeout=60)


@check("messages nested 100,000 deep are refused and the app keeps answering")
def deep_messages():
    app = App(BUILD)
    try:
        s = app.attach()
        deep = "'[' .repeat(100000) + ']'.repeat(100000)"
        got = post_raw(s, "'{\"cmd\":\"system_locale\",\"args\":' + %s + '}'" % deep)
        expect(got == ["ok", 'e"invalid call: not from the bridge"'], got)
        # Through the bridge itself, as deep as the page's JSON writer goes.
        got = s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "let v = 0; for (let i = 0; i < 5000; i++) v = [v];"
            "window.__TESSMARIL__.invoke('system_locale', {x: v}).then(r => done(['ok', r]), e => done(['err', e]));",
            timeout=60)
        expect(got == ["err", "invalid call: nested too deep"], got)
        expect(s.invoke("system_locale")[0] == "ok", "the app still answers")
        expect(app.proc.poll() is None, "the app still runs")
    finally:
        app.close()


@check("only the bridge in the page's own top frame is heard; a message from a frame is refused")
def frame_messages():
    app = App(BUILD)
    try:
        s = app.attach()
        bare_page(s)
        expect(post_raw(s, "'{\"cmd\":\"system_locale\"}'") == ["ok", 'e"invalid call: not from the bridge"'],
               "a message around the bridge")
        s.execute("const f = document.createElement('iframe'); f.srcdoc = '<p>frame</p>';"
                  "document.body.appendChild(f);")
        wait_for(lambda: s.execute("const f = document.querySelector('iframe');"
                                   "return !!(f && f.contentDocument && f.contentDocument.readyState === 'complete')"),
                 10, "the frame")
        s.cmd("POST", "/frame", {"id": 0})
        try:
            expect(s.execute("return window.top !== window && !window.__TESSMARIL__"), "inside the frame, no bridge")
            got = post_raw(s, "'{\"cmd\":\"system_locale\"}'")
            expect(got == ["ok", 'e"invalid call: not from the bridge"'], "from the frame: %s" % (got,))
        finally:
            s.cmd("POST", "/frame", {"id": None})
        expect(s.invoke("system_locale")[0] == "ok", "the page's own bridge still works")
    finally:
        app.close()


@check("a channel delivers its messages in order, before its call settles")
def channel_order():
    app = App(BUILD)
    try:
        s = app.attach()
        src = os.path.join(app.home, "voice.wav")
        write_wav(src, seconds=2.0)
        out = s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const log = []; const ch = new window.__TESSMARIL__.Channel();"
            "ch.onmessage = m => log.push(m.stage + ':' + m.progress);"
            "window.__TESSMARIL__.invoke('enhance_audio', {req: {inputPath: arguments[0], strength: 0,"
            " format: 'wav', outputPath: null, outputDir: null, trimStart: null, trimEnd: null, bitrate: null},"
            " channel: ch}).then(v => done(['ok', v, log.slice()]), e => done(['err', e, log.slice()]));",
            src, timeout=120)
        expect(out[0] == "ok", out)
        stages = [m.split(":")[0] for m in out[2]]
        expect(stages and stages[-1] == "done", out[2])
        progress = [float(m.split(":")[1]) for m in out[2]]
        expect(progress == sorted(progress), "progress never goes back: %s" % out[2])
    finally:
        app.close()


@check("a call's answer and channel messages go only to the document that made it")
def calls_stay_with_their_document():
    app = App(BUILD)
    try:
        s = app.attach()
        src = os.path.join(app.home, "long voice.wav")
        # Twenty minutes: the run goes on for seconds after the page is loaded again.
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", "-b", "16", src, "synth", "1200", "sine", "220",
                        "vol", "0.3"], check=True)
        out_dir = os.path.join(app.home, "out")
        os.mkdir(out_dir)
        req = {"inputPath": src, "strength": 0, "format": "wav", "outputPath": None, "outputDir": out_dir,
               "trimStart": None, "trimEnd": None, "bitrate": None}
        # The first document starts a run on channel 1, then the page is loaded again.
        reload_page(s, "!!window.__TESSMARIL__", "const ch = new window.__TESSMARIL__.Channel();"
                    " window.__TESSMARIL__.invoke('enhance_audio', {req: arguments[0], channel: ch});", req)
        # The new document's channel 1 and call 1 hear nothing of the old run.
        s.execute("window.__heard = []; const ch = new window.__TESSMARIL__.Channel();"
                  " ch.onmessage = m => window.__heard.push(['channel ' + ch.id, m.stage]);"
                  " window.__TESSMARIL__.invoke('plugin:dialog|message', {title: 'Stays open', message: 'Wait',"
                  " kind: 'info', okLabel: 'OK', cancelLabel: 'No'}).then(v => window.__heard.push(['call 1', v]),"
                  " e => window.__heard.push(['call 1 failed', e]));")
        wait_for(lambda: os.listdir(out_dir) and not any(f.endswith(".part") for f in os.listdir(out_dir)), 120,
                 "the old run's output")
        time.sleep(1)
        expect(s.execute("return window.__heard") == [], s.execute("return window.__heard"))
        subprocess.run([XWIN, "key", "Stays open", "Return"], timeout=20)
        wait_for(lambda: s.execute("return window.__heard.length > 0"), 10, "the box's answer")
        expect(s.execute("return window.__heard") == [["call 1", "OK"]], s.execute("return window.__heard"))
    finally:
        app.close()


@check("a call left pending while the page is quiet for long answers whole, and the app outlives the quiet after")
def long_pending_call():
    app = App(BUILD)
    try:
        s = app.attach()
        s.execute("window.__box = null; window.__TESSMARIL__.invoke('plugin:dialog|message', {title: 'Long wait',"
                  " message: 'Wait', kind: 'info', okLabel: 'OK', cancelLabel: 'No'})"
                  ".then(v => window.__box = v, e => window.__box = 'failed: ' + e);")
        # The web view retires an idle script context after ten seconds.
        time.sleep(12)
        expect(s.invoke("system_locale")[0] == "ok", "a call in between")
        subprocess.run([XWIN, "key", "Long wait", "Return"], timeout=20)
        wait_for(lambda: s.execute("return window.__box"), 10, "the box's answer")
        expect(s.execute("return window.__box") == "OK", s.execute("return window.__box"))
        time.sleep(12)
        expect(app.proc.poll() is None, "the app ended with %s" % app.proc.poll())
        expect(s.invoke("system_locale")[0] == "ok", "a call after the quiet")
    finally:
        app.close()


@check("raw bytes arrive as an ArrayBuffer: listening takes of a real analysis")
def raw_bytes():
    models = tempfile.mkdtemp(prefix="tm-e2e-models-")
    subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models",
                                                     "make_models.py"), "standin", models], check=True)
    app = App(BUILD, env={"TESSMARIL_SIDON_DIR": models})
    try:
        s = app.attach()
        src = os.path.join(app.home, "voice.wav")
        write_wav(src, seconds=2.0)
        out = s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__TESSMARIL__.invoke('analyze_quality', {path: arguments[0], listen: true})"
            ".then(v => done(['ok', v]), e => done(['err', e]));", src, timeout=120)
        expect(out[0] == "ok" and out[1]["listen"] is not None, out)
        take = out[1]["listen"]["stops"][2]["path"]
        expect(os.path.dirname(take) == os.path.join(tempfile.gettempdir(), "oxel_listen_%d" % app.proc.pid), take)
        # FNV-1a over the bytes on both sides: the whole take, not just its size.
        fetch = (
            "const done = arguments[arguments.length - 1];"
            "window.__TESSMARIL__.invoke('listen_audio', {path: arguments[0]}).then(v => {"
            " const b = new Uint8Array(v); let h = 0x811c9dc5;"
            " for (const x of b) h = Math.imul(h ^ x, 0x01000193) >>> 0;"
            " done(['ok', v instanceof ArrayBuffer, v.byteLength, Array.from(b.slice(0, 4)), h]); },"
            " e => done(['err', e]));")
        data = open(take, "rb").read()
        h = 0x811c9dc5
        for x in data:
            h = ((h ^ x) * 0x01000193) & 0xffffffff
        got = s.execute_async(fetch, take)
        expect(got == ["ok", True, len(data), list(b"RIFF"), h], got)
        expect(s.execute_async(fetch, take[:-3] + "WAV") == ["err", "err.readFailed"], "a take spelled .WAV")
    finally:
        shutil.rmtree(models, ignore_errors=True)
        app.close()


# ---- files opened through the system -------------------------------------------

def bare_page(s):
    """Leaves the front end for a page of our origin that runs nothing but the
    bridge (the not-found page), so the test alone takes pending files."""
    s.cmd("POST", "/url", {"url": "tessmaril://localhost/__bare__"})
    wait_for(lambda: s.execute("return !!window.__TESSMARIL__"), 10, "the bridge on the bare page")


@check("a file opened at start reaches the page once it is ready")
def open_file_at_start():
    folder = tempfile.mkdtemp(prefix="tm-e2e-open-")
    early = os.path.join(folder, "early take.wav")
    write_wav(early, 0.1)
    app = App(BUILD, args=(early,))
    try:
        s = app.attach()
        # The front end takes it when it starts and lists it after its
        # first-run notice (a screen with a single button) is passed.
        def listed():
            if "early take.wav" in s.execute("return document.body.innerText"):
                return True
            s.execute("const b = document.querySelectorAll('button'); if (b.length === 1) b[0].click();")
            return False
        wait_for(listed, 15, "the file in the page")
        bare_page(s)
        expect(s.invoke("take_pending_open") == ["ok", []], "taken once only")
    finally:
        app.close()


@check("files handed to a second launch reach take_pending_open in order, without duplicates")
def open_files_second_launch():
    app = App(BUILD)
    try:
        s = app.attach()
        bare_page(s)
        record_events(s, "open-file")
        first = os.path.join(app.home, "räksmörgås 2.wav")
        second = os.path.join(app.home, "b.wav")
        for p in (first, second):
            write_wav(p, 0.1)
        status = app.second_launch(first, second, first)
        expect(status == 0, "the second launch exits 0 (%s)" % status)
        wait_for(lambda: seen(s), 10, "open-file")
        expect(app.second_launch(second) == 0, "again")
        wait_for(lambda: len(seen(s)) == 2, 10, "open-file again")
        got = s.invoke("take_pending_open")
        expect(got == ["ok", [first, second]], "arrival order, no duplicates: %s" % got)
        expect(s.invoke("take_pending_open") == ["ok", []], "a second take is empty")
        expect(app.second_launch("http://localhost/x.wav") == 0, "another scheme")
        time.sleep(1)
        expect(len(seen(s)) == 2, "no event when nothing converts: %s" % seen(s))
        expect(s.invoke("take_pending_open") == ["ok", []], "nothing added")
        expect(app.proc.poll() is None, "the first instance still runs")
    finally:
        app.close()


@check("file URLs naming another host are refused, from a second launch and over D-Bus")
def open_remote_hosts():
    app = App(BUILD)
    try:
        s = app.attach()
        bare_page(s)
        record_events(s, "open-file")
        good = os.path.join(app.home, "good.wav")
        far = os.path.join(app.home, "far.wav")
        for p in (good, far):
            write_wav(p, 0.1)
        url = lambda host, p: "file://%s%s" % (host, urllib.request.pathname2url(p))
        expect(app.second_launch(url("otherhost", far), url("localhost", good)) == 0, "the second launch")
        wait_for(lambda: seen(s), 10, "open-file")
        expect(s.invoke("take_pending_open") == ["ok", [good]], "only the local file from the command line")
        for method, args in (("org.freedesktop.Application.Open", ["[%r, %r]" % (url("otherhost", far),
                                                                                   url("", good)), "{}"]),
                             ("org.gtk.Application.Open", ["[%r]" % url("OtherHost", far), "''", "{}"])):
            done = subprocess.run(["gdbus", "call", "--session", "--dest", "se.quibel.tessmaril", "--object-path",
                                   "/se/quibel/tessmaril", "--method", method, *args],
                                  capture_output=True, text=True, timeout=10)
            expect(done.returncode == 0, "%s: %s" % (method, done.stderr))
        time.sleep(1)
        got = s.invoke("take_pending_open")
        expect(got == ["ok", [good]], "only the local file over D-Bus: %s" % (got,))
    finally:
        app.close()


@check("files dragged onto the window arrive as the drag events with their paths")
def drag_and_drop():
    app = App(BUILD)
    try:
        s = app.attach()
        bare_page(s)
        record_events(s, "drag-enter", "drag-over", "drag-drop", "drag-leave")
        a = os.path.join(app.home, "a take.wav")
        b = os.path.join(app.home, "b.wav")
        uris = ["file://" + urllib.request.pathname2url(p) for p in (a, b)]
        out = xwin("drag", "Tessmaril", "300", "300", "drop", *uris)
        expect(out.returncode == 0, "the drop was taken: %s" % out.stderr)
        wait_for(lambda: any(e[0] == "drag-drop" for e in seen(s)), 10, "drag-drop")
        time.sleep(0.3)
        events = seen(s)
        names = [e[0] for e in events]
        expect(names[0] == "drag-enter" and names[-1] == "drag-drop", names)
        expect(set(names[1:-1]) <= {"drag-over"}, "only drag-over between, no leave: %s" % names)
        expect(events[0][1]["paths"] == [a, b] and events[-1][1]["paths"] == [a, b], events)
        pos = events[-1][1]["position"]
        expect(pos["x"] > 0 and pos["y"] > 0, pos)

        s.execute("window.__seen = []")
        expect(xwin("drag", "Tessmaril", "300", "300", "leave", uris[0]).returncode == 0, "drag and leave")
        wait_for(lambda: any(e[0] == "drag-leave" for e in seen(s)), 10, "drag-leave")
        names = [e[0] for e in seen(s)]
        expect(names[0] == "drag-enter" and names[-1] == "drag-leave" and "drag-drop" not in names, names)
        expect(seen(s)[-1][1]["paths"] == [], seen(s))
    finally:
        app.close()


@check("a name that is not UTF-8 reaches its own file, not one whose name reads the same")
def names_not_utf8():
    for look_alike in (False, True):
        app = App(BUILD)
        try:
            s = app.attach()
            bare_page(s)
            record_events(s, "drag-drop", "open-file")
            home = os.fsencode(app.home)
            folder = os.path.join(home, b"m\xe4p")
            chosen = os.path.join(folder, b"caf\xe9.wav")
            os.makedirs(folder)
            lengths = {}
            made = [(chosen, 2.0)]
            if look_alike:  # the same name once each odd byte reads U+FFFD: 7 s
                made += [(os.path.join(home, "m\ufffdp/caf\ufffd.wav".encode()), 7.0),
                         (os.path.join(folder, "caf\ufffd.wav".encode()), 7.0)]
            for path, seconds in made:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                write_wav(os.path.join(app.home, "made.wav"), seconds)
                os.rename(os.path.join(home, b"made.wav"), path)
                lengths[path] = os.path.getsize(path)
            shown = app.home + "/m\ufffdp/caf\ufffd.wav"
            what = "beside a look-alike" if look_alike else "alone"

            # Dropped and opened through the system, the page gets the text it shows.
            uri = "file://" + urllib.parse.quote(chosen)
            expect(xwin("drag", "Tessmaril", "300", "300", "drop", uri).returncode == 0, "the drop")
            wait_for(lambda: any(e[0] == "drag-drop" for e in seen(s)), 10, "drag-drop")
            dropped = [e[1]["paths"] for e in seen(s) if e[0] == "drag-drop"][0]
            expect(dropped == [shown], "%s: dropped %r" % (what, dropped))
            expect(app.second_launch(chosen) == 0, "the second launch")
            wait_for(lambda: any(e[0] == "open-file" for e in seen(s)), 10, "open-file")
            expect(s.invoke("take_pending_open") == ["ok", [shown]], what + ": opened")

            # Every use of that text reaches the chosen file: the waveform,
            # the local-file server, the job and its answer.
            wave_answer = s.invoke("waveform_data", {"path": shown, "buckets": 10})
            expect(wave_answer[0] == "ok" and abs(wave_answer[1]["duration"] - 2.0) < 0.01,
                   "%s: waveform %s" % (what, wave_answer))
            url = s.execute("return window.__TESSMARIL__.convertFileSrc(arguments[0])", shown)
            status, body = fetch(url)
            expect(status == 200 and len(body) == lengths[chosen],
                   "%s: served %s, %d bytes" % (what, status, len(body)))
            out = s.execute_async(
                "const done = arguments[arguments.length - 1];"
                "window.__TESSMARIL__.invoke('enhance_audio', {req: {inputPath: arguments[0], strength: 0,"
                " format: 'wav', outputPath: null, outputDir: null, trimStart: null, trimEnd: null, bitrate: null},"
                " channel: new window.__TESSMARIL__.Channel()}).then(v => done(['ok', v]), e => done(['err', e]));",
                shown, timeout=60)
            expect(out[0] == "ok", "%s: the job %s" % (what, out))
            output = out[1]["outputPath"]
            written = os.path.join(folder, b"ljud_tessmaril.wav")
            expect(output == app.home + "/m\ufffdp/ljud_tessmaril.wav" and os.path.exists(written),
                   "%s: wrote %r, answered %r" % (what, os.listdir(folder), output))
            url = s.execute("return window.__TESSMARIL__.convertFileSrc(arguments[0])", output)
            status, body = fetch(url)
            expect(status == 200 and body == open(written, "rb").read(), "%s: the result served (%s)" % (what, status))
        finally:
            app.close()


# ---- local files, policy -------------------------------------------------------

@check("the local-file server serves the scope with ranges; <audio> plays and seeks a WAV")
def local_files():
    app = App(BUILD)
    try:
        s = app.attach()
        src = os.path.join(app.home, "Music", "take.wav")
        os.makedirs(os.path.dirname(src))
        write_wav(src, 3.0)
        data = open(src, "rb").read()
        url = s.execute("return window.__TESSMARIL__.convertFileSrc(arguments[0])", src)
        expect(url.startswith("http://127.0.0.1:"), url)

        def get(u, method="GET", headers=None):
            req = urllib.request.Request(u, method=method, headers=headers or {})
            try:
                with urllib.request.urlopen(req, timeout=5) as r:
                    return r.status, r.read(), dict(r.headers)
            except urllib.error.HTTPError as e:
                return e.code, b"", dict(e.headers)
        status, body, headers = get(url)
        expect(status == 200 and body == data, "whole file")
        expect(headers.get("Content-Type") == "audio/x-wav" or "wav" in headers.get("Content-Type", ""), headers)
        status, body, headers = get(url, headers={"Range": "bytes=100-199"})
        expect(status == 206 and body == data[100:200], "a range")
        expect(headers.get("Content-Range") == "bytes 100-199/%d" % len(data), headers)
        status, body, _ = get(url, headers={"Range": "bytes=-10"})
        expect(status == 206 and body == data[-10:], "a suffix range")
        status, _, headers = get(url, headers={"Range": "bytes=%d-" % (len(data) + 10)})
        expect(status == 416, "an unsatisfiable range: %s %s" % (status, headers))
        status, body, headers = get(url, method="HEAD")
        expect(status == 200 and body == b"" and headers.get("Content-Length") == str(len(data)), "HEAD")
        expect(get(url, method="POST")[0] == 405, "POST")
        base, _, enc = url.rpartition("/")
        wrong_token = base[:base.rfind("/") + 1] + "0" * 32 + "/" + enc
        expect(get(wrong_token)[0] == 404, "another token")
        hidden = os.path.join(app.home, ".config", "x.wav")
        os.makedirs(os.path.dirname(hidden), exist_ok=True)
        write_wav(hidden, 0.1)
        for p in (hidden, "/etc/hostname", os.path.join(app.home, "Music", "..", "Music", "take.wav")):
            u = s.execute("return window.__TESSMARIL__.convertFileSrc(arguments[0])", p)
            status, body, _ = get(u)
            expect(status in (400, 404) and body == b"", "refused: %s (%s)" % (p, status))
        expect(get(base + "/%2Ftmp%00x")[0] in (400, 404), "NUL")

        out = s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const a = new Audio(); a.muted = true; a.src = arguments[0];"
            "const fail = (why) => done(['err', why, a.error && a.error.message]);"
            "a.onerror = () => fail('error');"
            "a.addEventListener('loadedmetadata', () => {"
            "  const duration = a.duration;"
            "  a.addEventListener('seeked', () => {"
            "    a.play().then(() => setTimeout(() => { const t = a.currentTime; a.pause();"
            "      done(['ok', duration, t]); }, 500), e => fail('play: ' + e));"
            "  }, {once: true});"
            "  a.currentTime = 2.0;"
            "}, {once: true});", url, timeout=60)
        expect(out[0] == "ok", out)
        expect(abs(out[1] - 3.0) < 0.05, "duration %s" % out[1])
        expect(2.0 <= out[2] < 3.0, "played on from the seek point: %s" % out[2])
    finally:
        app.close()


def fetch(url, timeout=5):
    """GET `url`: (status, body); status None when nothing came back in time."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, b""
    except (OSError, socket.timeout):
        return None, b""


@check("a thousand idle connections to the local-file server do not starve the app")
def idle_connections():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 4096:
        return "skip"
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # The app starts with a session's usual soft limit.
    app = App(BUILD, preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 4096)))
    idle = []
    try:
        s = app.attach()
        limits = open("/proc/%d/limits" % app.proc.pid).read()
        line = next(l for l in limits.splitlines() if l.startswith("Max open files"))
        expect(line.split()[3] == "4096", "the soft limit is raised to the hard one: %s" % line)
        src = os.path.join(app.home, "take.wav")
        write_wav(src, 0.5)
        url = s.execute("return window.__TESSMARIL__.convertFileSrc(arguments[0])", src)
        port = int(url.split(":")[2].split("/")[0])
        for _ in range(1000):
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            idle.append(c)
        expect(s.invoke("dir_writable", {"path": app.home}) == ["ok", True], "a folder probe")
        expect(s.invoke("waveform_data", {"path": src, "buckets": 10})[0] == "ok", "a decode")
        expect(fetch(url)[0] == 200, "the file itself")
    finally:
        for c in idle:
            c.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        app.close()


@check("a file swapped with a FIFO while the page asks for it never freezes the app")
def fifo_swap():
    app = App(BUILD)
    stop = threading.Event()
    try:
        s = app.attach()
        regular, fifo = os.path.join(app.home, "take.wav"), os.path.join(app.home, "other.wav")
        write_wav(regular, 0.1)
        os.mkfifo(fifo)
        url = s.execute("return window.__TESSMARIL__.convertFileSrc(arguments[0])", regular)
        libc = ctypes.CDLL(None, use_errno=True)
        at_fdcwd, rename_exchange = -100, 2

        def exchange():
            while not stop.is_set():
                libc.renameat2(at_fdcwd, regular.encode(), at_fdcwd, fifo.encode(), rename_exchange)
        swapper = threading.Thread(target=exchange)
        swapper.start()
        answers = []
        end = time.monotonic() + 4
        while time.monotonic() < end:
            status, _ = fetch(url)
            answers.append(status)
            if status is None:
                break
        stop.set()
        swapper.join()
        expect(answers and None not in answers, "every request answered: %s" % answers[-5:])
        expect(set(answers) <= {200, 404} and 200 in answers, set(answers))
        value = s.invoke("system_locale", timeout=10)
        expect(value[0] == "ok", "the app still answers: %s" % (value,))
    finally:
        stop.set()
        for name in ("take.wav", "other.wav"):  # let go of a reader waiting on the FIFO
            try:
                os.close(os.open(os.path.join(app.home, name), os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
        app.close()


@check("the content security policy blocks every network fetch")
def policy_blocks_network():
    app = App(BUILD)
    try:
        s = app.attach()
        src = os.path.join(app.home, "a.wav")
        write_wav(src, 0.1)
        out = s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const violations = [];"
            "document.addEventListener('securitypolicyviolation', e => violations.push(e.violatedDirective));"
            "const tries = ['https://example.com/', 'http://127.0.0.1:9/', 'http://localhost/',"
            "  window.__TESSMARIL__.convertFileSrc(arguments[0])];"
            "Promise.allSettled(tries.map(u => fetch(u))).then(r => setTimeout(() =>"
            "  done([r.map(x => x.status), violations]), 200));", src, timeout=30)
        expect(out[0] == ["rejected"] * 4, out)
        expect(len(out[1]) == 4 and all(v.startswith("connect-src") for v in out[1]), out)
        inline = s.execute("const el = document.createElement('script'); el.textContent = 'window.__inl = 1';"
                           "document.head.appendChild(el); return window.__inl === undefined")
        expect(inline, "an inline script without its hash does not run")
    finally:
        app.close()


# ---- shell operations ---------------------------------------------------------

@check("dialogs, notifications and reveal never block the main loop")
def operations_prompt():
    app = App(BUILD)
    try:
        s = app.attach()
        bare_page(s)
        for op, args, want in (
                ("plugin:notification|is_permission_granted", {}, ["ok", False]),
                ("plugin:notification|request_permission", {}, ["ok", "denied"]),
                ("plugin:notification|notify", {"title": "Tessmaril", "body": "x"}, ["ok", None]),
                ("plugin:opener|reveal_item_in_dir", {"path": os.path.join(app.home, "a.wav")}, ["ok", None])):
            value, took = timed(lambda: s.invoke(op, args))
            expect(value == want and took < 3.0, "%s: %s in %.1fs" % (op, value, took))
        # An open dialog and a message box stay open while the page goes on.
        s.execute("window.__dlg = [];"
                  "window.__TESSMARIL__.invoke('plugin:dialog|open', {title: 'Pick e2e',"
                  " multiple: true, filters: [{name: 'Audio', extensions: ['wav', 'MP3']}]})"
                  ".then(v => window.__dlg.push(['open', v]));"
                  "window.__TESSMARIL__.invoke('plugin:dialog|message', {title: 'Ask e2e', message: 'Quit?',"
                  " kind: 'warning', okLabel: 'Quit_now', cancelLabel: 'Stay'})"
                  ".then(v => window.__dlg.push(['message', v]));")
        wait_for(lambda: "Ask e2e" in xwin("list").stdout and "Pick e2e" in xwin("list").stdout, 10, "both dialogs")
        value, took = timed(lambda: s.invoke("system_locale"))
        expect(value[0] == "ok" and took < 2.0, "a command while the dialogs are open (%.1fs)" % took)
        for title, kind in (("Ask e2e", "message"), ("Pick e2e", "open")):
            def closed():
                xwin("close", title)
                return any(a[0] == kind for a in s.execute("return window.__dlg"))
            wait_for(closed, 10, "an answer after closing " + title)
        got = sorted(s.execute("return window.__dlg"))
        expect(got == [["message", "Stay"], ["open", None]], got)
        # Return presses the OK button, whose label comes back as written.
        s.execute("window.__TESSMARIL__.invoke('plugin:dialog|message', {title: 'Ask again', message: 'Quit?',"
                  " okLabel: 'Quit_now', cancelLabel: 'Stay'}).then(v => window.__dlg.push(['again', v]));")
        def pressed():
            xwin("key", "Ask again", "Return")
            return any(a[0] == "again" for a in s.execute("return window.__dlg"))
        wait_for(pressed, 10, "the OK button")
        expect(s.execute("return window.__dlg")[-1] == ["again", "Quit_now"], s.execute("return window.__dlg"))
    finally:
        app.close()


@check("the recordings dialog, opened without a title as the page opens it, carries the window's title")
def untitled_dialog_title():
    app = App(BUILD)
    try:
        s = app.attach()
        bare_page(s)
        def titles():
            return {line.split(" ", 1)[0]: line.split(" ", 1)[1] if " " in line else ""
                    for line in xwin("list").stdout.splitlines()}
        before = titles()
        s.execute("window.__dlg = [];"
                  "window.__TESSMARIL__.invoke('plugin:dialog|open', {multiple: true,"
                  " filters: [{name: 'Audio', extensions: ['wav']}]}).then(v => window.__dlg.push(v));")
        new = lambda: [t for w, t in titles().items() if w not in before]
        wait_for(new, 10, "the dialog's window")
        expect(new() == ["Tessmaril"], "the dialog's title: %s" % new())
        # The folder dialog keeps the title it is given.
        s.execute("window.__TESSMARIL__.invoke('plugin:dialog|open', {directory: true, multiple: false,"
                  " title: 'Choose a folder'}).then(v => window.__dlg.push(v));")
        wait_for(lambda: "Choose a folder" in new(), 10, "the folder dialog: %s" % new())
        def closed():
            xwin("close", "Choose a folder")
            return len(s.execute("return window.__dlg")) >= 1
        wait_for(closed, 10, "the folder dialog's answer")
    finally:
        app.close()


# ---- quitting ----------------------------------------------------------------

def quit_ways():
    return {
        "Ctrl+Q": lambda app, s: xwin("key", "Tessmaril", "Control_L", "q"),
        "the close button": lambda app, s: xwin("close", "Tessmaril"),
        "SIGTERM": lambda app, s: app.proc.send_signal(signal.SIGTERM),
    }


@check("with no run active, Ctrl+Q, the close button and SIGTERM each end the app with status 0")
def quit_when_idle():
    for name, how in quit_ways().items():
        app = App(BUILD)
        try:
            s = app.attach()
            s.invoke("begin_run")
            s.invoke("end_run")
            how(app, s)
            status = app.wait_exit(15)
            expect(status == 0, "%s: status %s" % (name, status))
        finally:
            app.close()


@check("during a run each is refused and emits quit-requested; quit_app then exits 0")
def quit_during_run():
    for name, how in quit_ways().items():
        app = App(BUILD)
        try:
            s = app.attach()
            record_events(s, "quit-requested")
            s.invoke("begin_run")
            how(app, s)
            wait_for(lambda: seen(s), 10, name + ": quit-requested")
            time.sleep(0.5)
            expect(app.proc.poll() is None, name + ": still running")
            expect(seen(s) == [["quit-requested", None]], seen(s))
            expect("Tessmaril" in xwin("list").stdout, name + ": the window is still there")
            try:
                s.execute("window.__TESSMARIL__.invoke('quit_app')")
            except WebDriverError:
                pass  # the process may end before the driver hears back
            status = app.wait_exit(15)
            expect(status == 0, "%s: quit_app status %s" % (name, status))
        finally:
            app.close()


def web_processes(pid):
    """The WebKitWebProcess children of process `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
        except (OSError, ValueError, IndexError):
            continue
        if ppid == pid and comm.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


def kill_page(app):
    """Kills the app's web processes and answers a session on the page the
    app then loads again (the driver's session ends with its page)."""
    victims = web_processes(app.proc.pid)
    expect(victims, "the app's web process")
    for pid in victims:
        os.kill(pid, signal.SIGKILL)
    wait_for(lambda: [p for p in web_processes(app.proc.pid) if p not in victims], 30, "a new web process")
    s = app.attach()
    wait_for(lambda: s.execute("return document.getElementById('root')?.childElementCount > 0"), 15,
             "the page rendering again")
    return s


@check("when the web process dies during a run the page comes back, the job is cancelled and Ctrl+Q exits 0")
def web_process_killed():
    app = App(BUILD)
    try:
        s = app.attach()
        src = os.path.join(app.home, "voice.wav")
        write_wav(src, seconds=1.0)
        s.invoke("begin_run")
        s = kill_page(app)
        # The run the dead page drove was cancelled: a job now stops at once.
        out = s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__TESSMARIL__.invoke('enhance_audio', {req: {inputPath: arguments[0], strength: 0,"
            " format: 'wav', outputPath: null, outputDir: null, trimStart: null, trimEnd: null, bitrate: null},"
            " channel: new window.__TESSMARIL__.Channel()}).then(v => done(['ok', v]), e => done(['err', e]));",
            src, timeout=60)
        expect(out == ["err", "err.cancelled"], "the job after the crash: %s" % (out,))
        # ... and ended: quitting is no longer refused.
        xwin("key", "Tessmaril", "Control_L", "q")
        expect(app.wait_exit(15) == 0, "Ctrl+Q ends the app with status 0")
    finally:
        app.close()


@check("a job cancelled by the page's crash stays cancelled when the reloaded page runs the same file")
def crash_then_same_file_again():
    app = App(BUILD)
    try:
        s = app.attach()
        out_dir = os.path.join(app.home, "out")
        os.mkdir(out_dir)
        # Forty minutes at 44.1 kHz: the crash comes while the job brings it to 48 kHz.
        src = os.path.join(out_dir, "interview.wav")
        subprocess.run(["sox", "-n", "-r", "44100", "-b", "16", "-c", "1", src, "synth", "2400", "pinknoise",
                        "vol", "0.3"], check=True)
        run = ("window.__TESSMARIL__.invoke('begin_run').then(() => window.__TESSMARIL__.invoke('enhance_audio',"
               " {req: {inputPath: arguments[0], strength: 0, format: 'wav'},"
               " channel: new window.__TESSMARIL__.Channel()}))")
        s.execute(run, src)
        time.sleep(3)
        s = kill_page(app)
        out = s.execute_async("const done = arguments[arguments.length - 1];" + run +
                              ".then(v => done(['ok', v]), e => done(['err', e]));", src, timeout=300)
        s.invoke("end_run")
        written = os.path.join(out_dir, "interview_tessmaril.wav")
        expect(out == ["ok", {"outputPath": written}], "the run after the crash: %s" % (out,))
        # The cancelled job has had all the time it needs to end, and wrote nothing.
        time.sleep(5)
        expect(sorted(os.listdir(out_dir)) == ["interview.wav", "interview_tessmaril.wav"], os.listdir(out_dir))
    finally:
        app.close()


@check("the menu bar follows the interface language")
def menu_language():
    for env, titles, quit_label in (
            ({"LANGUAGE": "sv", "LANG": "en_US.UTF-8"}, ["Arkiv", "Redigera", "Innehåll", "Fönster", "Hjälp"],
             "Avsluta Tessmaril"),
            ({"LANGUAGE": "", "LC_ALL": "", "LC_MESSAGES": "", "LANG": "en_US.UTF-8"},
             ["File", "Edit", "View", "Window", "Help"], "Quit Tessmaril")):
        app = App(BUILD, env=env)
        try:
            s = app.attach()
            out = subprocess.run(
                ["gdbus", "call", "--session", "--dest", "se.quibel.tessmaril", "--object-path",
                 "/se/quibel/tessmaril/menus/menubar", "--method", "org.gtk.Menus.Start",
                 "[" + ",".join(str(i) for i in range(40)) + "]"],
                capture_output=True, text=True, timeout=10).stdout
            for t in titles + [quit_label]:
                expect("'label': <'%s'>" % t in out, "%s in the menu bar: %s" % (t, out[:400]))
            expect(s.invoke("system_locale")[1] == ("sv" if "Arkiv" in titles else "en"), "the page's language")
        finally:
            app.close()


def main():
    only = os.environ.get("SHELL_E2E_ONLY")
    for c in CHECKS:
        if not only or only in c.__name__:
            c()
    print("%d passed, %d failed, %d skipped" % (results["passed"], results["failed"], results["skipped"]))
    return 1 if results["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
