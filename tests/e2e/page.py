"""What a user does on the page of the real window, for the end-to-end
scripts: read a text, click as a person would, start with given settings,
and make a tone to open."""
import subprocess
import time

from webdriver import reload_page, wait_for


def text(session, selector):
    return session.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)


def wait_text(session, selector, timeout=30):
    return wait_for(lambda: text(session, selector), timeout, "the element " + selector)


def click(session, selector):
    """Clicks `selector` as a user would, once its box has stood still: the
    window grows to fit new content, and a click while it does lands on
    whatever moved under the pointer. Fails when the click reached another
    element all the same."""
    box = "const r = document.querySelector(arguments[0]).getBoundingClientRect();" \
          " return [r.x, r.y, r.width, r.height, innerWidth, innerHeight];"
    last = [None, 0.0]  # the box, and since when it has stood there

    def still():
        now = session.execute(box, selector)
        if now != last[0]:
            last[:] = [now, time.monotonic()]
        return time.monotonic() - last[1] >= 0.5

    wait_for(still, 10, "the box of " + selector + " to stand still")
    session.execute("const sel = arguments[0]; window.__clicked = null; document.addEventListener('click',"
                    " e => { window.__clicked = [!!e.target.closest(sel), String(e.target.className)]; },"
                    " {capture: true, once: true});", selector)
    element = session.cmd("POST", "/element", {"using": "css selector", "value": selector})
    element_id = next(iter(element.values()))
    session.cmd("POST", "/element/%s/click" % element_id, {})
    # A disabled control gets no click event at all.
    clicked = session.execute("return window.__clicked;")
    if clicked and not clicked[0]:
        raise AssertionError("the click meant for %s reached %s" % (selector, clicked[1]))


def names(session):
    return session.execute("return [...document.querySelectorAll('.file-name, .recording-name')].map(e => e.textContent)")


def settle(session, storage):
    """Stores the page settings and loads the page again with them. The page
    writes the settings it started with back at once, which tells whether the
    stored values had reached it (the web view may load the new document
    before an earlier write is visible to it)."""
    for _ in range(5):
        reload_page(session, "!!document.querySelector('.workspace')",
                    "localStorage.clear();"
                    " for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);", storage)
        time.sleep(0.2)
        kept = session.execute("return Object.keys(arguments[0]).map(k => localStorage.getItem(k))", storage)
        if kept == list(storage.values()):
            return
    raise RuntimeError("the page did not start with the stored settings %r" % storage)


def tone(path, seconds):
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", "-b", "16", path, "synth", str(seconds),
                    "sine", "220", "vol", "0.3"], check=True)


def run_file(app, session, path, ready=120, done=300):
    """Opens `path` through the system, waits (up to `ready` s) until the run
    button can be pressed, presses it and waits (up to `done` s) for the
    done panel."""
    app.second_launch(path)
    wait_text(session, ".recording-name")
    wait_for(lambda: session.execute("const b = document.querySelector('.go'); return b && !b.disabled"), ready,
             "the run button")
    click(session, ".go")
    wait_text(session, ".done-panel", timeout=done)
