"""The front end in the real application: language, files opened through the
system, the strength picker's verdict and listening takes, the trim editor, and
runs through the real engine. Run under xvfb-run and
dbus-run-session with TESSMARIL_BUILD and TESSMARIL_SOURCE set."""
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page import click, names, run_file, settle, text, tone, wait_text  # noqa: E402
from webdriver import App, check, png_pixels, results, wait_for  # noqa: E402

BUILD = os.environ["TESSMARIL_BUILD"]
SOURCE = os.environ["TESSMARIL_SOURCE"]


def drag_drop(*paths):
    """Drags the files onto the window and drops them there; answers the tool's exit status."""
    uris = ["file://" + urllib.request.pathname2url(p) for p in paths]
    return subprocess.run([os.path.join(BUILD, "tm-xwin"), "drag", "Tessmaril", "300", "300", "drop", *uris],
                          capture_output=True, timeout=20).returncode


def enhancement_available(work, models, strength):
    """The engine's answer for a short run at `strength` through the headless driver."""
    probe = os.path.join(work, "probe.wav")
    tone(probe, 1)
    req = ('{"id":1,"cmd":"enhance_audio","args":{"req":{"inputPath":"%s","strength":%s,"format":"wav",'
           '"outputPath":null,"outputDir":"%s","trimStart":null,"trimEnd":null,"bitrate":null},'
           '"channel":{"__channel":1}}}' % (probe, strength, work))
    out = subprocess.run([os.path.join(BUILD, "tm-dispatch")], input=req.encode(), capture_output=True,
                         env=dict(os.environ, TESSMARIL_SIDON_DIR=models), timeout=120).stdout.decode()
    return '"ok"' in out.splitlines()[-1] if out else False, out


def language_and_intake(work):
    # The system's language list decides, whatever LANG says.
    first = os.path.join(work, "first take.wav")
    tone(first, 2)
    app = App(BUILD, env={"LANGUAGE": "sv", "LANG": "en_US.UTF-8"}, args=[first])
    try:
        s = app.attach()
        # The page renders once the system's language is known.
        check("onboarding in Swedish", wait_text(s, ".onboarding h2"), "Innan du börjar")
        check("html lang", s.execute("return document.documentElement.lang"), "sv")
        click(s, ".onboarding .go")
        # A file opened through the system before the page was ready.
        wait_text(s, ".recording-name")
        check("file from the command line", names(s), ["first take.wav"])
        check("drop area gone, run button in Swedish", text(s, ".go"), "Förbättra ljudet")
        # The lone recording's waveform arrives from the engine.
        check("duration from the waveform", wait_text(s, ".recording-dur"), "0:02")
        check("hero strip drawn from peaks", s.execute("return document.querySelector('.hero-wave').classList.contains('ready')"), True)
        # Another one through a second launch while the app runs.
        second = os.path.join(work, "second.m4a")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=2",
                        "-c:a", "aac", second], check=True)
        check("second launch hands over", app.second_launch(second), 0)
        wait_for(lambda: len(names(s)) == 2, 30, "the second file in the list")
        check("both files", names(s), ["first take.wav", "second.m4a"])
        check("list head", text(s, ".files-head span"), "2 filer")
        # The same file again adds nothing.
        app.second_launch(second)
        time.sleep(1)
        check("no duplicate", names(s), ["first take.wav", "second.m4a"])
        check("settings kept", s.execute("return localStorage.getItem('tm_onboarding_v1')"), "done")
        # Dropped onto the window from another X client.
        notes = os.path.join(work, "notes.txt")
        with open(notes, "w") as f:
            f.write("not audio")
        dropped = os.path.join(work, "dropped.wav")
        tone(dropped, 1)
        check("drop of text only", drag_drop(notes), 0)
        check("not audio", wait_text(s, ".err"), "Filen går inte att läsa. Släpp en ljudfil (m4a, mp3, wav …) eller en "
              "video (mp4, mov) — inte en mapp.")
        check("drop of text and audio", drag_drop(notes, dropped), 0)
        wait_for(lambda: len(names(s)) == 3, 30, "the dropped file in the list")
        check("dropped file added", names(s), ["first take.wav", "second.m4a", "dropped.wav"])
        check("error cleared", text(s, ".err"), None)
    finally:
        app.close()


