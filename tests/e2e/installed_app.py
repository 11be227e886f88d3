"""The installed application in a desktop session: the program started from
the prefix with a clean environment, its window's icon and class, the About
panel, the bundled model folder, and files opened through the installed
desktop entry, both when that starts the app and when it already runs.

Usage: installed_app.py <prefix> <build folder>; the build folder only lends
the X helper tm-xwin. Run under xvfb-run and dbus-run-session. Prints a line
per failed check and closes with "N passed, M failed".
"""
import math
import os
import struct
import subprocess
import sys
import time
import traceback
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import App, check, inked_share, png_pixels, results, wait_for  # noqa: E402

PREFIX, BUILD = sys.argv[1], sys.argv[2]
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROGRAM_DIR = os.path.join(PREFIX, "bin")
ENTRY = os.path.join(PREFIX, "share", "applications", "se.quibel.tessmaril.desktop")


def clean_env(**extra):
    """What a desktop session hands an application: no build folder, no
    library path, the prefix's share folder among the data folders."""
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1",
           "XDG_DATA_DIRS": os.path.join(PREFIX, "share") + ":/usr/local/share:/usr/share"}
    for k in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
        if k in os.environ:
            env[k] = os.environ[k]
    env.update(extra)
    return env


def xwin(*args):
    return subprocess.run([os.path.join(BUILD, "tm-xwin"), *args], capture_output=True, text=True, timeout=10)


def entry_value(key):
    with open(ENTRY, encoding="utf-8") as f:
        for line in f:
            if line.startswith(key + "="):
                return line.rstrip("\n")[len(key) + 1:]
    return None


def write_wav(path, seconds=1.0, rate=48000):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / rate)))
                               for i in range(int(seconds * rate))))


def names(s):
    return s.execute("return [...document.querySelectorAll('.file-name, .recording-name')].map(e => e.textContent)")


def onboarding_titles(s):
    wait_for(lambda: s.execute("return !!document.querySelector('.onboarding')"), 30, "the onboarding")
    return s.execute("return [...document.querySelectorAll('.onboarding li strong')].map(e => e.textContent)")


def pass_onboarding(s):
    s.execute("document.querySelector('.onboarding .go').click()")


def icon_rgba():
    """The installed 32-pixel icon: rows of RGBA bytes."""
    width, height, rows, bpp = png_pixels(open(os.path.join(
        PREFIX, "share", "icons", "hicolor", "32x32", "apps", "se.quibel.tessmaril.png"), "rb").read())
    assert (width, height, bpp) == (32, 32, 4)
    return rows


def read_ppm(path):
    data = open(path, "rb").read()
    magic, size, depth, pixels = data.split(b"\n", 3)
    width, height = map(int, size.split())
    assert magic == b"P6" and depth == b"255"
    return width, height, pixels


def find_icon(path, rows):
    """Where the icon's opaque pixels appear unchanged in a window's picture, or None."""
    width, height, pixels = read_ppm(path)
    opaque = [(x, y, rows[y][4 * x:4 * x + 3]) for y in range(32) for x in range(32) if rows[y][4 * x + 3] == 255]
    for oy in range(height - 31):
        for ox in range(width - 31):
            if all(pixels[3 * ((oy + y) * width + ox + x):3 * ((oy + y) * width + ox + x) + 3] == rgb
                   for x, y, rgb in opaque):
                return ox, oy
    return None


def bus_name_owned(name):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name],
                         capture_output=True, text=True, timeout=10).stdout
    return out.strip() == "(true,)"


