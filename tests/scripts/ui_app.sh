#!/usr/bin/env bash
# The front end inside the real application window (Xvfb, private D-Bus).
set -euo pipefail
exec xvfb-run -a dbus-run-session -- /usr/bin/python3 "$TESSMARIL_SOURCE/tests/e2e/ui_app.py"
