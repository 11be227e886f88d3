"""The players of local files in the real window, pressed as a listener
presses them: the trim editor's selection played to its end handle, paused
and played again on fresh players of WAV, FLAC and M4A sources; the result
player likewise; and a selection whose data comes late (the local-file
server holds a read) that waits and plays on. Run under xvfb-run and
dbus-run-session with TESSMARIL_BUILD and TESSMARIL_SOURCE set."""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page import click, run_file, settle, text, wait_text  # noqa: E402
from webdriver import App, check, results, wait_for  # noqa: E402

BUILD = os.environ["TESSMARIL_BUILD"]

PLAY, PAUSE, LISTEN = "▸ Play selection", "❚❚ Pause", "▸ Listen to the result"
# The selection: the start handle 17 s in, the end handle 0.3 s after it and
# then 11 s on.
START, END = 17.0, 28.3
# How far past the end handle a selection may stop.
LATE = 0.15
SECONDS = 45
RATE = 44100

SEQUENCES = [("end", "end", "end"), ("end", "pause", "end"), ("end", "end", "pause", "end")]


def make_source(work, name, seconds=SECONDS):
    """A tone whose pitch wanders, as a WAV, FLAC or M4A file by the name's ending."""
    wav = os.path.join(work, name.rsplit(".", 1)[0] + "-src.wav")
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "1", "-b", "16", wav, "synth", str(seconds),
                    "sine", "180-320", "tremolo", "3", "40", "vol", "0.3"], check=True)
    path = os.path.join(work, name)
    if name.endswith(".wav"):
        os.rename(wav, path)
    else:
        codec = ["-c:a", "aac", "-b:a", "128k"] if name.endswith(".m4a") else ["-c:a", "flac"]
        subprocess.run(["ffmpeg", "-loglevel", "error", "-i", wav, *codec, path], check=True)
        os.remove(wav)
    return path


def within(predicate, timeout):
    """The first true value of `predicate` within `timeout` seconds, else None."""
    try:
        return wait_for(predicate, timeout, "")
    except TimeoutError:
        return None


# The element's events and the page's waiting line, recorded in the page.
WATCH = """
const a = document.querySelector(arguments[0]);
window.__play = {log: [], waited: 0, pausedAt: null};
if (!a.__watched) {
  a.__watched = true;
  for (const e of ['loadedmetadata', 'play', 'playing', 'waiting', 'seeked', 'stalled', 'pause', 'ended', 'error'])
    a.addEventListener(e, () => window.__play.log.push(e + '@' + a.currentTime.toFixed(2)));
  a.addEventListener('pause', () => { window.__play.pausedAt = a.currentTime; });
}
"""
STATE = """
const a = document.querySelector(arguments[0]), p = window.__play;
return {t: a.currentTime, paused: a.paused, ended: a.ended, wait: !!document.querySelector('.play-wait'),
        watched: !!a.__watched, button: (document.querySelector(arguments[1]) || {}).textContent,
        failed: (document.querySelector('.play-failed') || {}).textContent || null, log: p.log,
        pausedAt: p.pausedAt};
"""