def installed_window():
    """Started from the prefix with a clean environment: the page, the bundled
    models, the window's icon and class, and the About panel."""
    models = os.path.join(PREFIX, "share", "tessmaril", "sidon")
    subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "models", "make_models.py"), "standin", models],
                   check=True, stdout=subprocess.DEVNULL)
    env = clean_env()
    check("no build folder in the environment", [k for k, v in env.items() if BUILD in v], [])
    app = App(PROGRAM_DIR, base_env=env)
    try:
        s = app.attach()
        check("the page", s.execute("return location.href"), "tessmaril://localhost/index.html")
        wait_for(lambda: s.execute("return document.getElementById('root')?.childElementCount > 0"), 15,
                 "the page rendering")
        wait_for(lambda: inked_share(s.screenshot(os.path.join(app.home, "window.png"))) > 0.01, 15,
                 "a painted window")
        check("English texts for this platform", onboarding_titles(s)[-1], "Audio stays on this computer")
        check("the bundled model folder", s.invoke("engine_ready"), ["ok", True])
        with open("/proc/%d/maps" % app.proc.pid) as f:
            runtime = sorted({line.split(None, 5)[5].strip() for line in f if "libonnxruntime" in line})
        check("the model runtime from the prefix", runtime,
              [os.path.join(PREFIX, "lib", "libonnxruntime.so.1")])

        # The window: the compiled-in icon, and the class and application id
        # that tie it to the desktop entry.
        rows = icon_rgba()
        icon = [int(v) for v in xwin("prop", "Tessmaril", "_NET_WM_ICON").stdout.split()]
        want = [32, 32] + [(r[4 * x + 3] << 24) | (r[4 * x] << 16) | (r[4 * x + 1] << 8) | r[4 * x + 2]
                           for r in rows for x in range(32)]
        check("_NET_WM_ICON is the icon", icon == want, True)
        wm_class = entry_value("StartupWMClass")
        check("WM_CLASS matches StartupWMClass", xwin("prop", "Tessmaril", "WM_CLASS").stdout.split(),
              [wm_class, wm_class])
        check("application id matches the entry", xwin("prop", "Tessmaril", "_GTK_APPLICATION_ID").stdout.strip(),
              os.path.basename(ENTRY)[:-len(".desktop")])

        # The About panel, from the application menu's item.
        subprocess.run(["gdbus", "call", "--session", "--dest", "se.quibel.tessmaril", "--object-path",
                        "/se/quibel/tessmaril", "--method", "org.gtk.Actions.Activate", "about", "[]", "{}"],
                       check=True, capture_output=True, timeout=10)
        wait_for(lambda: "About Tessmaril" in xwin("list").stdout, 10, "the About panel")
        shot = os.path.join(app.home, "about.ppm")

        def shows_icon():
            return xwin("shot", "About Tessmaril", shot).returncode == 0 and find_icon(shot, rows)
        check("About shows the icon", bool(wait_for(shows_icon, 10, "the icon in the About panel")), True)
    finally:
        app.close()


def open_through_entry():
    """Files opened through the installed desktop entry: the first one starts
    the app's window and waits for the page; a second one, by the entry's
    id, goes to the running app."""
    folder = os.path.join(PREFIX, "..", "recordings")
    os.makedirs(folder, exist_ok=True)
    first, second = os.path.join(folder, "första tagning.wav"), os.path.join(folder, "second take.wav")
    write_wav(first)
    write_wav(second)
    # The app waits on the session bus as a service, without a window, the
    # way a desktop starts an application that it activates; the entry's
    # launch hands it the file, and that opens the window.
    app = App(PROGRAM_DIR, base_env=clean_env(LANGUAGE="sv"), args=("--gapplication-service",))
    try:
        wait_for(lambda: bus_name_owned("se.quibel.tessmaril"), 10, "the app on the session bus")
        check("no window before the launch", "Tessmaril" in xwin("list").stdout.split(), False)
        launched = subprocess.run(["gio", "launch", ENTRY, first], env=clean_env(), capture_output=True, text=True,
                                  timeout=30)
        check("gio launch", (launched.returncode, launched.stderr), (0, ""))
        s = app.attach()
        check("Swedish texts for this platform", onboarding_titles(s)[-1], "Ljudet stannar på din dator")
        pass_onboarding(s)
        wait_for(lambda: names(s), 30, "the first file in the list")
        check("first launch: the file is listed", names(s), ["första tagning.wav"])

        launched = subprocess.run(["gtk-launch", "se.quibel.tessmaril", second], env=clean_env(),
                                  capture_output=True, text=True, timeout=30)
        check("gtk-launch", launched.returncode, 0)
        wait_for(lambda: len(names(s)) == 2, 30, "the second file in the list")
        check("running app: the file is added", names(s), ["första tagning.wav", "second take.wav"])
        check("one app", app.proc.poll(), None)
    finally:
        app.close()


def main():
    for step in (installed_window, open_through_entry):
        try:
            step()
        except Exception:
            results["failed"] += 1
            print("FAIL: %s" % step.__name__)
            traceback.print_exc(file=sys.stdout)
    print("installed_app (window): %d passed, %d failed" % (results["passed"], results["failed"]))
    return 1 if results["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
