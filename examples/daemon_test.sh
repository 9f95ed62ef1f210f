#!/usr/bin/env bash
# The example daemon answers the demo's requests through the real relay, as
# corvanthel-client sends them, at both endpoints the relay knows: the
# session's runtime folder and, without one, the private folder under /tmp.
#
#   bash examples/daemon_test.sh RELAY CLIENT VERSION
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: daemon_test.sh RELAY CLIENT VERSION" >&2; exit 2; }
relay=$1 client=$2 version=$3
daemon=$(dirname "$0")/daemon.py

scratch=$(mktemp -d)
user=example-test-$$
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$scratch" "/tmp/corvanthel-$user"
}
trap cleanup EXIT
failures=0

# The demo's requests (scripts/demo.sh) and what the relay hands the browser.
requests='{"op":"ping","id":1}
{"op":"echo","id":"req-2","text":"hello","list":[1,2,3]}
{"op":"fly","id":3}
this is not JSON'
expected='{"hv":"V","id":1,"ok":true,"op":"ping","pong":true}
{"hv":"V","id":"req-2","ok":true,"op":"echo","request":{"op":"echo","id":"req-2","text":"hello","list":[1,2,3]}}
{"hv":"V","id":3,"ok":false,"error":"unknown op","op":"fly"}
{"hv":"V","ok":false,"error":"not JSON"}'
expected=${expected//\"V\"/\"$version\"}

check() {  # what, got, wanted
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1"; echo "  got:    $2"; echo "  wanted: $3"
    failures=$((failures + 1))
  fi
}

for where in runtime tmp; do
  if [ $where = runtime ]; then
    env=(XDG_RUNTIME_DIR="$scratch/run" USER="$user")
    mkdir -m 700 "$scratch/run"
    socket=$scratch/run/corvanthel/browser.sock
  else
    env=(-u XDG_RUNTIME_DIR USER="$user")
    socket=/tmp/corvanthel-$user/corvanthel/browser.sock
  fi
  env "${env[@]}" python3 "$daemon" &
  pid=$!
  for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
  got=$(printf '%s\n' "$requests" | env "${env[@]}" "$client" -- "$relay")
  check "the demo's requests at the $where endpoint" "$got" "$expected"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
  got=$(echo '{"op":"ping","id":5}' | env "${env[@]}" "$client" -- "$relay")
  check "no daemon at the $where endpoint" "$got" "{\"hv\":\"$version\",\"id\":5,\"ok\":false,\"state\":\"notrunning\"}"
done
[ $failures -eq 0 ]
