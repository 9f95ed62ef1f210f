#!/usr/bin/env bash
# Runs a command with the stand-in daemon at the relay's launch path, inside a
# private mount and pid namespace: a tmpfs over /opt and writable overlays of
# /etc and /usr (for system-wide manifests) that nothing else sees, and whatever the
# command leaves running (the daemon a relay launched among it) ends with the
# namespace. Needs root; exits 77 (skipped) otherwise.
# usage: private-opt.sh DAEMON COMMAND...
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: not root: a private /opt needs CAP_SYS_ADMIN"
    exit 77
  fi
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "skipped: unshare --mount is refused here"
    exit 77
  fi
  # exec: a kill of this test reaches unshare, which takes the namespace down.
  exec unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    bash "$0" --inside "$@"
fi
shift
daemon=$1
shift
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /opt
# shellcheck source-path=SCRIPTDIR source=../packaging/tests/overlay.bash
. "$(dirname "$0")/../packaging/tests/overlay.bash"
overlay_folders /opt/.layers etc usr
mkdir -p /opt/corvanthel/bin
cp "$daemon" /opt/corvanthel/bin/corvanthel
# A system-wide registration takes only a relay that no one but root could
# replace, and the build tree may lie under a folder others can write (/tmp):
# the system tests register this copy instead.
if [ -n "${CORVANTHEL_RELAY:-}" ]; then
  install -d -m 0755 /opt/corvanthel-test /opt/corvanthel-test/bin
  install -m 0755 "$CORVANTHEL_RELAY" /opt/corvanthel-test/bin/corvanthel-relay
  export CORVANTHEL_SYSTEM_RELAY=/opt/corvanthel-test/bin/corvanthel-relay
fi
export CORVANTHEL_PRIVATE_OPT=1
"$@"
