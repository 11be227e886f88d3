#!/usr/bin/env bash
# The model folder found beside a relocated program (<prefix>/bin ->
# <prefix>/share/tessmaril/sidon) is copied once into the prepared folder under
# HOME; the readiness commands follow, through the real driver.
set -uo pipefail
passed=0 failed=0
check() { # name got want
  if [ "$2" = "$3" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); printf 'FAIL: %s\n  got:  %s\n  want: %s\n' "$1" "$2" "$3"; fi
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/prefix/bin"
cp "$TESSMARIL_BUILD/tm-dispatch" "$tmp/prefix/bin/"
drv="$tmp/prefix/bin/tm-dispatch"
bundle="$tmp/prefix/share/tessmaril/sidon"
suffix=".local/share/se.quibel.tessmaril/models"

# ask HOME-or-"-" command: one command through a fresh driver, stderr kept.
ask() {
  local home=$1 cmd=$2
  if [ "$home" = - ]; then
    echo "{\"id\":1,\"cmd\":\"$cmd\"}" | env -u TESSMARIL_SIDON_DIR -u HOME "$drv" 2>"$tmp/stderr"
  else
    echo "{\"id\":1,\"cmd\":\"$cmd\"}" | env -u TESSMARIL_SIDON_DIR HOME="$home" "$drv" 2>"$tmp/stderr"
  fi
}

mkdir -p "$tmp/h0"
check "no models: ready" "$(ask "$tmp/h0" engine_ready)" '{"id":1,"ok":false}'
check "no models: prewarm" "$(ask "$tmp/h0" prewarm_engine)" '{"id":1,"err":"err.engineMissing"}'

/usr/bin/python3 "$TESSMARIL_SOURCE/tests/models/make_models.py" standin "$bundle" || exit 1
echo "not a package" >"$bundle/README"
check "no HOME: prewarm" "$(ask - prewarm_engine)" '{"id":1,"err":"err.noHome"}'
check "no HOME: ready" "$(ask - engine_ready)" '{"id":1,"ok":true}'
check "no HOME: installed" "$(ask - engine_installed)" '{"id":1,"ok":false}'

mkdir -p "$tmp/h1"
check "bundle: ready" "$(ask "$tmp/h1" engine_ready)" '{"id":1,"ok":true}'
check "bundle: installed before" "$(ask "$tmp/h1" engine_installed)" '{"id":1,"ok":false}'
check "bundle: prewarm" "$(ask "$tmp/h1" prewarm_engine)" '{"id":1,"ok":null}'
check "bundle: installed after" "$(ask "$tmp/h1" engine_installed)" '{"id":1,"ok":true}'
check "bundle: copied" "$(cd "$tmp/h1/$suffix" && find . -type f | sort | tr '\n' ' ')" \
  "./Sidon-Predictor.mlmodelc/model.onnx ./Sidon-Vocoder.mlmodelc/model.onnx ./Sidon-Vocoder.mlmodelc/weights.bin "
check "bundle: same bytes" "$(cmp "$bundle/Sidon-Vocoder.mlmodelc/weights.bin" "$tmp/h1/$suffix/Sidon-Vocoder.mlmodelc/weights.bin" && echo same)" same
check "bundle: nothing left beside" "$(ls -A "$(dirname "$tmp/h1/$suffix")")" models

echo "damaged" >"$bundle/Sidon-Predictor.mlmodelc/model.onnx"
mkdir -p "$tmp/h2"
check "damaged: prewarm" "$(ask "$tmp/h2" prewarm_engine)" '{"id":1,"err":"err.prepFailed"}'
check "damaged: one line" "$(wc -l <"$tmp/stderr")" 1
line=$(head -n1 "$tmp/stderr")
want="[tessmaril] Core ML could not load $tmp/h2/$suffix/Sidon-Predictor.mlmodelc: "
check "damaged: line names the predictor" "${line:0:${#want}}" "$want"

echo "model_bundle: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