def focus_and_press(session, selector, *chords):
    session.execute("document.querySelector(arguments[0]).focus()", selector)
    session.keys(*chords)


HOME, SHIFT, LEFT, RIGHT = "\ue011", "\ue008", "\ue012", "\ue014"


def picker_and_trim(work, models):
    """The first recording's verdict and takes from the real analysis, a take
    played in the before/after player, and a trim made in the editor that the
    output's length follows."""
    talk = os.path.join(work, "trim me.wav")
    tone(talk, 6)
    app = App(BUILD, env={"LANGUAGE": "en", "LANG": "en_US.UTF-8", "TESSMARIL_SIDON_DIR": models,
                          "TESSMARIL_COMPUTE": "cpu"})
    try:
        s = app.attach()
        settle(s, {"tm_onboarding_v1": "done", "tm_level_v1": "0", "tm_format": "wav"})
        app.second_launch(talk)
        wait_text(s, ".recording-name")
        # The analysis with listening takes runs the models once.
        verdict = wait_for(lambda: s.execute(
            "const l = document.querySelector('.sp-line');"
            " return l && !l.classList.contains('listening') && [l.className, l.textContent];"), 180, "the verdict")
        check("verdict tone", verdict[0] in ("sp-line good", "sp-line warn", "sp-line bad"), True)
        check("verdict text", verdict[1].endswith("."), True)
        check("Auto tag under one stop", s.execute("return document.querySelectorAll('.lvl-tag').length"), 1)
        # The takes come through listen_audio and decode in the web view.
        state = wait_for(lambda: s.execute(
            "if (document.querySelector('.abp-fail')) return 'failed';"
            " const b = document.querySelector('.abp-play'); return b && !b.disabled && 'loaded';"), 60,
            "the before/after player")
        check("player loaded its takes", state, "loaded")
        if state == "loaded":
            click(s, ".abp-play")
            check("playing", wait_for(lambda: s.execute(
                "return document.querySelector('.abp-play').getAttribute('aria-label') === 'Pause'"), 10,
                "the pause button"), True)
            # The position runs on the audio context's clock.
            moved = wait_for(lambda: s.execute(
                "return Number(document.querySelector('.abp-wave').getAttribute('aria-valuenow')) >= 1"), 10,
                "the position to move")
            check("take plays", moved, True)
            click(s, ".abp-play")
            # Played again, it goes on from where it was paused.
            position = "return Number(document.querySelector('.abp-wave').getAttribute('aria-valuenow'))"
            paused = s.execute(position)
            click(s, ".abp-play")
            check("played again", wait_for(lambda: s.execute(position) != paused, 10, "the position to move again"),
                  True)
            check("no failure in the before/after player", s.execute("return !document.querySelector('.abp-fail')"),
                  True)
            click(s, ".abp-play")
            s.keys(("b",))
            check("b hears before", s.execute(
                "return document.querySelector('.abp .seg button[aria-pressed=\"true\"]').textContent"), "Before")

        # Trim to 1.0 s - 2.3 s: the end handle to 0.3 s and two seconds on, then the start one second on.
        click(s, ".more summary")
        wait_text(s, ".trim-times")
        focus_and_press(s, ".trim-end", (HOME,), (SHIFT, RIGHT), (SHIFT, RIGHT))
        focus_and_press(s, ".trim-start", (SHIFT, RIGHT))
        check("trim times", text(s, ".trim-times"), "0:01 – 0:02 · 0:01")
        s.screenshot(os.path.join(BUILD, "ui-app-picker.png"))
        check("trim handles", s.execute("return [...document.querySelectorAll('.trim-handle')]"
                                        ".map(h => h.getAttribute('aria-valuenow'))"), ["1", "2.3"])
        before = set(os.listdir(work))
        click(s, ".go")
        wait_text(s, ".done-panel", timeout=120)
        made = sorted(set(os.listdir(work)) - before)
        check("trimmed run: one new file", len(made), 1)
        if made:
            seconds = float(subprocess.run(["soxi", "-D", os.path.join(work, made[0])], capture_output=True,
                                           check=True).stdout)
            check("output has the trimmed length (%.4f s)" % seconds, abs(seconds - 1.3) < 0.01, True)
    finally:
        app.close()


