#!/usr/bin/env bash
# Shows the relay at work: builds it, starts the stand-in daemon in a private
# runtime directory, sends a few requests through the relay as a browser
# would, then stops the daemon and shows the relay answering for it.
# The automatic launch is not shown: it starts /opt/corvanthel/bin/corvanthel,
# which this script does not install.
#
#   bash scripts/demo.sh
#
# Exit status: 0 done, 1 a problem (said on standard error), 2 a usage error.
set -euo pipefail
if [ $# -gt 0 ]; then
  case "$1" in
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  esac
  echo "demo.sh: unknown argument $1 (it takes none; see --help)" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
# Past the arguments, any failure (make's 2, say) is a problem: 1.
trap '[ $? -eq 0 ] || exit 1' EXIT

# Only what builds the programs shown: the tests' packages come with
# scripts/test.sh.
bash scripts/install-deps.sh --build

# A build of its own without the tests, so that the test command's build
# keeps its settings.
dir=build/demo
echo "== building in $dir"
cmake -S . -B "$dir" -DRELAY_WERROR=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target corvanthel-relay corvanthel corvanthel-client >/dev/null

relay=$dir/corvanthel-relay
daemon=$dir/standin-daemon/corvanthel
client=$dir/tools/client/corvanthel-client

runtime=$(mktemp -d)
daemon_pid=
cleanup() {
  local status=$?
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$runtime"
  [ "$status" -eq 0 ] || exit 1
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$runtime
socket=$runtime/corvanthel/browser.sock

ask() {  # heading, request line
  echo
  echo "== $1"
  echo "request: $2"
  printf 'reply:   '
  printf '%s\n' "$2" | "$client" -- "$relay"
}

echo
echo "== starting the stand-in daemon (XDG_RUNTIME_DIR=$runtime)"
"$daemon" &
daemon_pid=$!
for _ in $(seq 50); do
  [ -S "$socket" ] && break
  sleep 0.1
done
[ -S "$socket" ] || { echo "the daemon did not come up" >&2; exit 1; }
echo "listening on $socket"

ask "ping" '{"op":"ping","id":1}'
ask "echo, with a string id" '{"op":"echo","id":"req-2","text":"hello","list":[1,2,3]}'
ask "an operation the daemon does not know" '{"op":"fly","id":3}'
ask "a line that is not JSON" 'this is not JSON'

echo
echo "== stopping the daemon"
kill "$daemon_pid"
wait "$daemon_pid" || true
daemon_pid=
ask "no daemon: the relay answers for it" '{"op":"ping","id":5}'

echo
echo "(An \"open\" request that finds no daemon makes the relay start"
echo " /opt/corvanthel/bin/corvanthel --browser; this demo installs nothing"
echo " under /opt, so the launch is not shown.)"
echo "demo done"
