#!/usr/bin/env bash
# A strength-0 enhancement end to end through the headless driver: a 10 s,
# 1 kHz sine at -30 dBFS peak becomes a 48 kHz WAV at -16 LUFS (measured by
# ffmpeg's own EBU R128 meter), under the peak ceiling, faded at both ends,
# with the exact progress sequence.
source "$(dirname "$0")/lib/checks.bash"
drv="$TESSMARIL_BUILD/tm-dispatch"

ffmpeg -v error -f lavfi -i "aevalsrc=0.031622777*sin(2*PI*1000*t):s=48000:d=10" \
  -c:a pcm_f32le "$work/sine.wav"

req=$(printf '{"inputPath":"%s","strength":0,"format":"wav","outputPath":null,"outputDir":"%s","trimStart":null,"trimEnd":null,"bitrate":null}' \
  "$work/sine.wav" "$work")
out=$(printf '{"id":1,"cmd":"enhance_audio","args":{"req":%s,"channel":{"__channel":1}}}\n' "$req" | "$drv")
result="$work/sine_tessmaril.wav"

want=$(cat <<'W'
{"id":1,"channel":1,"message":{"progress":5,"stage":"loading","etaSecs":null}}
{"id":1,"channel":1,"message":{"progress":8,"stage":"preparing","etaSecs":null}}
{"id":1,"channel":1,"message":{"progress":60,"stage":"mastering","etaSecs":null}}
{"id":1,"channel":1,"message":{"progress":93,"stage":"mastering","etaSecs":null}}
{"id":1,"channel":1,"message":{"progress":96,"stage":"mastering","etaSecs":null}}
{"id":1,"channel":1,"message":{"progress":96,"stage":"exporting","etaSecs":null}}
{"id":1,"channel":1,"message":{"progress":100,"stage":"done","etaSecs":null}}
W
)
want="$want"$'\n'"{\"id\":1,\"ok\":{\"outputPath\":\"$result\"}}"
check "progress and answer: $out" [ "$out" = "$want" ]
check "output written" [ -f "$result" ]

# Integrated loudness by ffmpeg's meter.
lufs=$(ffmpeg -nostats -hide_banner -i "$result" -af ebur128 -f null - 2>&1 |
  awk '/Integrated loudness:/ {f=1} f && /I:/ {print $2; exit}')
check "integrated loudness $lufs LUFS" \
  python3 -c "import sys; sys.exit(0 if abs(float('$lufs') + 16.0) <= 0.2 else 1)"

# Samples: count, peak, first and last, the linear fade-in.
check "samples, peak and fades" python3 - "$result" <<'PY'
import struct, sys, wave
w = wave.open(sys.argv[1])
assert w.getnchannels() == 1 and w.getframerate() == 48000 and w.getsampwidth() == 3, w.getparams()
raw = w.readframes(w.getnframes())
s = [int.from_bytes(raw[i:i + 3], "little", signed=True) / 8388607.0 for i in range(0, len(raw), 3)]
ok = True
def need(cond, what):
    global ok
    if not cond:
        print("  ", what); ok = False
need(len(s) == 480000, f"{len(s)} samples")
ceiling = struct.unpack("f", struct.pack("f", 0.8414))[0]  # the 32-bit ceiling
need(max(abs(v) for v in s) <= ceiling, f"peak {max(abs(v) for v in s)}")
need(s[0] == 0.0 and s[-1] == 0.0, f"ends {s[0]} {s[-1]}")
# The tone repeats every 48 samples: a sample of the fade equals the steady
# tone one second later times i / 720.
worst = max(abs(s[i] - s[i + 48000] * i / 720.0) for i in range(300, 720))
need(worst < 2e-3, f"fade-in off by {worst}")
sys.exit(0 if ok else 1)
PY

finish