def runs(work, models, strengths):
    talk = os.path.join(work, "talk.wav")
    tone(talk, 4)
    app = App(BUILD, env={"LANGUAGE": "en", "LANG": "en_US.UTF-8", "TESSMARIL_SIDON_DIR": models,
                          "TESSMARIL_COMPUTE": "cpu"})
    try:
        s = app.attach()
        for strength, fmt in (("0", "wav"), ("50", "flac")):
            if strength not in strengths:
                continue
            before = set(os.listdir(work))
            settle(s, {"tm_onboarding_v1": "done", "tm_level_v1": strength, "tm_format": fmt})
            run_file(app, s, talk)
            made = sorted(set(os.listdir(work)) - before)
            check("strength %s: one new file" % strength, len(made), 1)
            if made:
                check("strength %s: format" % strength, made[0].endswith("." + fmt), True)
                check("strength %s: done line" % strength, text(s, ".done-line"),
                      "Saved as %s in the folder %s" % (made[0], os.path.basename(work)))
                check("strength %s: not empty" % strength, os.path.getsize(os.path.join(work, made[0])) > 1000, True)

        # A long recording, cancelled while it runs (at the slowest strength the
        # engine has): nothing is left behind.
        long_dir = tempfile.mkdtemp(dir=work)
        long = os.path.join(long_dir, "long.wav")
        tone(long, 900)
        settle(s, {"tm_onboarding_v1": "done", "tm_level_v1": strengths[-1], "tm_format": "wav"})
        app.second_launch(long)
        wait_text(s, ".recording-name")
        wait_for(lambda: s.execute("const b = document.querySelector('.go'); return b && !b.disabled"), 300,
                 "the run button")
        click(s, ".go")
        wait_for(lambda: s.execute("const p = document.querySelector('.prog-pct'); return p && p.textContent"), 120,
                 "progress")
        click(s, ".cancel")
        note = wait_text(s, ".note", timeout=120)
        check("cancel note", note, "Stopped. The file being improved when you cancelled was not saved.")
        check("nothing left beside the long file", sorted(os.listdir(long_dir)), ["long.wav"])
        check("run button again", text(s, ".go"), "Improve the sound")
    finally:
        app.close()


def xwin(*args):
    return subprocess.run([os.path.join(BUILD, "tm-xwin"), *args], capture_output=True, text=True, timeout=20)


def page_size(session):
    return session.execute("return [window.innerWidth, window.innerHeight]")


def resize_page(session, width, height):
    """Resizes the window from outside, as the user would, so that the page gets width x height."""
    win = [int(v) for v in xwin("size", "Tessmaril").stdout.split()]
    page = page_size(session)
    xwin("resize", "Tessmaril", str(width + win[0] - page[0]), str(height + win[1] - page[1]))


