#!/usr/bin/env bash
# setup.sh run where the browser packages are not yet installed, with a link
# planted at the lock name it once opened in the shared temporary folder:
# the file the link points at must come through untouched.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v npm >/dev/null || { echo "skipped: no npm"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/tmp" "$scratch/tests"
# A copy of the setup with a lock file that pins nothing: npm ci then runs
# for real, offline, in a moment.
cp "$here/setup.sh" "$scratch/tests/"
printf '{"name":"lock-probe","version":"1.0.0","private":true}\n' >"$scratch/tests/package.json"
printf '{"name":"lock-probe","version":"1.0.0","lockfileVersion":3,"requires":true,"packages":{"":{"name":"lock-probe","version":"1.0.0"}}}\n' \
  >"$scratch/tests/package-lock.json"

echo "not yours to truncate" >"$scratch/victim"
ln -s "$scratch/victim" "$scratch/tmp/corvanthel-browser-test-npm.lock"

fail() { echo "not ok: $*"; exit 1; }
TMPDIR=$scratch/tmp bash "$scratch/tests/setup.sh" || fail "setup.sh failed"
[ "$(cat "$scratch/victim")" = "not yours to truncate" ] || fail "setup.sh wrote through the planted link"
[ -f "$scratch/tests/node_modules/.installed-from-lock" ] || fail "setup.sh did not install"
echo "ok: the planted link was not followed and the install went through"
