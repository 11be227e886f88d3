#!/usr/bin/env bash
# The quality analysis end to end through the headless driver, with the
# generated stand-in models: spoken words from espeak-ng (22,050 Hz, so the
# band is narrow) analysed without takes (listen null, keys in order) and
# with them (five 48 kHz WAV takes that listen_audio serves byte for byte,
# and refuses once the spelling or the folder is wrong); a cancel set before
# the call stops only the run without takes; silence is "nospeech".
set -uo pipefail
drv="$TESSMARIL_BUILD/tm-dispatch"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
/usr/bin/python3 "$TESSMARIL_SOURCE/tests/models/make_models.py" standin "$work/models" || exit 1
espeak-ng -w "$work/speech.wav" "Tessmaril listens first, then it recommends a strength for this recording." || exit 1
sox -n -r 48000 -c 1 "$work/silence.wav" trim 0 3 || exit 1

HOME="$work/home" TESSMARIL_SIDON_DIR="$work/models" /usr/bin/python3 - "$drv" "$work" <<'PY'
import base64, json, os, subprocess, sys

drv, work = sys.argv[1], sys.argv[2]
p = subprocess.Popen([drv], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
next_id = 0
passed = failed = 0


def call(cmd, args):
    """One command; its answer line as a dict (the driver answers in order
    here, since each call waits for its answer)."""
    global next_id
    next_id += 1
    p.stdin.write(json.dumps({"id": next_id, "cmd": cmd, "args": args}) + "\n")
    p.stdin.flush()
    while True:
        line = json.loads(p.stdout.readline())
        if line.get("id") == next_id and "channel" not in line:
            return line


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print("FAIL: %s %s" % (name, detail))


KEYS = ["recommendedStrength", "quality", "confidence", "reasons", "envelopeSimilarity", "clippingRatio",
        "highBandRatio", "spectralFlatness", "frameDynamicDb", "sampleRate", "snrDb", "listen"]
speech = os.path.join(work, "speech.wav")

a = call("analyze_quality", {"path": speech})
ok = a.get("ok") or {}
check("without takes answers", "ok" in a, a)
check("keys in order", list(ok) == KEYS, list(ok))
check("listen is null", "listen" in ok and ok["listen"] is None)
check("22,050 Hz is narrow band", "bandwidth" in ok.get("reasons", []) and ok.get("recommendedStrength") in (50, 100), ok)
check("confidence in range", 0.62 <= ok.get("confidence", 0) <= 0.9, ok)

a = call("analyze_quality", {"path": speech, "listen": True})
ok = a.get("ok") or {}
listen = ok.get("listen") or {}
check("with takes answers", "ok" in a, a)
check("listen keys", list(listen) == ["start", "before", "stops", "auto"], listen)
check("whole short recording", listen.get("start") == 0)
stops = listen.get("stops", [])
check("four stops", len(stops) == 4 and all(list(t) == ["path", "gainDb", "noiseDb"] for t in stops), stops)
folder = os.path.join(os.environ.get("TMPDIR", "/tmp"), "oxel_listen_%d" % p.pid)
takes = [listen.get("before")] + [t["path"] for t in stops]
check("takes in the folder", all(t and os.path.dirname(t) == folder for t in takes), takes)
check("folder private", os.stat(folder).st_mode & 0o777 == 0o700)
for t in takes:
    info = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=sample_rate,channels,codec_name",
                           "-of", "csv=p=0", t], capture_output=True, text=True).stdout.strip()
    check("take %s is 16-bit mono at 48 kHz" % os.path.basename(t), info == "pcm_s16le,48000,1", info)
    b = call("listen_audio", {"path": t})
    check("listen_audio serves %s" % os.path.basename(t),
          "bytes" in b and base64.b64decode(b["bytes"]) == open(t, "rb").read())
for bad in [takes[1][:-3] + "WAV", speech, os.path.join(folder, "..", os.path.basename(folder), "missing.wav")]:
    b = call("listen_audio", {"path": bad})
    check("listen_audio refuses %s" % bad, b == {"id": next_id, "err": "err.readFailed"}, b)

call("cancel_job", {})
a = call("analyze_quality", {"path": speech})
check("cancelled without takes", a.get("err") == "err.cancelled", a)
a = call("analyze_quality", {"path": speech, "listen": True})
check("not cancelled with takes", "ok" in a, a)
call("begin_run", {})

a = call("analyze_quality", {"path": os.path.join(work, "silence.wav")})
ok = a.get("ok") or {}
check("silence is nospeech", ok.get("quality") == "nospeech" and ok.get("reasons") == ["nospeech"]
      and ok.get("recommendedStrength") == 0, a)

p.stdin.close()
p.wait()
subprocess.run(["rm", "-rf", folder])
print("analysis: %d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
PY
