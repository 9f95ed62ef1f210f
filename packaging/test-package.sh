#!/usr/bin/env bash
# Installs the built relay under a scratch prefix and builds the .deb, then
# looks inside it; as root it also runs the package's postinst and prerm for
# real, against overlays of /etc and /usr that vanish with a private mount
# namespace.
# usage: test-package.sh BUILD_DIR "CONFIGURED REGISTER ARGS"
set -euo pipefail
build=$1
configured=$2
here=$(cd "$(dirname "$0")" && pwd)
chrome_id=abcdefghijklmnopabcdefghijklmnop
firefox_id=relay-test@corvanthel.org
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== cmake --install --component relay"
cmake --install "$build" --prefix "$tmp/prefix" --component relay >/dev/null
installed=$(cd "$tmp/prefix" && find . -type f | sort | tr '\n' ' ')
[ "$installed" = "./bin/corvanthel-register ./bin/corvanthel-relay " ] || fail "installed: $installed"
for f in corvanthel-relay corvanthel-register; do [ -x "$tmp/prefix/bin/$f" ] || fail "$f not executable"; done

# The installed command registers the relay beside it by default.
mkdir -p "$tmp/home"
HOME=$tmp/home XDG_CONFIG_HOME= "$tmp/prefix/bin/corvanthel-register" register --browser chromium \
  --extension-id "$chrome_id"
manifest=$tmp/home/.config/chromium/NativeMessagingHosts/org.corvanthel.relay.json
grep -qF "\"path\": \"$tmp/prefix/bin/corvanthel-relay\"" "$manifest" || fail "manifest: $(cat "$manifest")"

echo "== cpack -G DEB"
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/deb" >/dev/null)
deb=$(ls "$tmp"/deb/*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = corvanthel-relay ] || fail "package name"
version=$(dpkg-deb -f "$deb" Version)
grep -q "project(corvanthel_relay VERSION $version " "$here/../CMakeLists.txt" || fail "version $version"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort | tr '\n' ' ')
[ "$files" = "./usr/bin/corvanthel-register ./usr/bin/corvanthel-relay " ] || fail "package files: $files"
dpkg-deb -e "$deb" "$tmp/control"
for s in postinst prerm; do
  [ -x "$tmp/control/$s" ] || fail "$s missing or not executable"
  sh -n "$tmp/control/$s" || fail "$s does not parse"
done
grep -qxF "ids=\"$configured\"" "$tmp/control/postinst" || fail "postinst ids: $(grep '^ids=' "$tmp/control/postinst")"
echo "$(basename "$deb"): $files"

if [ "$(id -u)" -ne 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
  echo "maintainer scripts not run: needs root and a mount namespace"
  exit 0
fi

echo "== postinst configure / prerm remove, in a private namespace"
dpkg-deb -x "$deb" "$tmp/root"
# With ids built in, the package's own postinst; without, the same script
# with test ids in their place.
postinst=$tmp/control/postinst
if [ -z "$configured" ]; then
  sed "s|^ids=\"\"\$|ids=\"--extension-id $chrome_id --firefox-id $firefox_id\"|" "$postinst" >"$tmp/postinst"
  chmod +x "$tmp/postinst"
  postinst=$tmp/postinst
fi
mkdir -p "$tmp/layers"
export tmp postinst
unshare --mount --propagation private bash -euo pipefail -c '
  mount -t tmpfs tmpfs "$tmp/layers"
  for d in etc usr; do
    mkdir -p "$tmp/layers/$d/upper" "$tmp/layers/$d/work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$tmp/layers/$d/upper,workdir=$tmp/layers/$d/work" "/$d"
  done
  cp "$tmp"/root/usr/bin/corvanthel-* /usr/bin/
  "$postinst" configure
  ids=$(sed -n "s/^ids=\"\(.*\)\"$/\1/p" "$postinst")
  # The postinst serves the browsers installed: here Chromium (and Firefox).
  for dir in /etc/chromium; do
    f=$dir/native-messaging-hosts/org.corvanthel.relay.json
    case "$ids" in
      *--extension-id*) grep -qF "\"path\": \"/usr/bin/corvanthel-relay\"" "$f" || { echo "FAIL: $f"; exit 1; } ;;
    esac
  done
  case "$ids" in
    *--firefox-id*) [ -f /usr/lib/mozilla/native-messaging-hosts/org.corvanthel.relay.json ] || { echo "FAIL: firefox"; exit 1; } ;;
  esac
  # Informational: no daemon runs here, so check may well report a problem.
  /usr/bin/corvanthel-register check --system --browser chromium | sed "s/^/  check: /" || true
  "$tmp/control/prerm" upgrade
  [ -f /etc/chromium/native-messaging-hosts/org.corvanthel.relay.json ] || { echo "FAIL: upgrade removed"; exit 1; }
  "$tmp/control/prerm" remove
  left=$(find /etc/opt /etc/chromium /usr/lib/mozilla -name "org.corvanthel.relay.json" 2>/dev/null)
  [ -z "$left" ] || { echo "FAIL: left after prerm: $left"; exit 1; }
'
echo "maintainer scripts: registered and unregistered"