class Player:
    def __init__(self, s, button, audio, idle):
        self.s, self.button, self.audio, self.idle = s, button, audio, idle

    def state(self):
        return self.s.execute(STATE, self.audio, self.button)

    def press(self, kind, start, end, limit):
        """One press and what follows: "end" plays on until the player stops by
        itself; "pause" presses again once the position has moved a second.
        Answers what was seen: where it stopped, a failure text, how long it
        showed that it waited, how long it took."""
        s = self.s
        s.execute(WATCH, self.audio)
        began = time.monotonic()
        click(s, self.button)
        waited = [0.0, None]  # seconds seen waiting, and since when it waits

        def watch(until):
            st = self.state()
            now = time.monotonic()
            if st["wait"] and waited[1] is None:
                waited[1] = now
            elif not st["wait"] and waited[1] is not None:
                waited[0] += now - waited[1]
                waited[1] = None
            return until(st) and st

        # The button leaves idle as the element starts (or the player fails).
        within(lambda: watch(lambda st: st["failed"] or st["button"] != self.idle), 15)
        if kind == "pause":
            within(lambda: watch(lambda st: st["failed"] or st["t"] >= start + 1.0), 40)
            click(s, self.button)
        # One look at the page for all that is judged: the button, the pause and the note.
        st = within(lambda: watch(lambda st: st["button"] == self.idle), limit)
        if waited[1] is not None:
            waited[0] += time.monotonic() - waited[1]
        st = st or self.state()
        if st["pausedAt"] is None:
            print("  (no pause seen: the element at %.2f s, paused %s, same element %s, button %r)"
                  % (st["t"], st["paused"], st["watched"], st["button"]))
        return {"stopped": st["pausedAt"], "ended": st["ended"], "failed": st["failed"],
                "idle": st["button"] == self.idle, "waited": waited[0],
                "took": time.monotonic() - began, "log": st["log"]}


def selection_player(app, s, path, start=START, end=END):
    """A fresh trim editor for `path` with the selection from `start` to `end`."""
    if s.execute("return !!document.querySelector('.recording-acts .remove')"):
        click(s, ".recording-acts .remove")
    app.second_launch(path)
    wait_for(lambda: text(s, ".recording-name") == os.path.basename(path), 30, "the recording")
    s.execute("document.querySelector('.more').open = true")
    wait_text(s, ".trim-times")
    # Keys as the page receives them (the handles' own key rules are the trim test's).
    s.execute("const press = (sel, key, shiftKey, n) => { for (let i = 0; i < n; i++)"
              " document.querySelector(sel).dispatchEvent(new KeyboardEvent('keydown', {key, shiftKey, bubbles: true})); };"
              " press('.trim-start', 'ArrowRight', true, arguments[0]); press('.trim-end', 'Home', false, 1);"
              " press('.trim-end', 'ArrowRight', true, arguments[1]);", int(start), int(round(end - start - 0.3)))
    got = s.execute("return [...document.querySelectorAll('.trim-handle')].map(h => Number(h.getAttribute('aria-valuenow')))")
    if got != [start, end]:
        raise RuntimeError("the selection is %r, not %r" % (got, [start, end]))
    return Player(s, ".trim-play", ".trim audio", PLAY)


def judge_selection(what, kind, seen, start, end):
    """Whether one press went as it should; prints what went wrong."""
    faults = []
    if seen["failed"]:
        faults.append("said %r" % seen["failed"])
    if not seen["idle"]:
        faults.append("did not stop")
    at = seen["stopped"]
    if kind == "end" and (at is None or not end <= at <= end + LATE):
        faults.append("stopped at %s s, not within %.2f s of the end handle" % (at, LATE))
    if kind == "pause" and (at is None or not start + 1.0 <= at < end):
        faults.append("paused at %s s" % at)
    if faults:
        print("  %s, %s: %s after %.1f s; events %s" % (what, kind, "; ".join(faults), seen["took"],
                                                       " ".join(seen["log"][-12:])))
    return not faults


def selection_table(work):
    """Fresh selection players pressed in each sequence, for each container."""
    failed = total = 0
    for name in ("talk.wav", "talk.flac", "talk.m4a"):
        source = make_source(work, name)
        app = App(BUILD, env={"LANGUAGE": "en", "LANG": "en_US.UTF-8"})
        try:
            s = app.attach()
            settle(s, {"tm_onboarding_v1": "done", "tm_level_v1": "0", "tm_format": "wav"})
            for seq in SEQUENCES:
                what = "%s %s" % (name.rsplit(".", 1)[1].upper(), ", ".join(seq))
                player = selection_player(app, s, source)
                good = True
                for i, kind in enumerate(seq):
                    seen = player.press(kind, START, END, END - START + 45)
                    good = judge_selection("%s (press %d)" % (what, i + 1), kind, seen, START, END) and good
                total += 1
                failed += not good
                print("%s: %s" % ("ok  " if good else "FAIL", what))
        finally:
            app.close()
    check("selection sequences failed (%d of %d)" % (failed, total), failed, 0)


