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
echo "driver: 3 passed, 0 failed"
