#!/usr/bin/env bash
# The real application under Xvfb and a private session bus, driven through
# WebKitWebDriver: page, bridge, local files, policy, dialogs, open requests,
# quitting and the menu bar.
set -euo pipefail
timeout 600 xvfb-run -a -s "-screen 0 1280x1024x24" \
  dbus-run-session -- /usr/bin/python3 "$TESSMARIL_SOURCE/tests/e2e/shell_e2e.py" "$TESSMARIL_BUILD" 2>&1 \
  | grep -v '^dbus-daemon\|^SpiRegistry'
