#!/usr/bin/env bash
# The model folder found beside a relocated program (<prefix>/bin ->
# <prefix>/share/tessmaril/sidon) is copied once into the prepared folder under
# HOME; the readiness commands follow, through the real driver.
source "$(dirname "$0")/lib/checks.bash"
tmp=$work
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
check_eq "no models: ready" "$(ask "$tmp/h0" engine_ready)" '{"id":1,"ok":false}'
check_eq "no models: prewarm" "$(ask "$tmp/h0" prewarm_engine)" '{"id":1,"err":"err.engineMissing"}'

/usr/bin/python3 "$TESSMARIL_SOURCE/tests/models/make_models.py" standin "$bundle" || exit 1
echo "not a package" >"$bundle/README"
check_eq "no HOME: prewarm" "$(ask - prewarm_engine)" '{"id":1,"err":"err.noHome"}'
check_eq "no HOME: ready" "$(ask - engine_ready)" '{"id":1,"ok":true}'
check_eq "no HOME: installed" "$(ask - engine_installed)" '{"id":1,"ok":false}'

mkdir -p "$tmp/h1"
check_eq "bundle: ready" "$(ask "$tmp/h1" engine_ready)" '{"id":1,"ok":true}'
check_eq "bundle: installed before" "$(ask "$tmp/h1" engine_installed)" '{"id":1,"ok":false}'
check_eq "bundle: prewarm" "$(ask "$tmp/h1" prewarm_engine)" '{"id":1,"ok":null}'
check_eq "bundle: installed after" "$(ask "$tmp/h1" engine_installed)" '{"id":1,"ok":true}'
check_eq "bundle: copied" "$(cd "$tmp/h1/$suffix" && find . -type f | sort | tr '\n' ' ')" \
  "./Sidon-Predictor.mlmodelc/model.onnx ./Sidon-Vocoder.mlmodelc/model.onnx ./Sidon-Vocoder.mlmodelc/weights.bin "
check_eq "bundle: same bytes" "$(cmp "$bundle/Sidon-Vocoder.mlmodelc/weights.bin" "$tmp/h1/$suffix/Sidon-Vocoder.mlmodelc/weights.bin" && echo same)" same
check_eq "bundle: nothing left beside" "$(ls -A "$(dirname "$tmp/h1/$suffix")")" models

echo "damaged" >"$bundle/Sidon-Predictor.mlmodelc/model.onnx"
mkdir -p "$tmp/h2"
check_eq "damaged: prewarm" "$(ask "$tmp/h2" prewarm_engine)" '{"id":1,"err":"err.prepFailed"}'
check_eq "damaged: one line" "$(wc -l <"$tmp/stderr")" 1
line=$(head -n1 "$tmp/stderr")
want="[tessmaril] Core ML could not load $tmp/h2/$suffix/Sidon-Predictor.mlmodelc: "
check_eq "damaged: line names the predictor" "${line:0:${#want}}" "$want"

finish
