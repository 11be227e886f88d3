#!/usr/bin/env bash
# The headless driver answers through the real dispatcher.
set -euo pipefail
drv="$TESSMARIL_BUILD/tm-dispatch"
fail() { echo "FAIL: $*"; exit 1; }

out=$(echo '{"id":1,"cmd":"dir_writable","args":{"path":"/tmp"}}' | "$drv")
[ "$out" = '{"id":1,"ok":true}' ] || fail "dir_writable: $out"

out=$(echo '{"id":2,"cmd":"no_such_command","args":{}}' | "$drv")
case "$out" in '{"id":2,"err":"command no_such_command not found"}') ;; *) fail "unknown: $out";; esac

out=$(printf '%s\n' '{"id":"a","cmd":"begin_run"}' '{"id":"b","cmd":"take_pending_open"}' | "$drv")
[ "$out" = $'{"id":"a","ok":null}\n{"id":"b","ok":[]}' ] || fail "sequence: $out"
# A run cancelled and the next one begun at once: the job of the cancelled
# run stays cancelled and writes nothing.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sox -n -r 48000 -b 16 -c 1 "$work/interview.wav" synth 30 pinknoise vol 0.3
req=$(printf '{"inputPath":"%s","strength":0,"format":"wav"}' "$work/interview.wav")
out=$(printf '%s\n' '{"id":1,"cmd":"begin_run"}' \
  "{\"id\":2,\"cmd\":\"enhance_audio\",\"args\":{\"req\":$req,\"channel\":{\"__channel\":1}}}" \
  '{"id":3,"cmd":"cancel_job"}' '{"id":4,"cmd":"begin_run"}' | "$drv")
grep -qx '{"id":2,"err":"err.cancelled"}' <<<"$out" || fail "cancelled job: $out"
[ "$(ls "$work")" = "interview.wav" ] || fail "cancelled job wrote: $(ls "$work")"
echo "driver: 4 passed, 0 failed"
