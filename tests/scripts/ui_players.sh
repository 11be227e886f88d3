#!/usr/bin/env bash
# The players of local files pressed as a listener presses them, in the real
# application window (Xvfb, private D-Bus). Arguments name tables to run
# (selection, result, stall); none runs them all.
set -euo pipefail
exec xvfb-run -a dbus-run-session -- /usr/bin/python3 "$TESSMARIL_SOURCE/tests/e2e/ui_players.py" "$@"
