"""Stress: long runs in the real window, one after the other, each followed by
a quiet half minute in which nothing touches the page. The app must outlive
every run; when it dies, its exit status and the backtrace of its core dump
(gdb) are printed and a new app takes over for the runs that are left.

Run through scripts/stress-long-runs (Xvfb, a private D-Bus, core dumps on).
Settings come from the environment: TESSMARIL_BUILD (the build folder),
TESSMARIL_SOURCE (the tree), STRESS_RUNS (20), STRESS_MINUTES (20, the length
of the recording), STRESS_FORMAT (m4a), STRESS_QUIET (30 s after each run),
STRESS_CORES (where core files land: the app's working folder) and
STRESS_FRESH (1: a new app for every run)."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import App, reload_page, wait_for  # noqa: E402

BUILD = os.environ["TESSMARIL_BUILD"]
SOURCE = os.environ["TESSMARIL_SOURCE"]
RUNS = int(os.environ.get("STRESS_RUNS", "20"))
MINUTES = float(os.environ.get("STRESS_MINUTES", "20"))
FORMAT = os.environ.get("STRESS_FORMAT", "m4a")
QUIET = float(os.environ.get("STRESS_QUIET", "30"))
CORES = os.environ.get("STRESS_CORES", os.getcwd())
FRESH = os.environ.get("STRESS_FRESH") == "1"


def log(*parts):
    print(time.strftime("%H:%M:%S"), *parts, flush=True)


def speech(work, minutes):
    """A spoken sentence repeated for `minutes`, as 44.1 kHz WAV."""
    one = os.path.join(work, "sentence.wav")
    subprocess.run(["espeak-ng", "-w", one, "A recording of a voice that talks about a few things in a quiet"
                    " room, with a little noise and some echo from the walls."], check=True)
    seconds = float(subprocess.run(["soxi", "-D", one], capture_output=True, check=True).stdout)
    out = os.path.join(work, "long talk.wav")
    repeats = max(1, int(minutes * 60 / seconds))
    subprocess.run(["sox", *([one] * repeats), "-r", "44100", out], check=True)
    return out


def backtrace(pid):
    """gdb's backtrace of every thread from the core file of `pid`, if one was written."""
    cores = glob.glob(os.path.join(CORES, "core*%d" % pid)) + glob.glob(os.path.join(CORES, "core"))
    if not cores:
        return "(no core file in %s; is `ulimit -c` unlimited?)" % CORES
    out = subprocess.run(["gdb", "-batch", "-ex", "thread apply all bt 30", os.path.join(BUILD, "tessmaril"),
                          cores[0]], capture_output=True, text=True, timeout=300)
    return out.stdout[-20000:]


def start_app(models):
    app = App(BUILD, env={"LANGUAGE": "en", "LANG": "en_US.UTF-8", "TESSMARIL_SIDON_DIR": models,
                          "TESSMARIL_COMPUTE": "cpu"})
    s = app.attach()
    reload_page(s, "!!document.querySelector('.workspace') && !document.querySelector('.onboarding')"
                   " && localStorage.getItem('tm_level_v1') === 'auto'",
                "localStorage.setItem('tm_onboarding_v1', 'done'); localStorage.setItem('tm_level_v1', 'auto');"
                " localStorage.setItem('tm_format', arguments[0]);", FORMAT)
    return app, s


def one_run(app, s, recording, out_dir):
    """A run of the long recording at Auto; answers the seconds it took."""
    app.second_launch(recording)
    wait_for(lambda: s.execute("return !!document.querySelector('.recording-name')"), 60, "the recording")
    wait_for(lambda: s.execute("const b = document.querySelector('.go'); return b && !b.disabled"), 900,
             "the analysis")
    started = time.monotonic()
    s.execute("document.querySelector('.go').click()")
    wait_for(lambda: app.proc.poll() is not None or s.execute("return !!document.querySelector('.done-panel')"),
             3600, "the done panel")
    return time.monotonic() - started


def quiet(app, seconds):
    """Leaves the page alone; answers the app's exit status if it ended meanwhile."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if app.proc.poll() is not None:
            return app.proc.returncode
        time.sleep(0.5)
    return app.proc.poll()


def main():
    work = tempfile.mkdtemp(prefix="tm-stress-")
    models = os.path.join(work, "sidon")
    subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests/models/make_models.py"), "standin", models],
                   check=True, capture_output=True)
    recording = speech(work, MINUTES)
    out_dir = os.path.dirname(recording)
    crashes = 0
    app, s = start_app(models)
    try:
        for run in range(1, RUNS + 1):
            try:
                took = one_run(app, s, recording, out_dir)
                status = app.proc.poll()
                if status is None:
                    log("run %d: done panel after %.0f s" % (run, took))
                    status = quiet(app, QUIET)
            except Exception as e:  # the page or the driver went away with the app
                status = app.proc.poll()
                if status is None:
                    raise
                log("run %d: %s" % (run, e))
            if status is not None:
                crashes += 1
                log("run %d: the app ended with status %d" % (run, status))
                print(app.output()[-4000:])
                print(backtrace(app.proc.pid), flush=True)
                app.close()
                app, s = start_app(models)
                continue
            log("run %d: still running %.0f s later" % (run, QUIET))
            for f in glob.glob(os.path.join(out_dir, "*_tessmaril*")):
                os.remove(f)
            if FRESH:
                app.close()
                app, s = start_app(models)
                continue
            s.execute("[...document.querySelectorAll('.done-actions button')].pop().click()")  # start over
            wait_for(lambda: s.execute("return !document.querySelector('.done-panel')"), 30, "a new list")
    finally:
        app.close()
        shutil.rmtree(work, ignore_errors=True)
    print("long_runs: %d passed, %d failed" % (RUNS - crashes, crashes))
    return 1 if crashes else 0


if __name__ == "__main__":
    sys.exit(main())
