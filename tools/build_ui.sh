#!/usr/bin/env bash
# Builds the front end (ui/ -> ui/dist) for the asset table; installs its npm
# packages first when the lock file is newer than the last install.
set -euo pipefail
cd "$1"
stamp=node_modules/.setup-stamp
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
  npm ci --no-audit --no-fund
  touch "$stamp"
fi
npm run build