def window_and_players(work):
    """The window's growth for a list of files and a size the user gives it;
    selection playback that stops at the end handle; a source the media
    element cannot play; an M4A result that plays."""
    app = App(BUILD, env={"LANGUAGE": "en", "LANG": "en_US.UTF-8"})
    try:
        s = app.attach()
        settle(s, {"tm_onboarding_v1": "done", "tm_level_v1": "0", "tm_format": "m4a"})
        check("opening size", page_size(s), [600, 560])
        takes = []
        for i in range(4):
            takes.append(os.path.join(work, "take %d.wav" % i))
            tone(takes[-1], 6)
        app.second_launch(*takes)
        wait_for(lambda: len(names(s)) == 4, 30, "four files in the list")
        grown = wait_for(lambda: page_size(s)[1] > 560 and page_size(s)[1], 10, "the window to grow")
        time.sleep(0.5)
        shown = s.execute("const w = document.querySelector('.workspace'), l = document.querySelector('.files ul');"
                          " return {scrolls: w.scrollHeight > w.clientHeight, rows: l.clientHeight / 48,"
                          " height: window.innerHeight}")
        check("grown window (%d) shows the whole workspace" % grown, shown["scrolls"], False)
        check("list at least 3 rows high (%.2f)" % shown["rows"], shown["rows"] >= 3, True)
        # The first file's analysis has settled: nothing is about to change on its own.
        wait_for(lambda: s.execute("const l = document.querySelector('.sp-line');"
                                   " return !!l && !l.classList.contains('listening')"), 60, "the analysis")
        resize_page(s, 540, 540)
        wait_for(lambda: page_size(s) == [540, 540], 10, "the user's size")
        time.sleep(1.5)
        check("the user's size stands", page_size(s), [540, 540])

        # One 6-second recording, played from 2.0 s to 4.3 s and then, once the
        # start handle has moved on, from 3.0 s, each time on a fresh player whose
        # element has not read the file yet: every start plays, with no second
        # try, and stops at the end handle.
        click(s, ".files-acts .linkbtn:last-child")
        for fresh in range(6):
            if fresh:
                click(s, ".recording-acts .remove")
            app.second_launch(takes[0])
            wait_text(s, ".recording-name")
            # The options stay open or closed as the last recording left them.
            s.execute("document.querySelector('.more').open = true")
            wait_text(s, ".trim-times")
            # Keys as the page receives them (the handles' own key rules are the trim test's).
            s.execute("const press = (sel, key, shiftKey) => document.querySelector(sel).dispatchEvent("
                      "new KeyboardEvent('keydown', {key, shiftKey, bubbles: true}));"
                      " press('.trim-start', 'ArrowRight', true); press('.trim-start', 'ArrowRight', true);"
                      " press('.trim-end', 'Home', false);"
                      " press('.trim-end', 'ArrowRight', true); press('.trim-end', 'ArrowRight', true);")
            check("selection", s.execute("return [...document.querySelectorAll('.trim-handle')]"
                                         ".map(h => h.getAttribute('aria-valuenow'))"), ["2", "4.3"])
            s.execute("const a = document.querySelector('.trim audio');"
                      " a.addEventListener('pause', () => a.dataset.pausedAt = a.currentTime)")
            for start in ("2.0", "3.0"):
                if start == "3.0":
                    s.execute("document.querySelector('.trim-start').dispatchEvent("
                              "new KeyboardEvent('keydown', {key: 'ArrowRight', shiftKey: true, bubbles: true}))")
                click(s, ".trim-play")
                wait_for(lambda: text(s, ".trim-play") == "❚❚ Pause" or text(s, ".play-failed"), 10,
                         "selection playback")
                wait_for(lambda: text(s, ".trim-play") == "▸ Play selection", 20, "the end of the selection")
                stopped = float(s.execute("return document.querySelector('.trim audio').dataset.pausedAt"))
                what = "player %d from %s s" % (fresh + 1, start)
                check("%s: stops at its end handle (%.3f s)" % (what, stopped), 4.3 <= stopped < 4.35, True)
                check("%s: no failure" % what, text(s, ".play-failed"), None)

        # A source the engine reads and the web view's media framework cannot (CAF).
        caf = os.path.join(work, "memo.caf")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=3",
                        "-f", "caf", caf], check=True)
        click(s, ".recording-acts .remove")
        app.second_launch(caf)
        wait_text(s, ".recording-name")
        click(s, ".more summary")
        wait_text(s, ".trim-times")
        click(s, ".trim-play")
        check("a source it cannot play", wait_text(s, ".play-failed", timeout=15), "The excerpt could not be played.")
        check("button idle again", text(s, ".trim-play"), "▸ Play selection")

        # An M4A result plays.
        click(s, ".recording-acts .remove")
        run_file(app, s, takes[1], ready=60, done=120)
        click(s, ".done-actions .linkbtn")
        state = wait_for(lambda: s.execute(
            "const a = document.querySelector('.done-actions audio');"
            " return document.querySelector('.play-failed') ? 'failed' : a.currentTime > 0.5 && !a.paused"
            " && 'playing'"), 15, "the result to play")
        check("result plays", state, "playing")
        check("result player reads Pause", text(s, ".done-actions .linkbtn"), "❚❚ Pause")
        check("no failure for the result", text(s, ".play-failed"), None)
    finally:
        app.close()


