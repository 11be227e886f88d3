#!/usr/bin/env bash
# Enhancement at strengths 0, 25, 50 and 100 end to end through the headless
# driver, with the generated stand-in models: spoken words at 22,050 Hz become
# WAV, FLAC and M4A files that ffmpeg decodes without complaint, mono at
# 48 kHz, of exactly floor(48000 / 22050 * length) samples (WAV and FLAC);
# progress shows "restoring" only with the model and "finishing" only between
# 0 and 100. Without models, strength 50 answers "err.engineMissing" and writes
# nothing.
source "$(dirname "$0")/lib/checks.bash"
drv="$TESSMARIL_BUILD/tm-dispatch"

mkdir -p "$work/home" "$work/empty-home"
/usr/bin/python3 "$TESSMARIL_SOURCE/tests/models/make_models.py" standin "$work/models" || exit 1
espeak-ng -w "$work/speech.wav" "Tessmaril restores spoken words; this sentence is its test." || exit 1
# samples FILE: the number of samples ffmpeg decodes from FILE (mono).
samples() { ffmpeg -v error -i "$1" -f f32le -ac 1 - | wc -c | awk '{print $1 / 4}'; }
rate=$(ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate -of csv=p=0 "$work/speech.wav")
want_samples=$(python3 -c "import math; print(math.floor(48000 / $rate * $(samples "$work/speech.wav")))")

# enhance HOME MODELS-or-"-" STRENGTH FORMAT OUTPUT: the driver's whole output.
enhance() {
  local req
  req=$(printf '{"inputPath":"%s","strength":%s,"format":"%s","outputPath":"%s","outputDir":null,"trimStart":null,"trimEnd":null,"bitrate":null}' \
    "$work/speech.wav" "$3" "$4" "$5")
  printf '{"id":1,"cmd":"enhance_audio","args":{"req":%s,"channel":{"__channel":1}}}\n' "$req" |
    if [ "$2" = - ]; then
      env -u TESSMARIL_SIDON_DIR HOME="$1" "$drv"
    else
      env HOME="$1" TESSMARIL_SIDON_DIR="$2" "$drv"
    fi
}

for strength in 0 25 50 100; do
  for format in wav flac m4a; do
    out="$work/out-$strength.$format"
    enhance "$work/home" "$work/models" "$strength" "$format" "$out" >"$work/answer"
    name="strength $strength, $format"
    check "$name: answered with the file: $(tail -1 "$work/answer")" \
      grep -qxF "{\"id\":1,\"ok\":{\"outputPath\":\"$out\"}}" "$work/answer"
    check "$name: stages" python3 - "$strength" "$work/answer" <<'PY'
import json, sys
s = float(sys.argv[1])
stages = [m["message"]["stage"] for m in map(json.loads, open(sys.argv[2])) if "channel" in m]
want_restoring = s > 0
want_finishing = 0 < s < 100
ok = ("restoring" in stages) == want_restoring and ("finishing" in stages) == want_finishing \
    and stages[-2:] == ["exporting", "done"]
if not ok:
    print("  stages:", stages)
sys.exit(0 if ok else 1)
PY
    check "$name: decodes cleanly" bash -c "[ -z \"\$(ffmpeg -v error -i '$out' -f null - 2>&1)\" ]"
    probe=$(ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels -of csv=p=0 "$out")
    check "$name: mono 48 kHz ($probe)" [ "$probe" = "48000,1" ]
    if [ "$format" != m4a ]; then
      got=$(samples "$out")
      check "$name: $got samples, want $want_samples" [ "$got" = "$want_samples" ]
    fi
  done
done

answer=$(enhance "$work/empty-home" - 50 wav "$work/none.wav")
check "no models: $answer" grep -qF '{"id":1,"err":"err.engineMissing"}' <<<"$answer"
check "no models: nothing written" bash -c "! ls '$work'/none.wav* >/dev/null 2>&1"

finish
