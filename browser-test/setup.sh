#!/usr/bin/env bash
# Installs the browser tests' npm packages exactly as package-lock.json pins
# them, when node_modules is missing or was installed from another lock file.
# Safe to run again and again, and from several places at once.
set -euo pipefail
cd "$(dirname "$0")"
want=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.installed-from-lock
fresh() { [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; }
fresh && exit 0

command -v npm >/dev/null || { echo "npm is missing: run scripts/install-deps.sh" >&2; exit 1; }
# The lock is this folder itself: no file to create, so nothing another
# user could plant a link at.
exec 9<.
flock -w 600 9
fresh && exit 0
echo "browser-test: npm ci"
timeout 600 npm ci --no-audit --no-fund --loglevel=error </dev/null
mkdir -p node_modules
echo "$want" >"$stamp"