def result_table(work):
    """The result player, played to its end, paused and played again, for each format."""
    source = make_source(work, "short.wav", 8)
    failed = total = 0
    app = App(BUILD, env={"LANGUAGE": "en", "LANG": "en_US.UTF-8"})
    try:
        s = app.attach()
        for fmt in ("wav", "flac", "m4a"):
            settle(s, {"tm_onboarding_v1": "done", "tm_level_v1": "0", "tm_format": fmt})
            run_file(app, s, source, ready=60, done=120)
            player = Player(s, ".done-actions .linkbtn", ".done-actions audio", LISTEN)
            good = True
            for kind in ("end", "pause", "end"):
                seen = player.press(kind, 0, 8, 60)
                faults = [f for f, bad in (("said %r" % seen["failed"], seen["failed"]),
                                           ("did not stop", not seen["idle"]),
                                           ("did not reach the end", kind == "end" and not seen["ended"]),
                                           ("paused at %s s" % seen["stopped"],
                                            kind == "pause" and not 1.0 <= (seen["stopped"] or 0) < 8)) if bad]
                if faults:
                    print("  %s result, %s: %s after %.1f s; events %s" % (fmt, kind, "; ".join(faults),
                                                                         seen["took"], " ".join(seen["log"][-12:])))
                good = good and not faults
            total += 1
            failed += not good
            print("%s: %s result: end, pause, end" % ("ok  " if good else "FAIL", fmt.upper()))
    finally:
        app.close()
    check("result sequences failed (%d of %d)" % (failed, total), failed, 0)


# Reads held this long, from 1.5 s of audio past the selection's start.
HOLDS = (4, 6, 12)


def stall_table(work):
    """A selection whose data stops coming for a while: the player says it
    waits and plays on to its end handle."""
    sources, lines = [], []
    for hold in HOLDS:
        path = os.path.realpath(make_source(work, "held %d s.wav" % hold))
        sources.append(path)
        lines.append("%d %d %s" % (hold * 1000, 44 + int((START + 1.5) * RATE) * 2, path))
    failed = 0
    app = App(BUILD, env={"LANGUAGE": "en", "LANG": "en_US.UTF-8", "TESSMARIL_READ_HOLD": "\n".join(lines)})
    try:
        s = app.attach()
        settle(s, {"tm_onboarding_v1": "done", "tm_level_v1": "0", "tm_format": "wav"})
        for hold, path in zip(HOLDS, sources):
            what = "a read held %d s" % hold
            seen = selection_player(app, s, path).press("end", START, END, END - START + hold + 45)
            good = judge_selection(what, "end", seen, START, END)
            # It did wait, and said so; and it played all of the selection:
            # the time it took holds the selection and the wait.
            if seen["waited"] < 0.5 or seen["took"] < END - START + seen["waited"] - 0.5:
                print("  %s: waited %.1f s, took %.1f s" % (what, seen["waited"], seen["took"]))
                good = False
            failed += not good
            loads = sum(e.startswith("loadedmetadata") for e in seen["log"])
            print("%s: %s (shown waiting %.1f s, played in %.1f s, the file's header read %d times)"
                  % ("ok  " if good else "FAIL", what, seen["waited"], seen["took"], loads))
    finally:
        app.close()
    check("stalls that did not play on (%d of %d)" % (failed, len(HOLDS)), failed, 0)


def main():
    work = tempfile.mkdtemp(prefix="tm-players-e2e-")
    tables = {"selection": selection_table, "result": result_table, "stall": stall_table}
    for name in sys.argv[1:] or tables:
        tables[name](work)
    subprocess.run(["rm", "-rf", work])
    print("ui_players: %d passed, %d failed" % (results["passed"], results["failed"]))
    return 1 if results["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