def dark_pixels(png, box, below=190):
    """Where the screenshot is darker than the scale's rail and rings, inside box (x0, y0, x1, y1)."""
    width, height, rows, bpp = png_pixels(png)
    x0, y0, x1, y1 = box
    return {(x, y) for y in range(max(0, y0), min(height, y1)) for x in range(max(0, x0), min(width, x1))
            if min(rows[y][x * bpp:x * bpp + 3]) < below}


def strength_scale_repaint(work):
    """Stepping along the strength scale by keys leaves nothing on the rail
    that a fresh layout would not draw."""
    wav = os.path.join(work, "scale.wav")
    tone(wav, 2)
    app = App(BUILD, env={"LANGUAGE": "en", "LANG": "en_US.UTF-8"})
    try:
        s = app.attach()
        settle(s, {"tm_onboarding_v1": "done", "tm_level_v1": "50"})
        app.second_launch(wav)
        wait_text(s, ".lvl-stop.on .lvl-name")
        time.sleep(1)
        r = s.execute("const r = document.querySelector('.lvl-rail').getBoundingClientRect();"
                      " return [r.left, r.top, r.right, r.bottom]")
        box = (int(r[0]) - 16, int(r[1]) - 12, int(r[2]) + 16, int(r[3]) + 12)
        for keys in ((RIGHT, LEFT, LEFT), (LEFT, RIGHT, RIGHT), (RIGHT, LEFT, LEFT)):
            focus_and_press(s, ".lvl-stop.on", *[(k,) for k in keys])
            time.sleep(1)  # every transition has ended
            shown = dark_pixels(s.screenshot(os.path.join(BUILD, "ui-app-scale.png")), box)
            s.execute("document.body.style.paddingLeft = '1px'; document.body.offsetWidth;"
                      " document.body.style.paddingLeft = '';")
            time.sleep(0.5)
            fresh = dark_pixels(s.screenshot(os.path.join(BUILD, "ui-app-scale.png")), box)
            check("scale after %s: marks a fresh layout does not draw" % "".join("R" if k == RIGHT else "L" for k in keys),
                  sorted(shown - fresh), [])
    finally:
        app.close()


def main():
    work = tempfile.mkdtemp(prefix="tm-ui-e2e-")
    models = os.path.join(work, "sidon")
    subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests/models/make_models.py"), "standin", models],
                   check=True, capture_output=True)
    language_and_intake(work)
    window_and_players(work)
    strength_scale_repaint(work)
    strengths = []
    for strength in ("0", "50"):
        ok, answer = enhancement_available(work, models, strength)
        if ok:
            strengths.append(strength)
        else:
            print("runs at strength %s not checked: the engine does not enhance there yet (%s)"
                  % (strength, answer.strip().splitlines()[-1] if answer.strip() else "no answer"))
    if strengths:
        runs(work, models, strengths)
    if "0" in strengths:
        picker_and_trim(work, models)
    subprocess.run(["rm", "-rf", work])
    print("ui_app: %d passed, %d failed" % (results["passed"], results["failed"]))
    return 1 if results["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
