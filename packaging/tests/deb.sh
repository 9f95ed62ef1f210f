#!/usr/bin/env bash
# deb.sh BUILD_DIR PACKAGES
#   cmake --install from BUILD_DIR; the packages in PACKAGES; lintian; then, as root in a private
#   mount namespace with overlays of /usr, /etc and /var and a tmpfs on /opt:
#   install this package (its manifests its own, nothing said), reconfigure,
#   purge; an older one, upgraded to this one with no question; purge; each
#   time the file system compared with the snapshot from before.
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (where what it
# needs is missing).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.bash
. "$(dirname "$0")/lib.bash"
arguments 2 "takes BUILD_DIR and PACKAGES" "$@"

registered() {  # manifest, relay, ids...
  local f=$1 path=$2 id
  shift 2
  grep -qF "\"path\": \"$path\"" "$f" || fail "$f: $(cat "$f" 2>&1)"
  for id in "$@"; do grep -qF "$id" "$f" || fail "$f lacks $id: $(cat "$f")"; done
}

# As root in a private mount namespace (in_namespace): the packages
# installed, upgraded, reconfigured and purged over overlays of /etc, /usr
# and /var and a private /opt, the system compared with before each time.
deb_system() {
  local p
  local chromium=/etc/chromium/native-messaging-hosts/org.corvanthel.relay.json
  local firefox=/usr/lib/mozilla/native-messaging-hosts/org.corvanthel.relay.json
  local chrome=/etc/opt/chrome/native-messaging-hosts/org.corvanthel.relay.json
  local edge=/etc/opt/edge/native-messaging-hosts/org.corvanthel.relay.json
  local other_id=ponmlkjihgfedcbaponmlkjihgfedcba
  overlay_system etc usr var
  mount -t tmpfs -o mode=0755 tmpfs /opt
  # Another install's programs first on root's PATH (install.sh --system
  # puts them in /usr/local/bin): the maintainer scripts run the
  # package's own, so these never run.
  mkdir -p /usr/local/bin
  for p in corvanthel-register corvanthel-relay; do
    printf "#!/bin/sh\necho \"\$0 \$*\" >>%s/stray.log\nexit 0\n" "$tmp" >/usr/local/bin/$p
    chmod 0755 /usr/local/bin/$p
  done
  export PATH=/usr/local/bin:$PATH
  # The purge tries to remove /opt, unowned, and warns that this mount point
  # is busy; a real /opt is put back (standin-opt.sh).
  system_state >"$tmp/before"
  # dpkg as Debian sets it up: a question about a configuration file is
  # asked, and with no terminal it fails the command.
  mount -t tmpfs tmpfs /etc/dpkg/dpkg.cfg.d
  export DEBIAN_FRONTEND=noninteractive
  # Chrome, faked in this private /opt: installed, never run.
  mkdir -p /opt/google/chrome
  printf "#!/bin/sh\n" >/opt/google/chrome/chrome
  chmod 0755 /opt/google/chrome/chrome

  step "dpkg -i: the manifests are the package's, and it says nothing"
  dpkg -i "$relay_deb" </dev/null >"$tmp/out" 2>"$tmp/err" || fail "dpkg -i: $(cat "$tmp/out" "$tmp/err")"
  [ ! -s "$tmp/err" ] || fail "dpkg -i wrote on stderr: $(cat "$tmp/err")"
  if holds "^corvanthel-relay:" <"$tmp/out"; then fail "the postinst said: $(cat "$tmp/out")"; fi
  registered "$chromium" "$libexec_relay" "chrome-extension://$chrome_id/"
  registered "$firefox" "$libexec_relay" "$firefox_id"
  # /etc/opt is no Debian package's; Debian's Firefox reads /usr/lib/mozilla alone.
  [ ! -e "$chrome" ] || fail "the package wrote $chrome"
  [ ! -e /usr/lib64/mozilla ] || fail "/usr/lib64/mozilla was made"

  step "an id added by hand, Edge installed later and registered by hand, dpkg-reconfigure"
  /usr/bin/corvanthel-register register --system --browser chromium --extension-id "$other_id" >/dev/null
  mkdir -p /opt/microsoft/msedge
  cp /opt/google/chrome/chrome /opt/microsoft/msedge/msedge
  /usr/bin/corvanthel-register register --system --browser edge --extension-id "$chrome_id" >/dev/null
  dpkg-reconfigure corvanthel-relay </dev/null >"$tmp/out" 2>&1 || fail "dpkg-reconfigure: $(cat "$tmp/out")"
  registered "$chromium" "$libexec_relay" "chrome-extension://$chrome_id/" "chrome-extension://$other_id/"
  registered "$firefox" "$libexec_relay" "$firefox_id"
  registered "$edge" "$libexec_relay" "chrome-extension://$chrome_id/"
  [ ! -e /usr/lib64/mozilla ] || fail "/usr/lib64/mozilla was made"
  dpkg --purge corvanthel-relay </dev/null >/dev/null
  rm -r /opt/google /opt/microsoft
  system_state >"$tmp/after"
  same_tree "after reconfigure and purge" "$tmp/before" "$tmp/after"

  step "dpkg -i an older package, then this one over it: no question"
  dpkg -i "$tmp/old/old.deb" </dev/null >/dev/null
  registered "$chromium" "$relay" "chrome-extension://$chrome_id/"
  dpkg -i "$relay_deb" </dev/null >"$tmp/out" 2>&1 || fail "the upgrade: $(cat "$tmp/out")"
  [ "$(dpkg-query -W -f="\${Version}" corvanthel-relay)" = "$(dpkg-deb -f "$relay_deb" Version)" ] ||
    fail "not upgraded"
  registered "$chromium" "$libexec_relay" "chrome-extension://$chrome_id/"
  registered "$firefox" "$libexec_relay" "$firefox_id"
  [ ! -e /usr/lib/corvanthel ] || fail "the old relay folder stayed"
  # What dpkg owns is what the package holds, and all of it is there.
  dpkg -L corvanthel-relay | grep -v "^/\.$" | LC_ALL=C sort >"$tmp/owned"
  diff -u "$tmp/paths" "$tmp/owned" || fail "dpkg -L is not the package contents"
  while read -r p; do [ -e "$p" ] || fail "$p is missing"; done <"$tmp/owned"
  /usr/bin/corvanthel-register check --system --browser chromium >"$tmp/check" 2>&1 || true
  sed "s/^/  check: /" "$tmp/check"

  step "dpkg -i corvanthel-standin"
  dpkg -i "$standin_deb" >/dev/null
  [ -x /opt/corvanthel/bin/corvanthel ] || fail "no stand-in at /opt/corvanthel/bin/corvanthel"
  dpkg -S /opt/corvanthel/bin/corvanthel | holds "^corvanthel-standin:" || fail "stand-in not owned"

  step "dpkg --purge both"
  dpkg --purge corvanthel-standin corvanthel-relay >/dev/null
  [ ! -e "$tmp/stray.log" ] || fail "the maintainer scripts ran another install's program: $(cat "$tmp/stray.log")"
  system_state >"$tmp/after"
  same_tree "after purge" "$tmp/before" "$tmp/after"
}

# The steps of deb_test, in its locals: build, expected (the files that
# cmake --install installs), ids, relay_deb, standin_deb and relay (where
# the older package puts the relay) and libexec_relay (where this one does).

# cmake --install, its man pages, and the relay it registers.
cmake_install() {
  step "cmake --install --component relay"
  cmake --install "$build" --prefix "$tmp/prefix" --component relay >/dev/null
  local installed page
  installed=$(cd "$tmp/prefix" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
  expected="./bin/corvanthel-client ./bin/corvanthel-register ./bin/corvanthel-relay"
  expected+=" ./share/doc/corvanthel-relay/changelog.gz ./share/doc/corvanthel-relay/copyright"
  expected+=" ./share/man/man1/corvanthel-client.1.gz ./share/man/man1/corvanthel-register.1.gz"
  expected+=" ./share/man/man1/corvanthel-relay.1.gz "
  [ "$installed" = "$expected" ] || fail "installed: $installed"
  for page in corvanthel-relay corvanthel-register corvanthel-client; do
    man --warnings -l "$tmp/prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null | grep . &&
      fail "$page.1 has roff warnings"
    zcat "$tmp/prefix/share/man/man1/$page.1.gz" | holds "^\.SH EXIT STATUS" || fail "$page.1: no exit status"
  done

  # The installed command registers the relay beside it by default.
  mkdir -p "$tmp/home"
  HOME=$tmp/home XDG_CONFIG_HOME='' "$tmp/prefix/bin/corvanthel-register" register \
    --browser chromium --extension-id "$chrome_id" >/dev/null
  local manifest=$tmp/home/.config/chromium/NativeMessagingHosts/org.corvanthel.relay.json
  grep -qF "\"path\": \"$tmp/prefix/bin/corvanthel-relay\"" "$manifest" || fail "manifest: $(cat "$manifest")"
}

# The packages' fields, files and maintainer scripts.
package_contents() {
  # The package under test carries the ids the build was configured with,
  # else test ids.
  ids=$(cat "$tmp/deb/ids")
  local version
  relay_deb=$(ls "$tmp"/deb/corvanthel-relay_*.deb)
  standin_deb=$(ls "$tmp"/deb/corvanthel-standin_*.deb)
  version=$(dpkg-deb -f "$relay_deb" Version)
  grep -q "project(corvanthel_relay VERSION ${version%%+*} " "$source/CMakeLists.txt" || fail "version $version"
  [ "$(dpkg-deb -f "$relay_deb" Suggests)" = corvanthel-standin ] || fail "Suggests: $(dpkg-deb -f "$relay_deb" Suggests)"
  local files
  files=$(dpkg-deb -c "$standin_deb" | awk '$1 !~ /^d/ {print $NF}' | grep -v '^./usr/share/' | tr '\n' ' ')
  [ "$files" = "./opt/corvanthel/bin/corvanthel " ] || fail "stand-in package files: $files"
  dpkg-deb -c "$relay_deb" | holds ' ./opt/' && fail "the relay package carries /opt"
  # The same files as cmake --install, the relay with the helpers no user
  # runs, and lintian's overrides beside them (the manifests: handover.sh).
  files=$(dpkg-deb -c "$relay_deb" | awk '$1 !~ /^d/ {print $NF}' | grep -v '/native-messaging-hosts/' |
          sed 's|^\./usr/|./|' | LC_ALL=C sort | tr '\n' ' ')
  local package_expected
  package_expected=$({ tr ' ' '\n' <<<"$expected"; echo ./share/lintian/overrides/corvanthel-relay; } | grep . |
                     sed 's|^\./bin/corvanthel-relay$|./libexec/corvanthel/corvanthel-relay|' |
                     LC_ALL=C sort | tr '\n' ' ')
  [ "$files" = "$package_expected" ] || fail "relay package files: $files"
  # Depends comes from the binaries: each library they load, and none for a
  # static relay.
  dpkg-deb -x "$relay_deb" "$tmp/root"
  dpkg-deb -e "$relay_deb" "$tmp/control"
  local depends library
  depends=$(dpkg-deb -f "$relay_deb" Depends)
  for library in $(objdump -p "$tmp"/root/usr/bin/* "$tmp"/root/usr/libexec/corvanthel/* |
                   awk '$1 == "NEEDED" {print $2}' | sort -u); do
    local owner
    owner=$(dpkg -S "*/$library" 2>/dev/null | awk -F: 'NR == 1 {print $1}')
    [ -n "$owner" ] || continue
    case ", $depends," in *", $owner "*|*", $owner,"*) ;; *) fail "Depends ($depends) lacks $owner for $library" ;; esac
  done
  if file "$tmp/root/usr/libexec/corvanthel/corvanthel-relay" | holds 'static'; then
    dpkg-deb -f "$relay_deb" Description | holds 'linked statically' || fail "description: static relay not said"
    # Built-Using names the source packages of the C and C++ libraries
    # linked into it, at the versions installed here.
    local built_using source_version
    built_using=$(dpkg-deb -f "$relay_deb" Built-Using)
    for library in libc6-dev "$(dpkg -S "$(realpath "$(g++ -print-file-name=libstdc++.a)")" | cut -d: -f1)"; do
      source_version=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$library")
      case ", $built_using," in *", $source_version,"*) ;; *) fail "Built-Using ($built_using) lacks $source_version" ;; esac
    done
  fi
  [ -z "$(dpkg-deb -f "$standin_deb" Built-Using)" ] || fail "the dynamic stand-in has Built-Using"
  # check's fix for a missing daemon (the words a user pastes) names the
  # stand-in's package file as build-deb.sh makes it, version and all.
  local named
  mkdir -p "$tmp/check-home"
  named=$(HOME=$tmp/check-home XDG_RUNTIME_DIR=$tmp/check-home "$tmp/root/usr/bin/corvanthel-register" check --json |
          python3 -c 'import json, sys
for line in json.load(sys.stdin)["daemon"]["lines"]:
    print(*[w for w in line.get("fix", "").split() if w.endswith(".deb")])') || true
  [ "$(basename "${named:-none}")" = "$(basename "$standin_deb")" ] ||
    fail "check's fix installs ${named:-nothing}; the stand-in's package is $(basename "$standin_deb")"
  for s in preinst postinst prerm postrm; do
    [ -x "$tmp/control/$s" ] || fail "$s missing or not executable"
    sh -n "$tmp/control/$s" || fail "$s does not parse"
  done
  # Those ids are in the manifests it owns.
  local words i id
  read -ra words <<<"$ids"
  for ((i = 0; i + 1 < ${#words[@]}; i += 2)); do
    id=${words[i + 1]}
    case ${words[i]} in
      --extension-id) holds "\"chrome-extension://$id/\"" <"$tmp/root/etc/chromium/native-messaging-hosts/org.corvanthel.relay.json" ||
                        fail "the package's Chromium manifest lacks $id" ;;
      --firefox-id) holds "\"$id\"" <"$tmp/root/usr/lib/mozilla/native-messaging-hosts/org.corvanthel.relay.json" ||
                      fail "the package's Firefox manifest lacks $id" ;;
      *) fail "ids: $ids" ;;
    esac
  done
}

lint_packages() {
  step "lintian -I --pedantic on the source and binary packages"
  lintian --allow-root -I --pedantic "$tmp"/deb/corvanthel-relay_*.changes >"$tmp/lintian" 2>&1 || true
  cat "$tmp/lintian"
  # Every tag, even informational, is either mended or overridden with a reason.
  grep -q '^[EWIPX]: ' "$tmp/lintian" && fail "lintian reports tags"
  echo "lintian: no tags"
}

# An older package (a lower version, the relay at another path, its
# manifests naming it); and the paths this one holds.
older_packages() {
  mkdir "$tmp/old"
  dpkg-deb -R "$relay_deb" "$tmp/old/tree"
  sed -i "s/^Version: .*/Version: 0.0.1/" "$tmp/old/tree/DEBIAN/control"
  mkdir -p "$tmp/old/tree/usr/lib/corvanthel"
  mv "$tmp/old/tree$libexec_relay" "$tmp/old/tree/usr/lib/corvanthel/"
  rm -r "$tmp/old/tree/usr/libexec"
  find "$tmp/old/tree" -path '*/native-messaging-hosts/*.json' -exec sed -i "s|\"$libexec_relay\"|\"$relay\"|" {} +
  sed -i "s|^relay=.*|relay=$relay|" "$tmp/old/tree/DEBIAN/postinst"
  (cd "$tmp/old/tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
    >"$tmp/old/tree/DEBIAN/md5sums"
  dpkg-deb -b --root-owner-group "$tmp/old/tree" "$tmp/old/old.deb" >/dev/null
  dpkg-deb -c "$relay_deb" | awk '{print $NF}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' | LC_ALL=C sort >"$tmp/paths"
}

deb_test() {
  local build=$1 expected ids relay_deb standin_deb relay=/usr/lib/corvanthel/corvanthel-relay
  local libexec_relay=/usr/libexec/corvanthel/corvanthel-relay
  packages_in "$2"
  cmake_install
  package_contents
  lint_packages
  if ! can_unshare; then
    echo "skipped: dpkg install, upgrade and purge need root and a mount namespace"
    exit 77
  fi
  older_packages
  export relay_deb standin_deb relay libexec_relay
  in_namespace deb_system
}

deb_test "$@"
