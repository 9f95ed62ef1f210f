#!/usr/bin/env bash
# The install paths, end to end, each undone to the last file and folder.
#
#   test-package.sh build PACKAGES "CONFIGURED REGISTER ARGS"
#     the source package and the two .deb files, built once by
#     packaging/build-deb.sh into PACKAGES (with the configured ids, else test
#     ids) for every test below that takes them from there.
#   test-package.sh deb BUILD_DIR PACKAGES
#     cmake --install from BUILD_DIR; the packages in PACKAGES; lintian; then, as root in a private
#     mount namespace with overlays of /usr, /etc and /var and a tmpfs on /opt:
#     install older packages, upgrade to this one, reconfigure, purge, and
#     compare the file system with the snapshot from before.
#   test-package.sh reproducible PACKAGES
#     a second build of the source package in another folder, time, umask,
#     time zone, locale and job count: the same bytes as those in PACKAGES, or
#     diffoscope says where they part.
#   test-package.sh recipes PACKAGES
#     the RPM (packaging/rpm) and the Arch package (packaging/arch) beside the
#     .deb files in PACKAGES: rpmlint, each installed into a scratch root with the same
#     files, and each build stopped by a version not debian/changelog's.
#   test-package.sh commands BUILD_DIR
#     --help and --version of each installed command, against its man page.
#   test-package.sh install-sh
#     scripts/install.sh for a user in a scratch HOME, --uninstall, compared the
#     same way; its refusals (--system without root, a home prefix for
#     --system, --with-standin over a daemon that is not the stand-in).
#   test-package.sh install-sh-package
#     install.sh --system beside a package that registered the relay: refused,
#     forced, and --uninstall takes away only its own manifests; --with-standin
#     over a package's stand-in: refused.
#   test-package.sh uninstall-records
#     install.sh --uninstall as a user, with records planted in its prefix that
#     name paths outside it and root's work: none of it is done.
#   test-package.sh conventions BUILD_DIR
#     --help, usage errors and --version of every script and command.
#   test-package.sh versions BUILD_DIR
#     the package version of debian/changelog, the RPM and the Arch recipe:
#     the relay's own version (its stamp) and the same package revision, a
#     version newer than the entry before.
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (where what it
# needs is missing).
set -euo pipefail
usage() { echo "test-package.sh: $*" >&2; exit 2; }
case "${1:-}" in
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  build) [ $# -eq 3 ] || usage "build takes PACKAGES and the configured register arguments" ;;
  deb) [ $# -eq 3 ] || usage "deb takes BUILD_DIR and PACKAGES" ;;
  commands|conventions|versions) [ $# -eq 2 ] || usage "$1 takes BUILD_DIR" ;;
  reproducible|recipes) [ $# -eq 2 ] || usage "$1 takes PACKAGES" ;;
  install-sh|install-sh-package|uninstall-records) [ $# -eq 1 ] || usage "$1 takes no arguments" ;;
  '') usage "no test named (see --help)" ;;
  *) usage "unknown test $1 (see --help)" ;;
esac
mode=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/.." && pwd)
. "$here/source-tree.bash"
chrome_id=abcdefghijklmnopabcdefghijklmnop
firefox_id=relay-test@corvanthel.org
tmp=$(mktemp -d)
chmod 0755 "$tmp"
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# What every --version says after its first line.
licence_lines="Copyright 2026 corvanthel maintainers
License: Apache-2.0 <https://www.apache.org/licenses/LICENSE-2.0>"
step() { echo "== $*"; }
# grep -q for a whole stream: grep -q stops at the first match, and the writer,
# still writing, would then die of SIGPIPE and fail the pipeline (pipefail).
holds() { local text; text=$(cat); grep -q "$@" <<<"$text"; }

# Paths with their type, mode and owner: enough to see anything added or left.
snapshot() { find "$@" -xdev -printf '%p %y %m %u\n' 2>/dev/null | LC_ALL=C sort; }
same_tree() {  # label, before-file, after-file
  if ! diff -u "$2" "$3" >"$tmp/diff"; then
    cat "$tmp/diff" >&2
    fail "$1: the file system differs from before"
  fi
  echo "$1: the file system is as it was ($(wc -l <"$2") paths compared)"
}
# In a private mount namespace: each folder named (etc, usr, ...) gets a
# writable layer of its own under $tmp/layers over the machine's folder, so
# what a test writes there goes with the namespace; /usr/local, where earlier
# installs leave their programs, is a root the test makes (its usual empty
# folders), never the machine's. What a test changed is read from the
# writable layers alone (changed_system), so files that other processes add
# to the machine's folders meanwhile change no verdict.
overlay_system() {  # folder...
  mkdir "$tmp/layers"
  mount -t tmpfs tmpfs "$tmp/layers"
  : >"$tmp/layers/list"
  local d
  for d in "$@"; do
    mkdir -p "$tmp/layers/$d/lower" "$tmp/layers/$d/upper" "$tmp/layers/$d/work"
    mount --bind "/$d" "$tmp/layers/$d/lower"
    mount -t overlay overlay \
      -o "lowerdir=$tmp/layers/$d/lower,upperdir=$tmp/layers/$d/upper,workdir=$tmp/layers/$d/work" "/$d"
    echo "/$d $tmp/layers/$d" >>"$tmp/layers/list"
  done
  if [ -d "$tmp/layers/usr" ]; then
    local local_layer=$tmp/layers/usr-local sub
    mkdir -p "$local_layer/lower" "$local_layer/upper" "$local_layer/work"
    for sub in bin etc games include lib man sbin share src; do mkdir -m 0755 "$local_layer/lower/$sub"; done
    mkdir -p /usr/local
    mount -t overlay overlay \
      -o "lowerdir=$local_layer/lower,upperdir=$local_layer/upper,workdir=$local_layer/work" /usr/local
    echo "/usr/local $local_layer" >>"$tmp/layers/list"
  fi
}
# dpkg keeps its own books (status, its log, its locks, backups of its
# databases, debconf's cache); they change by design and are left out of the
# comparisons.
dpkg_books="^/var/(log|cache)/|^/var/lib/dpkg/(status|status-old|available|available-old|diversions-old|statoverride-old|lock|lock-frontend|triggers/|updates/)"
# A machine where an earlier install left its relay in /usr/local/bin, made
# in the namespace (an overlay of /usr): the package tests pass there too,
# since their /usr/local is their own.
plant_machine_relay() {
  mkdir "$tmp/machine"
  mount -t tmpfs tmpfs "$tmp/machine"
  mkdir -p "$tmp/machine/upper/local/bin" "$tmp/machine/work"
  printf '#!/bin/sh\necho an earlier install\n' >"$tmp/machine/upper/local/bin/corvanthel-relay"
  chmod 0755 "$tmp/machine/upper/local/bin/corvanthel-relay"
  mount -t overlay overlay -o "lowerdir=/usr,upperdir=$tmp/machine/upper,workdir=$tmp/machine/work" /usr
  [ -x /usr/local/bin/corvanthel-relay ] || fail "no relay planted in /usr/local/bin"
}
# What the test's own commands changed under the overlaid folders: each entry
# of a writable layer (a file, a link, a removal, a new folder, a folder of
# another mode or owner) as "PATH TYPE MODE OWNER"; folders copied up alike
# are no change. A removal (an overlay whiteout) has type "removed".
changed_system() {
  local mount_point layer type mode owner path
  while read -r mount_point layer; do
    (cd "$layer/upper" && find . -mindepth 1 -printf '%y %m %u %P\n') |
      while read -r type mode owner path; do
        # /usr/local is a layer of its own, not a change of /usr's.
        [ "$mount_point/$path" != /usr/local ] || continue
        if [ "$type" = d ] && [ -d "$layer/lower/$path" ] && [ ! -L "$layer/lower/$path" ] &&
           [ "$(stat -c '%a %U' "$layer/lower/$path")" = "$mode $owner" ]; then
          continue
        fi
        [ "$type" != c ] || type=removed
        echo "$mount_point/$path $type $mode $owner"
      done
  done <"$tmp/layers/list" | LC_ALL=C sort
}
can_unshare() { [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; }

# The one build of the packages that the tests share, in a known setting
# (the reproducibility test's second build differs from it in all of it).
# PACKAGES/ids keeps the register arguments the postinst was given.
build_packages() {
  local out=$1 configured=$2
  local ids=$configured
  [ -n "$ids" ] || ids="--extension-id $chrome_id --firefox-id $firefox_id"
  rm -rf "$out"
  mkdir -p "$out"
  step "dpkg-buildpackage (packaging/build-deb.sh) into $out"
  # shellcheck disable=SC2086  # ids is a list of options
  if ! (umask 022; TZ=UTC LC_ALL=C.UTF-8 DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
          bash "$here/build-deb.sh" --out "$out" $ids >"$tmp/log" 2>&1); then
    cat "$tmp/log" >&2
    fail "build-deb.sh failed"
  fi
  printf '%s\n' "$ids" >"$out/ids"
  ls "$out"
}
# The shared packages: a test fails here, never on another's leftovers, when
# the build has not run.
packages_in() {  # PACKAGES
  [ -f "$1/ids" ] && ls "$1"/corvanthel-relay_*.deb "$1"/corvanthel-standin_*.deb >/dev/null 2>&1 ||
    fail "no packages in $1: the packaging_build test makes them"
  cp -r "$1" "$tmp/deb"
}

deb_test() {
  local build=$1
  packages_in "$2"

  step "cmake --install --component relay"
  cmake --install "$build" --prefix "$tmp/prefix" --component relay >/dev/null
  local installed expected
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

  # The package under test carries the ids the build was configured with,
  # else test ids.
  local ids
  ids=$(cat "$tmp/deb/ids")
  local relay_deb standin_deb version
  relay_deb=$(ls "$tmp"/deb/corvanthel-relay_*.deb)
  standin_deb=$(ls "$tmp"/deb/corvanthel-standin_*.deb)
  version=$(dpkg-deb -f "$relay_deb" Version)
  grep -q "project(corvanthel_relay VERSION ${version%%+*} " "$source/CMakeLists.txt" || fail "version $version"
  [ "$(dpkg-deb -f "$relay_deb" Suggests)" = corvanthel-standin ] || fail "Suggests: $(dpkg-deb -f "$relay_deb" Suggests)"
  local files
  files=$(dpkg-deb -c "$standin_deb" | awk '$1 !~ /^d/ {print $NF}' | grep -v '^./usr/share/' | tr '\n' ' ')
  [ "$files" = "./opt/corvanthel/bin/corvanthel " ] || fail "stand-in package files: $files"
  dpkg-deb -c "$relay_deb" | holds ' ./opt/' && fail "the relay package carries /opt"
  # The same files as cmake --install, and lintian's overrides beside them.
  files=$(dpkg-deb -c "$relay_deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./usr/|./|' | LC_ALL=C sort | tr '\n' ' ')
  local package_expected
  package_expected=$(printf '%s\n' $expected ./share/lintian/overrides/corvanthel-relay | LC_ALL=C sort | tr '\n' ' ')
  [ "$files" = "$package_expected" ] || fail "relay package files: $files"
  # Depends comes from the binaries: each library they load, and none for a
  # static relay.
  dpkg-deb -x "$relay_deb" "$tmp/root"
  dpkg-deb -e "$relay_deb" "$tmp/control"
  local depends library
  depends=$(dpkg-deb -f "$relay_deb" Depends)
  for library in $(objdump -p "$tmp"/root/usr/bin/* | awk '$1 == "NEEDED" {print $2}' | sort -u); do
    local owner
    owner=$(dpkg -S "*/$library" 2>/dev/null | awk -F: 'NR == 1 {print $1}')
    [ -n "$owner" ] || continue
    case ", $depends," in *", $owner "*|*", $owner,"*) ;; *) fail "Depends ($depends) lacks $owner for $library" ;; esac
  done
  if file "$tmp/root/usr/bin/corvanthel-relay" | holds 'static'; then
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
  for s in postinst prerm; do
    [ -x "$tmp/control/$s" ] || fail "$s missing or not executable"
    sh -n "$tmp/control/$s" || fail "$s does not parse"
  done
  grep -qxF "ids=\"$ids\"" "$tmp/control/postinst" || fail "postinst ids: $(grep '^ids=' "$tmp/control/postinst")"

  step "lintian -I --pedantic on the source and binary packages"
  lintian --allow-root -I --pedantic "$tmp"/deb/corvanthel-relay_*.changes >"$tmp/lintian" 2>&1 || true
  cat "$tmp/lintian"
  # Every tag, even informational, is either mended or overridden with a reason.
  grep -q '^[EWIPX]: ' "$tmp/lintian" && fail "lintian reports tags"

  if ! can_unshare; then
    echo "skipped: dpkg install, upgrade and purge need root and a mount namespace"
    exit 77
  fi

  # Two older packages (a lower version, the relay at another path): one
  # built with the same ids, one without any.
  local relay=/usr/lib/corvanthel/corvanthel-relay
  mkdir "$tmp/old"
  dpkg-deb -R "$relay_deb" "$tmp/old/tree"
  sed -i "s/^Version: .*/Version: 0.0.1/" "$tmp/old/tree/DEBIAN/control"
  mkdir -p "$tmp/old/tree/usr/lib/corvanthel"
  mv "$tmp/old/tree/usr/bin/corvanthel-relay" "$tmp/old/tree/usr/lib/corvanthel/"
  sed -i "s|^relay=.*|relay=$relay|" "$tmp/old/tree/DEBIAN/postinst"
  dpkg-deb -b --root-owner-group "$tmp/old/tree" "$tmp/old/with-ids.deb" >/dev/null
  sed -i "s|^ids=.*|ids=\"\"|" "$tmp/old/tree/DEBIAN/postinst"
  dpkg-deb -b --root-owner-group "$tmp/old/tree" "$tmp/old/without-ids.deb" >/dev/null
  dpkg-deb -c "$relay_deb" | awk '{print $NF}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' | LC_ALL=C sort >"$tmp/paths"

  export tmp relay_deb standin_deb chrome_id firefox_id relay dpkg_books
  export -f fail step holds snapshot same_tree overlay_system changed_system plant_machine_relay
  unshare --mount --propagation private bash -euo pipefail -c '
    overlay_system etc usr var
    mount -t tmpfs -o mode=0755 tmpfs /opt
    # Another install'"'"'s programs first on root'"'"'s PATH (install.sh --system
    # puts them in /usr/local/bin): the maintainer scripts run the
    # package'"'"'s own, so these never run.
    mkdir -p /usr/local/bin
    for p in corvanthel-register corvanthel-relay; do
      printf "#!/bin/sh\necho \"\$0 \$*\" >>%s/stray.log\nexit 0\n" "$tmp" >/usr/local/bin/$p
      chmod 0755 /usr/local/bin/$p
    done
    export PATH=/usr/local/bin:$PATH
    # The purge tries to remove /opt, unowned, and warns that this mount point
    # is busy; a real /opt that holds nothing else goes with it.
    { changed_system; snapshot /opt; } | grep -Ev "$dpkg_books" >"$tmp/before"
    export DEBIAN_FRONTEND=noninteractive
    chromium=/etc/chromium/native-messaging-hosts/org.corvanthel.relay.json
    firefox=/usr/lib/mozilla/native-messaging-hosts/org.corvanthel.relay.json
    chrome=/etc/opt/chrome/native-messaging-hosts/org.corvanthel.relay.json
    edge=/etc/opt/edge/native-messaging-hosts/org.corvanthel.relay.json
    other_id=ponmlkjihgfedcbaponmlkjihgfedcba
    registered() {  # manifest, relay, ids...
      local f=$1 path=$2 id
      shift 2
      grep -qF "\"path\": \"$path\"" "$f" || fail "$f: $(cat "$f" 2>&1)"
      for id in "$@"; do grep -qF "$id" "$f" || fail "$f lacks $id: $(cat "$f")"; done
    }
    # Each browser whose program is installed is registered; Chrome is faked
    # in this private /opt, so it is installed but has never run.
    mkdir -p /opt/google/chrome
    printf "#!/bin/sh\n" >/opt/google/chrome/chrome
    chmod 0755 /opt/google/chrome/chrome


    step "dpkg -i an older package built without ids, then this one over it"
    dpkg -i "$tmp/old/without-ids.deb" >/dev/null 2>&1
    for f in "$chromium" "$firefox" "$chrome"; do [ ! -e "$f" ] || fail "registered without ids: $f"; done
    # Each of the postinst'"'"'s commands succeeds: it says nothing on stderr.
    dpkg -i "$relay_deb" >"$tmp/out" 2>"$tmp/err" || fail "dpkg -i: $(cat "$tmp/out" "$tmp/err")"
    [ ! -s "$tmp/err" ] || fail "dpkg -i wrote on stderr: $(cat "$tmp/err")"
    registered "$chromium" /usr/bin/corvanthel-relay "chrome-extension://$chrome_id/"
    registered "$chrome" /usr/bin/corvanthel-relay "chrome-extension://$chrome_id/"
    registered "$firefox" /usr/bin/corvanthel-relay "$firefox_id"
    # Debian'"'"'s Firefox reads /usr/lib/mozilla alone.
    [ ! -e /usr/lib64/mozilla ] || fail "/usr/lib64/mozilla was made"

    step "an id added by hand, a manifest removed, a browser installed later: the command the postinst gave"
    /usr/bin/corvanthel-register register --system --browser chromium --extension-id "$other_id" >/dev/null
    rm "$firefox"
    mkdir -p /opt/microsoft/msedge
    cp /opt/google/chrome/chrome /opt/microsoft/msedge/msedge
    later=$(sed -n "s/^corvanthel-relay: for a browser installed later, run: //p" "$tmp/out")
    [ "$later" = "dpkg-reconfigure corvanthel-relay" ] || fail "no command for a later browser: $(cat "$tmp/out")"
    sh -c "$later" >"$tmp/out" 2>&1 || fail "$later: $(cat "$tmp/out")"
    registered "$chromium" /usr/bin/corvanthel-relay "chrome-extension://$chrome_id/" "chrome-extension://$other_id/"
    registered "$firefox" /usr/bin/corvanthel-relay "$firefox_id"
    registered "$edge" /usr/bin/corvanthel-relay "chrome-extension://$chrome_id/"
    [ ! -e /usr/lib64/mozilla ] || fail "/usr/lib64/mozilla was made"
    dpkg --purge corvanthel-relay >/dev/null
    rm -r /opt/google /opt/microsoft
    { changed_system; snapshot /opt; } | grep -Ev "$dpkg_books" >"$tmp/after"
    same_tree "after reconfigure and purge" "$tmp/before" "$tmp/after"

    step "dpkg -i an older package with ids, then this one over it"
    dpkg -i "$tmp/old/with-ids.deb" >/dev/null
    registered "$chromium" "$relay" "chrome-extension://$chrome_id/"
    dpkg -i "$relay_deb" >/dev/null
    [ "$(dpkg-query -W -f="\${Version}" corvanthel-relay)" = "$(dpkg-deb -f "$relay_deb" Version)" ] ||
      fail "not upgraded"
    registered "$chromium" /usr/bin/corvanthel-relay "chrome-extension://$chrome_id/"
    registered "$firefox" /usr/bin/corvanthel-relay "$firefox_id"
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
    [ ! -e "$tmp/stray.log" ] || fail "the maintainer scripts ran another install'"'"'s program: $(cat "$tmp/stray.log")"
    { changed_system; snapshot /opt; } | grep -Ev "$dpkg_books" >"$tmp/after"
    same_tree "after purge" "$tmp/before" "$tmp/after"
  '
}

# A synopsis line's key: its words up to the first option in brackets, an
# alternative or an operand ("corvanthel-register register --refresh").
synopsis_key() { awk '{ k = ""; for (i = 1; i <= NF; i++) { if ($i ~ /^[[|]/ || $i ~ /^[A-Z]/) break; k = k (k == "" ? "" : " ") $i } print k }'; }

# Each usage line of --help ($tmp/help) has the page's synopsis line ($tmp/page)
# of the same key, naming the same options.
synopsis_agrees() {  # command name
  local name=$1 line key options page_options
  # Usage lines start with the name; deeper indented lines continue them.
  awk -v name="$name" '
    /^$/ { exit }
    { sub(/^usage: /, ""); t = $0; sub(/^ +/, "", t) }
    t == name || index(t, name " ") == 1 { if (line != "") print line; line = t; next }
    { line = line " " t }
    END { if (line != "") print line }' "$tmp/help" >"$tmp/usage"
  sed -n '/^SYNOPSIS/,/^[A-Z]/p' "$tmp/page" | sed '1d;$d; s/^ *//; s|^/[^ ]*/||' | grep . >"$tmp/synopsis"
  [ -s "$tmp/usage" ] || fail "$name --help: no usage lines"
  while IFS= read -r line; do
    key=$(synopsis_key <<<"$line")
    page_line=$(while IFS= read -r l; do
                  [ "$(synopsis_key <<<"$l")" != "$key" ] || printf '%s\n' "$l"
                done <"$tmp/synopsis")
    [ -n "$page_line" ] || fail "$name: the page has no synopsis line for: $line"
    options=$(grep -o -- '--[a-z][a-z-]*' <<<"$line" | sort -u | tr '\n' ' ')
    page_options=$(grep -o -- '--[a-z][a-z-]*' <<<"$page_line" | sort -u | tr '\n' ' ')
    [ "$options" = "$page_options" ] ||
      fail "$name: synopsis of \"$key\": --help has $options, the page $page_options"
  done <"$tmp/usage"
}

# The browsers' table in corvanthel-register(1), FILES: each row a .TP, the
# name as .B, the user folder on the next line (.I, or plain "none (...)"
# for a browser that cannot start a host), then a .I line for each system
# folder; \: marks a place to break, \- is "-". It says what
# --list-browsers says (name, user folder, system folders), and each row is
# what the command itself writes, for the user and with --system.
register_page_table() {  # corvanthel-register, its page
  local register=$1 page=$2 home=$tmp/table-home
  zcat "$page" | sed -n '/^\.SH FILES/,/^\.SH /p' | sed 's/\\://g; s/\\-/-/g' |
    awk 'done { next }
         /^\.TP/ { if (row != "") print row; row = ""; rows = 1; user = 0; next }
         rows && row == "" && /^\.B / { row = substr($0, 4); user = 1; next }
         row != "" && user { sub(/^\.I /, ""); row = row "|" $0; user = 0; next }
         row != "" && /^\.I / { row = row "|" substr($0, 4); next }
         rows && /^\.(PP|SH)/ { if (row != "") print row; done = 1 }' >"$tmp/table"
  "$register" --list-browsers | awk -F '\t' '!/^#/ {
      n = split($4, s, ", "); row = $1 "|" $3
      if ($4 != "none") for (i = 1; i <= n; i++) row = row "|" s[i]
      print row }' >"$tmp/listed"
  diff -u "$tmp/listed" "$tmp/table" >&2 ||
    fail "corvanthel-register.1: the browsers' table is not what --list-browsers says"
  [ "$(wc -l <"$tmp/table")" -ge 10 ] || fail "corvanthel-register.1: no browsers' table in FILES"
  local row name user want got
  local -a folders systems
  while IFS= read -r row; do
    IFS='|' read -r -a folders <<<"$row"
    [ ${#folders[@]} -ge 2 ] || fail "corvanthel-register.1: $row has no folder"
    name=${folders[0]}
    user=${folders[1]%%, then *}  # the folder written; the one after is only read
    systems=("${folders[@]:2}")
    rm -rf "$home"
    mkdir -p "$home"
    case "$user" in \~/.var/app/*) mkdir -p "$home/.var/app/${name}" ;; esac
    local args=(register --dry-run --browser "$name" --extension-id "$chrome_id" --firefox-id "$firefox_id"
                --relay /usr/bin/true)
    # A browser that cannot start a host is a problem (status 1), said.
    got=$({ env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$home" "$register" "${args[@]}" 2>&1 || true; } |
          sed -n "s|^$name: would write \(.*\)/org.corvanthel.relay.json (.*|\1|p" | sed "s|^$home/|~/|")
    if [ "${user%% (*}" = none ]; then
      [ -z "$got" ] || fail "corvanthel-register.1: $name has no folder, but register writes $got"
      continue
    fi
    [ "$got" = "$user" ] || fail "corvanthel-register.1: $name's user folder is $user; register writes ${got:-nothing}"
    [ ${#systems[@]} -gt 0 ] || continue
    # /usr/lib64 is written only where it is a folder of its own.
    want=$(for f in "${systems[@]}"; do
             case "$f" in /usr/lib64/*) [ -d /usr/lib64 ] && ! [ /usr/lib64 -ef /usr/lib ] || continue ;; esac
             echo "$f"
           done | sort | tr '\n' ' ')
    got=$({ HOME="$home" "$register" "${args[@]}" --system 2>&1 || true; } |
          sed -n "s|^$name: would write \(.*\)/org.corvanthel.relay.json (.*|\1|p" | sort | tr '\n' ' ')
    [ "$got" = "$want" ] ||
      fail "corvanthel-register.1: $name's system folders are $want; register --system writes ${got:-nothing}"
  done <"$tmp/table"
  # The variables that move the user folders are in the page's ENVIRONMENT.
  local variable
  for variable in CHROME_CONFIG_HOME XDG_CONFIG_HOME; do
    got=$(env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME "$variable=$home/moved" HOME="$home" "$register" \
            register --dry-run --browser chrome --extension-id "$chrome_id" --relay /usr/bin/true 2>&1 || true)
    holds -F "would write $home/moved/" <<<"$got" || fail "register does not read $variable: $got"
    zcat "$page" | sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p' | holds -x "\.B $variable" ||
      fail "corvanthel-register.1: $variable, which moves the user folders, is not in ENVIRONMENT"
  done
  echo "corvanthel-register.1: its table of $(wc -l <"$tmp/table") browsers is what the command writes"
}

# A second build of the source package that differs from the shared one in
# all a build may not depend on: the folder (and its length), the clock, the
# umask, the time zone, the locale and the number of jobs. Every package the
# two make must be the same bytes; the .buildinfo records the build and
# differs by design. Only this build is made here: the first is the shared one.
reproducible_test() {
  command -v faketime >/dev/null || { echo "skipped: faketime is not installed"; exit 77; }
  unset SOURCE_DATE_EPOCH
  packages_in "$1"
  mkdir -p "$tmp/a" "$tmp/b/a/longer/build/folder"
  mv "$tmp/deb" "$tmp/a/out"
  rm "$tmp/a/out/ids"
  local ids jobs
  ids=$(cat "$1/ids")
  # The shared build ran one job a core.
  jobs=$(($(nproc) + 1))
  step "a second build, two days and a half ahead, elsewhere, with $jobs job(s)"
  # shellcheck disable=SC2086  # ids is a list of options
  if ! (umask 077; TMPDIR=$tmp/b/a/longer/build/folder TZ=Pacific/Kiritimati LC_ALL=C \
          DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
          faketime -f '+2.5d' bash "$here/build-deb.sh" --out "$tmp/b/out" $ids >"$tmp/b/log" 2>&1); then
    cat "$tmp/b/log" >&2
    fail "the build under faketime failed"
  fi
  # The clock did move for the second: its record says when it ran.
  local when_a when_b
  when_a=$(date -d "$(sed -n 's/^Build-Date: //p' "$tmp"/a/out/*.buildinfo)" +%s)
  when_b=$(date -d "$(sed -n 's/^Build-Date: //p' "$tmp"/b/out/*.buildinfo)" +%s)
  [ $((when_b - when_a)) -gt 172800 ] || fail "the second build ran only $((when_b - when_a)) s later"
  local name count=0 differ=0
  for name in $(cd "$tmp/a/out" && ls | grep -Ev '\.(buildinfo|changes)$'); do
    [ -f "$tmp/b/out/$name" ] || fail "the second build made no $name"
    count=$((count + 1))
    if ! cmp -s "$tmp/a/out/$name" "$tmp/b/out/$name"; then
      differ=$((differ + 1))
      echo "differs: $name"
      if command -v diffoscope >/dev/null; then
        diffoscope --text - --max-report-size 200000 "$tmp/a/out/$name" "$tmp/b/out/$name" || true
      fi
    fi
  done
  [ "$count" -ge 6 ] || fail "only $count files built: $(ls "$tmp/a/out")"
  [ "$differ" -eq 0 ] || fail "$differ of $count files differ between the two builds"
  (cd "$tmp/a/out" && sha256sum $(ls | grep -Ev '\.(buildinfo|changes)$'))
  echo "reproducible: $count files, the same bytes from both builds"
}

# The RPM and the Arch package beside the .deb files, from the tree's own
# source tarball (packaging/source-tarball.sh): rpmbuild -ta makes the SRPM
# and the RPMs from the tarball alone; makepkg --source makes the Arch source
# package, which then builds alone in a scratch folder. Each is installed into
# a scratch root and its files and modes compared with the Debian packages'.
# Neither rpmbuild nor makepkg resolves build dependencies here (Debian has no
# RPM or pacman database of them): --nodeps; and the tests are the suite's
# own, run elsewhere: --nocheck.
recipes_test() {
  local tool
  for tool in rpmbuild rpmlint makepkg pacman bsdtar; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: makepkg runs as nobody here, which takes root"
    exit 77
  fi
  local version recipe=$here/rpm/corvanthel-relay.spec tarball
  version=$(sed -n 's/^project(corvanthel_relay VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
  packages_in "$1"
  mkdir -p "$tmp/rpm" "$tmp/src" "$tmp/arch/pkg" "$tmp/arch/scratch" "$tmp/arch/build" "$tmp/arch/out"
  tarball=$(bash "$here/source-tarball.sh" --out "$tmp/src") || fail "source-tarball.sh failed"
  [ "$(basename "$tarball")" = "corvanthel-relay-$version.tar.gz" ] || fail "the tarball: $tarball"
  # The Arch source package: the recipe, its install script and the tarball,
  # with the tarball's checksum as makepkg computes it.
  cp "$here/arch/PKGBUILD" "$here/arch/corvanthel-relay.install" "$tarball" "$tmp/arch/pkg/"
  chown -R 65534:65534 "$tmp/arch"
  local -a nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME="$tmp/arch" PATH=/usr/bin:/bin
                   BUILDDIR="$tmp/arch/build" PKGDEST="$tmp/arch/out")
  local sums
  sums=$(cd "$tmp/arch/pkg" && "${nobody[@]}" makepkg -g 2>/dev/null) || fail "makepkg -g failed"
  holds -x "sha256sums=('$(sha256sum "$tarball" | cut -d' ' -f1)')" <<<"$sums" || fail "makepkg -g: $sums"
  sed -i "s/^sha256sums=.*/$sums/" "$tmp/arch/pkg/PKGBUILD"
  (cd "$tmp/arch/pkg" && "${nobody[@]}" makepkg --source >"$tmp/arch/source.log" 2>&1) ||
    { cat "$tmp/arch/source.log" >&2; fail "makepkg --source failed"; }
  local srcpkg
  srcpkg=$(ls "$tmp"/arch/pkg/corvanthel-relay-*.src.tar.gz) || fail "no source package from makepkg --source"
  bsdtar -tf "$srcpkg" | LC_ALL=C sort | tr '\n' ' ' |
    holds -Fx "corvanthel-relay/ corvanthel-relay/.SRCINFO corvanthel-relay/PKGBUILD corvanthel-relay/corvanthel-relay-$version.tar.gz corvanthel-relay/corvanthel-relay.install " ||
    fail "the source package holds: $(bsdtar -tf "$srcpkg" | tr '\n' ' ')"
  "${nobody[@]}" bsdtar -C "$tmp/arch/scratch" -xf "$srcpkg"

  # The .deb files are the shared ones: the RPM and the Arch package get the
  # same ids (the test's own, unless the build was configured with others).
  local deb_ids chrome_ids="" firefox_ids="" option value
  deb_ids=$(cat "$tmp/deb/ids")
  # shellcheck disable=SC2086  # a list of options
  set -- $deb_ids
  while [ $# -ge 2 ]; do
    option=$1 value=$2
    shift 2
    case "$option" in
      --extension-id) chrome_ids+=${chrome_ids:+,}$value ;;
      --firefox-id) firefox_ids+=${firefox_ids:+,}$value ;;
      *) fail "the shared packages' ids: $deb_ids" ;;
    esac
  done
  step "rpmbuild -ta on the tarball, and the Arch source package built alone, at once"
  local jobs
  jobs=$(nproc)
  # rpm's scriptlet files go to the test's own folder, not /var/tmp.
  mkdir -p "$tmp/rpm/tmp"
  (rpmbuild -ta --nodeps --nocheck --define "_topdir $tmp/rpm" --define "_tmppath $tmp/rpm/tmp" \
     --define "_smp_mflags -j$jobs" \
     --define "chrome_ids $chrome_ids" --define "firefox_ids $firefox_ids" \
     "$tarball" >"$tmp/rpm/log" 2>&1) &
  local rpm_job=$!
  (cd "$tmp/arch/scratch/corvanthel-relay" &&
     "${nobody[@]}" MAKEFLAGS=-j$jobs \
       RELAY_CHROME_EXTENSION_IDS="$chrome_ids" RELAY_FIREFOX_EXTENSION_IDS="$firefox_ids" \
       makepkg --nodeps --nocheck --noconfirm >"$tmp/arch/log" 2>&1) &
  local arch_job=$!
  wait "$rpm_job" || { tail -40 "$tmp/rpm/log" >&2; fail "rpmbuild -ta failed"; }
  wait "$arch_job" || { tail -40 "$tmp/arch/log" >&2; fail "makepkg failed"; }
  # The distribution's flags, and immediate binding, reach the compiler and
  # the linker; CMake's own Release flags (-O3) do not come after them.
  holds -e '-Wl,-z,now' <"$tmp/rpm/log" || fail "the RPM's link had no -z now"
  holds -e ' -O3 ' <"$tmp/rpm/log" && fail "the RPM's build used -O3 over the distribution's flags"

  step "rpmlint on the RPM recipe, the SRPM and the RPMs"
  rpmlint -c "$here/rpm/rpmlint.toml" "$recipe" "$tmp"/rpm/SRPMS/*.src.rpm "$tmp"/rpm/RPMS/*/*.rpm \
    >"$tmp/rpmlint" 2>&1 || true
  cat "$tmp/rpmlint"
  # It checked each: the RPM recipe, the SRPM and the two packages.
  holds -E ' 3 packages and 1 specfiles checked; 0 errors, 0 warnings' <"$tmp/rpmlint" ||
    fail "rpmlint reports errors or warnings, or did not check all"

  step "each installed into a scratch root"
  local root
  mkdir "$tmp/roots"
  for f in "$tmp"/deb/corvanthel-relay_*.deb "$tmp"/deb/corvanthel-standin_*.deb; do
    dpkg-deb -x "$f" "$tmp/roots/deb"
  done
  mkdir -p "$tmp/roots/rpm"
  rpm --root "$tmp/roots/rpm" --dbpath /var/lib/rpm --initdb
  rpm --root "$tmp/roots/rpm" --dbpath /var/lib/rpm -i --nodeps --noscripts \
    "$tmp"/rpm/RPMS/*/corvanthel-*.rpm 2>&1 | grep -v '^rpm: ' || true
  mkdir -p "$tmp/roots/arch/var/lib/pacman"
  pacman -U --root "$tmp/roots/arch" --dbpath "$tmp/roots/arch/var/lib/pacman" --noconfirm -dd \
    --noscriptlet "$tmp"/arch/out/corvanthel-*.pkg.tar.* >/dev/null
  # Files and links with their modes, without each package manager's books.
  for root in deb rpm arch; do
    (cd "$tmp/roots/$root" && find . \( -type f -o -type l \) -printf '%P %m\n' |
       grep -Ev '^var/lib/(rpm|pacman)/' | LC_ALL=C sort) >"$tmp/$root.files"
    echo "$root: $(wc -l <"$tmp/$root.files") files"
  done
  [ -s "$tmp/deb.files" ] || fail "nothing installed from the .deb files"
  local binary
  for binary in corvanthel-register corvanthel-client; do
    readelf -d "$tmp/roots/rpm/usr/bin/$binary" | holds -E 'BIND_NOW|FLAGS.*NOW' ||
      fail "the RPM's $binary: no immediate binding"
  done
  # What differs by design: lintian's overrides are Debian's; rpm links each
  # binary's build id under /usr/lib/.build-id; pacman has no place for
  # build-time ids in its install script, so they ship in a file; the licence
  # text is where each distribution keeps licences (Debian's own copy is
  # /usr/share/common-licenses/Apache-2.0, which the copyright file names).
  # rpm files a subpackage's licence under the source package's name, and
  # both packages own it; pacman's are one a package.
  local licences rpm_licences="usr/share/licenses/corvanthel-relay/LICENSE 644"
  local arch_licences="usr/share/licenses/corvanthel-relay/LICENSE 644
usr/share/licenses/corvanthel-standin/LICENSE 644"
  grep -v '^usr/share/lintian/overrides/' "$tmp/deb.files" >"$tmp/common.files"
  rpm -qlp "$tmp"/rpm/RPMS/*/corvanthel-standin-*.rpm | holds -x /usr/share/licenses/corvanthel-relay/LICENSE ||
    fail "the stand-in's RPM has no licence file"
  for root in rpm arch; do
    licences=${root}_licences
    [ "$(grep '^usr/share/licenses/' "$tmp/$root.files")" = "${!licences}" ] ||
      fail "$root: the licence files: $(grep '^usr/share/licenses/' "$tmp/$root.files")"
    cmp -s "$tmp/roots/$root/usr/share/licenses/corvanthel-relay/LICENSE" "$source/LICENSE" ||
      fail "$root: the licence file is not LICENSE"
  done
  grep -v '^usr/lib/\.build-id/\|^usr/share/licenses/' "$tmp/rpm.files" >"$tmp/rpm.common" || true
  [ "$(grep -c '^usr/lib/\.build-id/' "$tmp/rpm.files")" -eq 4 ] || fail "the RPM's build-id links: $(cat "$tmp/rpm.files")"
  diff -u "$tmp/common.files" "$tmp/rpm.common" || fail "the RPM's files are not the .deb's"
  grep -v '^usr/share/corvanthel-relay/register-args 644$\|^usr/share/licenses/' "$tmp/arch.files" \
    >"$tmp/arch.common" || true
  diff -u "$tmp/common.files" "$tmp/arch.common" || fail "the Arch package's files are not the .deb's"
  echo "the .deb, the RPM and the Arch package install the same files with the same modes"

  # Each registers its build's ids, and its Firefox folder is its distribution's
  # (a dry run, with a relay of root's: the scratch roots are under /tmp).
  rpm -qp --scripts "$tmp"/rpm/RPMS/*/corvanthel-relay-*.rpm >"$tmp/scriptlets"
  holds -F -- "/usr/bin/corvanthel-register register --system --relay /usr/bin/corvanthel-relay $deb_ids" \
    <"$tmp/scriptlets" || fail "the RPM's %post: $(cat "$tmp/scriptlets")"
  # Every maintainer script runs the package's own programs by path, never
  # whichever is first on PATH (the .deb's are run so in the deb test).
  for f in "$tmp/scriptlets" "$here/arch/corvanthel-relay.install"; do
    grep -v '^ *\(#\|echo \)' "$f" | holds -E '(^|[^/])corvanthel-register ' &&
      fail "$(basename "$f") runs corvanthel-register from PATH: $(grep -E '(^|[^/])corvanthel-register ' "$f")"
    holds -F -- "--refresh --system --relay /usr/bin/corvanthel-relay" <"$f" ||
      fail "$(basename "$f"): the refresh is not of the package's relay"
  done
  [ "$(cat "$tmp/roots/arch/usr/share/corvanthel-relay/register-args")" = "$deb_ids" ] ||
    fail "the Arch package's ids"
  local row name lib other said
  for row in "deb lib lib64" "rpm lib64 lib" "arch lib lib64"; do
    read -r name lib other <<<"$row"
    said=$("$tmp/roots/$name/usr/bin/corvanthel-register" register --system --dry-run --browser firefox \
             --firefox-id "$firefox_id" --relay /usr/bin/true 2>&1) ||
      fail "$name: register --dry-run: $said"
    holds -F "would write /usr/$lib/mozilla/native-messaging-hosts/" <<<"$said" || fail "$name: $said"
    holds -F "/usr/$other/mozilla/" <<<"$said" && fail "$name writes /usr/$other/mozilla: $said"
    echo "$name: Firefox's folder is /usr/$lib/mozilla"
  done

  step "a version that is not debian/changelog's stops each build"
  copy_source_tree "$source" "$tmp/mismatch-tree/corvanthel-relay-$version"
  sed -i "1s/(${version}[^)]*)/(9.9.9)/" "$tmp/mismatch-tree/corvanthel-relay-$version/debian/changelog"
  if cmake -S "$tmp/mismatch-tree/corvanthel-relay-$version" -B "$tmp/mismatch" -DBUILD_TESTING=OFF \
       >"$tmp/out" 2>&1; then
    fail "cmake configured with debian/changelog at 9.9.9"
  fi
  holds -F "debian/changelog is at 9.9.9, project(VERSION) at $version" <"$tmp/out" || fail "cmake: $(cat "$tmp/out")"
  mkdir -p "$tmp/rpm/SOURCES" "$tmp/arch/mismatch"
  tar -C "$tmp/mismatch-tree" -czf "$tmp/rpm/SOURCES/corvanthel-relay-$version.tar.gz" "corvanthel-relay-$version"
  if rpmbuild -bp --nodeps --define "_topdir $tmp/rpm" --define "_tmppath $tmp/rpm/tmp" "$recipe" \
       >"$tmp/out" 2>&1; then
    fail "rpmbuild -bp went on with debian/changelog at 9.9.9"
  fi
  holds -F "Version $version, but debian/changelog is at 9.9.9" <"$tmp/out" || fail "rpmbuild: $(tail "$tmp/out")"
  # The recipe as it is in the tree, beside the mismatched tarball.
  cp "$here/arch/PKGBUILD" "$here/arch/corvanthel-relay.install" "$tmp/rpm/SOURCES/corvanthel-relay-$version.tar.gz" \
    "$tmp/arch/mismatch/"
  sed -i "s/^sha256sums=.*/sha256sums=('SKIP')/" "$tmp/arch/mismatch/PKGBUILD"
  rm -rf "$tmp/arch/build"/*
  chown -R 65534:65534 "$tmp/arch"
  if (cd "$tmp/arch/mismatch" && "${nobody[@]}" makepkg --nodeps --nobuild >"$tmp/out" 2>&1); then
    fail "makepkg --nobuild went on with debian/changelog at 9.9.9"
  fi
  holds -F "pkgver $version, but debian/changelog is at 9.9.9" <"$tmp/out" || fail "makepkg: $(tail "$tmp/out")"
  echo "cmake, rpmbuild and makepkg each stop on a version that is not debian/changelog's"
}

commands_test() {
  local build=$1 version
  version=$(sed -n 's/^project(corvanthel_relay VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
  [ -n "$version" ] || fail "no project version"
  cmake --install "$build" --prefix "$tmp/p" --component relay >/dev/null
  DESTDIR=$tmp/s cmake --install "$build" --prefix /p --component standin >/dev/null
  local bin=$tmp/p/bin man=$tmp/p/share/man
  # command | its --version line | its man page; each --version goes on
  # with the copyright and the licence, which each page's COPYRIGHT names.
  local rows=(
    "$bin/corvanthel-register|corvanthel-register $version|$man/man1/corvanthel-register.1.gz"
    "$bin/corvanthel-client|corvanthel-client $version|$man/man1/corvanthel-client.1.gz"
    "$tmp/s/opt/corvanthel/bin/corvanthel|corvanthel (stand-in) $version|$tmp/s/p/share/man/man8/corvanthel.8.gz"
  )
  local row command line page name option code
  for row in "${rows[@]}"; do
    IFS='|' read -r command line page <<<"$row"
    name=$(basename "$command")
    "$command" --version >"$tmp/out" 2>"$tmp/err" || fail "$name --version: status $?"
    [ "$(cat "$tmp/out")" = "$line"$'\n'"$licence_lines" ] || fail "$name --version: $(cat "$tmp/out")"
    [ ! -s "$tmp/err" ] || fail "$name --version wrote on stderr: $(cat "$tmp/err")"
    "$command" --help >"$tmp/help" 2>"$tmp/err" || fail "$name --help: status $?"
    [ ! -s "$tmp/err" ] || fail "$name --help wrote on stderr: $(cat "$tmp/err")"
    grep -q "^usage: $name " "$tmp/help" || fail "$name --help: no usage line"
    man --warnings -l "$page" 2>&1 >/dev/null | grep . && fail "$page: roff warnings"
    MANWIDTH=200 man -l "$page" 2>/dev/null | sed 's/\xe2\x80\x90//g' >"$tmp/page"
    sed -n '/^COPYRIGHT/,/^[A-Z]/p' "$tmp/page" | tr -s ' \n' '  ' |
      holds -F "Licensed under the Apache License, Version 2.0 (Apache-2.0)" ||
      fail "$(basename "$page"): no Apache-2.0 in COPYRIGHT"
    # Every option and exit status the command names, its page names too.
    for option in $(grep -o -- '--[a-z][a-z-]*' "$tmp/help" | sort -u); do
      grep -qF -- "$option" "$tmp/page" || fail "$(basename "$page"): no $option, which $name --help names"
    done
    synopsis_agrees "$name"
    for code in $(sed -n '/^Exit status/,$p' "$tmp/help" | grep -oE '(^|[ :,(])[0-2] ' | tr -dc '012\n'); do
      sed -n '/^EXIT STATUS/,/^[A-Z]/p' "$tmp/page" | holds -E "^ +$code( |$)" ||
        fail "$(basename "$page"): exit status $code missing"
    done
    echo "$name: --version, --help and its man page agree"
  done
  register_page_table "$bin/corvanthel-register" "$man/man1/corvanthel-register.1.gz"
  # The relay takes no options: a browser's arguments, --help among them, change nothing.
  "$bin/corvanthel-relay" --help chrome-extension://x/ </dev/null >"$tmp/out" 2>"$tmp/err" ||
    fail "corvanthel-relay --help: status $?"
  [ ! -s "$tmp/out" ] && [ ! -s "$tmp/err" ] || fail "corvanthel-relay printed for --help"
  MANWIDTH=200 man -l "$man/man1/corvanthel-relay.1.gz" 2>/dev/null | holds "a web browser starts it" ||
    fail "corvanthel-relay.1 does not say that browsers start it"
  MANWIDTH=200 man -l "$man/man1/corvanthel-relay.1.gz" 2>/dev/null | sed -n '/^COPYRIGHT/,/^[A-Z]/p' |
    tr -s ' \n' '  ' | holds -F "Licensed under the Apache License, Version 2.0 (Apache-2.0)" ||
    fail "corvanthel-relay.1: no Apache-2.0 in COPYRIGHT"
  echo "corvanthel-relay: ignores its arguments, as its man page says"
}

# The shell's own complaints, which no usage message should be.
shell_error() { holds -E 'line [0-9]+:|unbound variable|command not found|parameter null or not set'; }

conventions_test() {
  local build=$1 version
  version=$("$build/tools/register/corvanthel-register" --version | awk 'NR == 1 {print $2}')
  [ -n "$version" ] || fail "no version from corvanthel-register"
  # kind | command line. help: stdout, status 0. usage: one line on stderr,
  # status 2. version: "NAME VERSION". A script that would do anything else
  # is cut short by timeout, and as root runs as nobody without sudo, so that
  # a usage error taken for an install installs nothing.
  local -a runner=(env -i HOME="$tmp/home" PATH=/usr/bin:/bin LANG=C.UTF-8)
  if [ "$(id -u)" -eq 0 ]; then
    user_path
    runner=(setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME="$tmp/home"
            PATH="$tmp/path" LANG=C.UTF-8)
  fi
  local rows=(
    "help|scripts/install.sh --help"
    "help|scripts/install-deps.sh --help"
    "help|scripts/demo.sh --help"
    "help|scripts/test.sh --help"
    "help|packaging/test-package.sh --help"
    "help|packaging/build-deb.sh --help"
    "help|packaging/source-tarball.sh --help"
    "version|scripts/install.sh --version"
    "usage|scripts/install.sh --prefix"
    "usage|scripts/install.sh --prefix="
    "usage|scripts/install.sh --extension-id --system"
    "usage|scripts/install.sh --system=yes"
    "usage|scripts/install.sh --bogus"
    "usage|scripts/install.sh --uninstall --with-standin"
    "usage|scripts/install.sh --force"
    "usage|scripts/install-deps.sh --bogus"
    "usage|scripts/demo.sh --bogus"
    "usage|scripts/test.sh --bogus"
    "usage|packaging/test-package.sh"
    "usage|packaging/test-package.sh bogus"
    "usage|packaging/test-package.sh commands"
    "usage|packaging/build-deb.sh --bogus"
    "usage|packaging/build-deb.sh --out"
    "usage|packaging/source-tarball.sh --bogus"
    "usage|packaging/source-tarball.sh --out"
    "tool-usage|$build/tools/register/corvanthel-register --bogus"
    "tool-usage|$build/tools/register/corvanthel-register register --extension-id"
    "tool-usage|$build/tools/client/corvanthel-client --bogus"
    "tool-usage|$build/standin-daemon/corvanthel --bogus"
  )
  local row kind line name status
  local -a words
  for row in "${rows[@]}"; do
    IFS='|' read -r kind line <<<"$row"
    read -r -a words <<<"$line"
    [ "${words[0]#/}" != "${words[0]}" ] || words[0]=$source/${words[0]}
    name=$(basename "${words[0]}")
    status=0
    case "$name" in
      *.sh) timeout 30 "${runner[@]}" bash "${words[@]}" </dev/null >"$tmp/out" 2>"$tmp/err" || status=$? ;;
      *) timeout 30 "${runner[@]}" "${words[@]}" </dev/null >"$tmp/out" 2>"$tmp/err" || status=$? ;;
    esac
    ! shell_error <"$tmp/err" || fail "$line: the shell's own error: $(cat "$tmp/err")"
    case "$kind" in
      help)
        [ "$status" -eq 0 ] || fail "$line: status $status"
        [ -s "$tmp/out" ] && [ ! -s "$tmp/err" ] || fail "$line: help not on standard output alone"
        holds -i '^exit status' <"$tmp/out" || fail "$line: no exit status in the help" ;;
      version)
        [ "$status" -eq 0 ] || fail "$line: status $status"
        [ "$(cat "$tmp/out")" = "$name $version"$'\n'"$licence_lines" ] ||
          fail "$line: $(cat "$tmp/out") (not $name $version and the licence)"
        [ ! -s "$tmp/err" ] || fail "$line wrote on stderr: $(cat "$tmp/err")" ;;
      usage|tool-usage)
        [ "$status" -eq 2 ] || fail "$line: status $status, not 2: $(cat "$tmp/err")"
        [ ! -s "$tmp/out" ] || fail "$line: wrote on stdout: $(cat "$tmp/out")"
        head -n 1 "$tmp/err" | holds "^$name: [^ ]" || fail "$line: not a message of $name: $(cat "$tmp/err")"
        # Scripts and tools alike: one line, the usage only with --help.
        [ "$(wc -l <"$tmp/err")" -eq 1 ] || fail "$line: more than one line: $(cat "$tmp/err")" ;;
    esac
    echo "$kind: $line"
  done

  # A command that fails inside a script is the script's problem (1), never a
  # usage error nor the command's own status: here dpkg-query fails (2), so
  # every package is missing, and sudo, in for apt-get, fails as apt-get does
  # (100).
  mkdir "$tmp/failing"
  printf '#!/bin/sh\nexit 2\n' >"$tmp/failing/dpkg-query"
  printf '#!/bin/sh\nexit 100\n' >"$tmp/failing/sudo"
  chmod 0755 "$tmp/failing/dpkg-query" "$tmp/failing/sudo"
  local -a failing=(env -i HOME="$tmp/home" PATH="$tmp/failing:/usr/bin:/bin" LANG=C.UTF-8)
  [ "$(id -u)" -ne 0 ] || failing=(setpriv --reuid=65534 --regid=65534 --clear-groups "${failing[@]}")
  local script
  for script in scripts/install-deps.sh scripts/demo.sh scripts/test.sh scripts/install.sh; do
    status=0
    timeout 60 "${failing[@]}" bash "$source/$script" </dev/null >"$tmp/out" 2>&1 || status=$?
    [ "$status" -eq 1 ] || fail "$script with a failing command: status $status: $(cat "$tmp/out")"
    echo "failure: $script (1)"
  done

  # Here the recorded corvanthel-register refuses its arguments (2).
  local prefix=$tmp/prefix
  mkdir -p "$prefix/bin" "$prefix/share/corvanthel"
  printf '#!/bin/sh\nexit 2\n' >"$prefix/bin/corvanthel-register"
  chmod 0755 "$prefix/bin/corvanthel-register"
  echo "registered user" >"$prefix/share/corvanthel/install-manifest"
  status=0
  bash "$source/scripts/install.sh" --uninstall --prefix "$prefix" >"$tmp/out" 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "a failing corvanthel-register made install.sh exit $status: $(cat "$tmp/out")"
  echo "install.sh: a command that exits 2 is a problem (1)"
}

# One rule for the package version: the relay's version, as it stamps its
# replies (project(VERSION)), then "+N" in debian/changelog, Release N in the
# RPM and pkgrel=N in the Arch recipe, N counting the packages of that
# version (the first has no suffix). Each packaging change is a new
# version: a second package of 0.1.78 is never 0.1.78 again.
versions_test() {
  local build=$1 top previous upstream revision stamp
  top=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
  previous=$(dpkg-parsechangelog -l "$source/debian/changelog" -o 1 -c 1 -S Version)
  upstream=${top%%+*}
  revision=1
  [ "$upstream" = "$top" ] || revision=${top#*+}
  [[ "$top" =~ ^[0-9]+(\.[0-9]+)*(\+[1-9][0-9]*)?$ ]] || fail "debian/changelog: $top is not VERSION or VERSION+N"
  [ "$revision" != 1 ] || [ "$upstream" = "$top" ] || fail "debian/changelog: $top (the first package has no +1)"
  # The stamp: what the built programs say, which is what the relay puts in
  # every reply.
  stamp=$("$build/tools/register/corvanthel-register" --version | awk 'NR == 1 {print $2}')
  [ "$stamp" = "$upstream" ] || fail "debian/changelog is at $top, the programs' version at $stamp"
  grep -q "^project(corvanthel_relay VERSION $upstream " "$source/CMakeLists.txt" || fail "project(VERSION) is not $upstream"
  dpkg --compare-versions "$top" gt "$previous" || fail "debian/changelog: $top is not newer than $previous"
  # Versions already published with other contents: 49ec1ce's CPack packages
  # were 0.1.78, so no package of different contents may be 0.1.78 again.
  local published
  for published in 0.1.78; do
    dpkg --compare-versions "$top" gt "$published" ||
      fail "debian/changelog: $top, but $published is published with other contents"
  done
  local recipe=$here/rpm/corvanthel-relay.spec pkgbuild=$here/arch/PKGBUILD
  [ "$(sed -n 's/^Version: *//p' "$recipe")" = "$upstream" ] || fail "the RPM recipe's Version: $(grep '^Version:' "$recipe")"
  [ "$(sed -n 's/^Release: *\([^%]*\).*/\1/p' "$recipe")" = "$revision" ] || fail "the RPM recipe's Release: $(grep '^Release:' "$recipe")"
  sed -n '/^%changelog/,$p' "$recipe" | sed -n 2p | holds -E -- "- $upstream-$revision\$" ||
    fail "the RPM recipe's newest %changelog entry is not $upstream-$revision"
  [ "$(sed -n 's/^pkgver=//p' "$pkgbuild")" = "$upstream" ] || fail "the PKGBUILD's pkgver: $(grep '^pkgver=' "$pkgbuild")"
  [ "$(sed -n 's/^pkgrel=//p' "$pkgbuild")" = "$revision" ] || fail "the PKGBUILD's pkgrel: $(grep '^pkgrel=' "$pkgbuild")"
  echo "package version $top: the relay's $upstream, package $revision in debian/changelog, the RPM and the PKGBUILD"
}

# install.sh --system beside a package of the relay that registered itself
# system-wide: one owner a manifest. As root in a private mount namespace
# with overlays of /usr, /etc and /var (dpkg's database), a tmpfs on /opt.
install_sh_package_test() {
  if ! can_unshare; then
    echo "skipped: installs a package, which takes root and a mount namespace"
    exit 77
  fi
  local build=$tmp/build
  step "a build for the package and install.sh"
  { cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
    cmake --build "$build" -j "$(nproc)" --target corvanthel-relay corvanthel-register; } >"$tmp/build.log" 2>&1 ||
    { tail -n 30 "$tmp/build.log" >&2; fail "the build failed"; }
  export tmp build source chrome_id firefox_id dpkg_books
  export -f fail step holds snapshot same_tree overlay_system changed_system plant_machine_relay
  unshare --mount --propagation private bash -euo pipefail -c '
    plant_machine_relay
    overlay_system etc usr var
    [ ! -e /usr/local/bin/corvanthel-relay ] || fail "the machine'"'"'s /usr/local is seen"
    mount -t tmpfs -o mode=0755 tmpfs /opt
    { changed_system; snapshot /opt; } | grep -Ev "$dpkg_books" >"$tmp/before"
    ids=(--extension-id "$chrome_id" --firefox-id "$firefox_id" --browser chromium --browser firefox)
    chromium=/etc/chromium/native-messaging-hosts/org.corvanthel.relay.json
    firefox=/usr/lib/mozilla/native-messaging-hosts/org.corvanthel.relay.json

    step "a package of the relay, registered as its postinst does"
    mkdir -p "$tmp/pkg/DEBIAN" "$tmp/pkg/usr/bin"
    cp "$build/corvanthel-relay" "$build/tools/register/corvanthel-register" "$tmp/pkg/usr/bin/"
    printf "Package: corvanthel-relay\nVersion: 0.0.1\nArchitecture: %s\nMaintainer: t <t@example.org>\nDescription: relay\n" \
      "$(dpkg --print-architecture)" >"$tmp/pkg/DEBIAN/control"
    dpkg-deb -b --root-owner-group "$tmp/pkg" "$tmp/pkg.deb" >/dev/null
    dpkg -i "$tmp/pkg.deb" >/dev/null
    /usr/bin/corvanthel-register register --system "${ids[@]}" >/dev/null
    cp "$chromium" "$tmp/chromium.json"
    cp "$firefox" "$tmp/firefox.json"

    step "install.sh --system over the package'"'"'s registration"
    status=0
    bash "$source/scripts/install.sh" --system --build "$build" "${ids[@]}" >"$tmp/out" 2>"$tmp/err" || status=$?
    cat "$tmp/err"
    [ "$status" -eq 1 ] || fail "replaced the package'"'"'s registration (status $status): $(cat "$tmp/out" "$tmp/err")"
    [ "$(wc -l <"$tmp/err")" -eq 1 ] || fail "not one line: $(cat "$tmp/err")"
    holds -F "is package corvanthel-relay" <"$tmp/err" || fail "the package not named"
    holds -F "(--force replaces it)" <"$tmp/err" || fail "--force not named"
    cmp -s "$chromium" "$tmp/chromium.json" && cmp -s "$firefox" "$tmp/firefox.json" ||
      fail "the package'"'"'s manifests changed"
    [ ! -e /usr/local/bin/corvanthel-relay ] || fail "installed before refusing"

    step "install.sh --system --force, then the package registers Firefox again"
    bash "$source/scripts/install.sh" --system --force --build "$build" "${ids[@]}" >"$tmp/out" 2>&1 ||
      fail "--force: $(cat "$tmp/out")"
    for f in "$chromium" "$firefox"; do
      grep -qF "\"path\": \"/usr/local/bin/corvanthel-relay\"" "$f" || fail "--force: $f: $(cat "$f")"
    done
    /usr/bin/corvanthel-register register --system --browser firefox --firefox-id "$firefox_id" >/dev/null
    cp "$firefox" "$tmp/firefox.json"

    step "install.sh --uninstall --system: only what it wrote"
    bash "$source/scripts/install.sh" --uninstall --system >"$tmp/out" 2>&1 ||
      fail "--uninstall --system: $(cat "$tmp/out")"
    cat "$tmp/out"
    [ ! -e "$chromium" ] || fail "its own Chromium manifest stayed"
    cmp -s "$firefox" "$tmp/firefox.json" || fail "the package'"'"'s Firefox manifest was changed or removed"
    holds -F "left alone: $firefox (it starts /usr/bin/corvanthel-relay, of package corvanthel-relay" <"$tmp/out" ||
      fail "the package'"'"'s manifest left alone without a word"

    step "install.sh --with-standin over the stand-in of a package"
    mkdir -p "$tmp/standin/DEBIAN" "$tmp/standin/opt/corvanthel/bin"
    printf "#!/bin/sh\necho \"corvanthel (stand-in) 0.0.1\"\n" >"$tmp/standin/opt/corvanthel/bin/corvanthel"
    chmod 0755 "$tmp/standin/opt/corvanthel/bin/corvanthel"
    sed "s/^Package: .*/Package: corvanthel-standin/" "$tmp/pkg/DEBIAN/control" >"$tmp/standin/DEBIAN/control"
    dpkg-deb -b --root-owner-group "$tmp/standin" "$tmp/standin.deb" >/dev/null
    dpkg -i "$tmp/standin.deb" >/dev/null
    status=0
    bash "$source/scripts/install.sh" --with-standin --prefix "$tmp/standin-prefix" --build "$build" \
      >"$tmp/out" 2>"$tmp/err" || status=$?
    cat "$tmp/err"
    [ "$status" -eq 1 ] || fail "replaced the package'"'"'s stand-in (status $status): $(cat "$tmp/out" "$tmp/err")"
    holds -F "/opt/corvanthel/bin/corvanthel is package corvanthel-standin" <"$tmp/err" || fail "the package not named"
    cmp -s /opt/corvanthel/bin/corvanthel "$tmp/standin/opt/corvanthel/bin/corvanthel" ||
      fail "the package'"'"'s stand-in was changed"
    [ ! -e "$tmp/standin-prefix" ] || fail "installed before refusing"

    /usr/bin/corvanthel-register unregister --system >/dev/null
    # The purge cannot remove /opt, a mount point here, and says so.
    dpkg --purge corvanthel-relay corvanthel-standin >/dev/null 2>"$tmp/purge" ||
      fail "dpkg --purge: $(cat "$tmp/purge")"
    { changed_system; snapshot /opt; } | grep -Ev "$dpkg_books" >"$tmp/after"
    same_tree "after the package and install.sh are gone" "$tmp/before" "$tmp/after"
  '
}

# --uninstall with planted records, run as a user (nobody) whose PATH has a
# sudo that only notes that it was asked. Root's work is never done for what
# a user could have written, and nothing outside the prefix is removed.
uninstall_records_test() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: plants records of another user and of root, which takes root"
    exit 77
  fi
  local user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  "${user[@]}" test -r "$source/scripts/install.sh" ||
    { echo "skipped: the source tree cannot be read by nobody"; exit 77; }
  user_path
  mkdir "$tmp/sudo-path"
  cp -P "$tmp"/path/* "$tmp/sudo-path/"
  printf '#!/bin/sh\necho "sudo $*" >>%s/sudo.log\nexit 1\n' "$tmp" >"$tmp/sudo-path/sudo"
  chmod 0755 "$tmp/sudo-path/sudo"
  touch "$tmp/sudo.log" "$tmp/register.log"
  chmod 0666 "$tmp/sudo.log" "$tmp/register.log"
  local owner
  for owner in nobody root; do
    step "--uninstall as a user, with a record of $owner's planted in the user's prefix"
    local home=$tmp/$owner-home
    local prefix=$home/.local outside=$tmp/$owner-outside
    mkdir -p "$prefix/bin" "$prefix/share/corvanthel" "$prefix/share/man/man8" "$outside" "${prefix}x"
    echo beside >"${prefix}x/kept"
    echo relay >"$prefix/bin/corvanthel-relay"
    printf '#!/bin/sh\necho "$*" >>%s/register.log\n' "$tmp" >"$prefix/bin/corvanthel-register"
    chmod 0755 "$prefix/bin/corvanthel-register"
    echo outside >"$outside/kept"
    echo escaped >"$home/escaped"
    ln -s "$outside" "$prefix/through-link"
    echo page >"$prefix/share/man/man8/corvanthel.8.gz"
    # Each line that asks for something this user's uninstall must not do.
    local planted=(
      "file $outside/kept"                       # outside the prefix
      "file ${prefix}x/kept"                     # beside it, its name a prefix of this one
      "file $prefix/../escaped"                  # out of it through ..
      "file $prefix/through-link/kept"           # out of it through a link
      "file /opt/corvanthel/bin/corvanthel"      # root's, outside the prefix
      "file $prefix/share/man/man8/corvanthel.8.gz"  # root's, under the prefix
      "registered system"                        # root's
    )
    {
      echo "file $prefix/bin/corvanthel-relay"
      echo "file $prefix/bin/corvanthel-register"
      printf '%s\n' "${planted[@]}"
      echo "registered user"
      echo "dir $prefix/bin"
    } >"$prefix/share/corvanthel/install-manifest"
    chown -R 65534:65534 "$home" "$outside"
    chown -R 0:0 "$prefix/share/man/man8"
    [ "$owner" = nobody ] || chown 0:0 "$prefix/share/corvanthel/install-manifest"
    : >"$tmp/sudo.log"
    : >"$tmp/register.log"
    local status=0
    "${user[@]}" env -i HOME="$home" USER=tester PATH="$tmp/sudo-path" LANG=C.UTF-8 \
      bash "$source/scripts/install.sh" --uninstall >"$tmp/out" 2>"$tmp/err" || status=$?
    cat "$tmp/out" "$tmp/err"
    [ ! -s "$tmp/sudo.log" ] || fail "sudo was asked: $(cat "$tmp/sudo.log")"
    [ "$(cat "$tmp/register.log")" = unregister ] ||
      fail "corvanthel-register was run as: $(cat "$tmp/register.log")"
    [ "$status" -eq 1 ] || fail "status $status with lines left alone"
    holds "left alone: the system-wide registration" <"$tmp/err" || fail "the system-wide entry not said"
    for f in "$outside/kept" "${prefix}x/kept" "$home/escaped" "$prefix/share/man/man8/corvanthel.8.gz"; do
      [ -e "$f" ] || fail "removed $f"
    done
    local line
    for line in "${planted[@]}"; do
      [ "${line#file }" = "$line" ] || holds -F "left alone: ${line#file } (" <"$tmp/err" ||
        fail "$line: left alone without a word"
    done
    [ ! -e "$prefix/bin/corvanthel-relay" ] || fail "the relay, the user's own, stayed"
    echo "$owner's record: nothing outside the prefix, nothing as root"
  done

  step "--uninstall as root, with a record of root's in a user's prefix"
  local home=$tmp/root-run-home
  local prefix=$home/.local
  mkdir -p "$prefix/bin" "$prefix/share/corvanthel"
  printf '#!/bin/sh\necho "$*" >>%s/register.log\n' "$tmp" >"$prefix/bin/corvanthel-register"
  chmod 0755 "$prefix/bin/corvanthel-register"
  echo "registered user" >"$prefix/share/corvanthel/install-manifest"
  chown -R 65534:65534 "$home"
  chown 0:0 "$prefix/share/corvanthel/install-manifest"
  : >"$tmp/register.log"
  status=0
  HOME=$home bash "$source/scripts/install.sh" --uninstall --prefix "$prefix" >"$tmp/out" 2>"$tmp/err" || status=$?
  cat "$tmp/out" "$tmp/err"
  [ ! -s "$tmp/register.log" ] || fail "root ran the user's corvanthel-register: $(cat "$tmp/register.log")"
  [ "$status" -eq 1 ] || fail "status $status with the registration left alone"
  holds -F "left alone: the registration for root" <"$tmp/err" || fail "the registration left without a word"
  echo "root's uninstall: no program a user could have replaced is run as root"
}

# $tmp/path: a PATH of links to the system's commands, sudo left out.
user_path() {
  [ ! -d "$tmp/path" ] || return 0
  mkdir "$tmp/path"
  ln -sf -t "$tmp/path" /usr/bin/* /usr/sbin/* 2>/dev/null || true
  rm -f "$tmp/path/sudo"
}

# Runs install.sh as the test user with a scratch HOME and a plain PATH
# without sudo: the user has neither root nor a way to it.
as_user() {
  local home=$1
  shift
  "${user_cmd[@]}" env -i HOME="$home" USER=tester PATH="$tmp/path" LANG=C.UTF-8 \
    bash "$source/scripts/install.sh" "$@"
}

install_sh_test() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: runs install.sh as another user in a scratch HOME, which takes root"
    exit 77
  fi
  user_cmd=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  "${user_cmd[@]}" test -r "$source/scripts/install.sh" ||
    { echo "skipped: the source tree cannot be read by nobody"; exit 77; }
  user_path
  local home=$tmp/home build=$tmp/build
  # Chromium and Firefox have been used here: their folders make them the
  # browsers found.
  mkdir -p "$home/.config/chromium" "$home/.mozilla" "$build"
  chown -R 65534:65534 "$home" "$build"
  snapshot "$home" >"$tmp/home-before"

  step "install.sh --system without root or sudo"
  if as_user "$home" --system --build "$build" --extension-id "$chrome_id" >"$tmp/out" 2>&1; then
    fail "--system as a user succeeded: $(cat "$tmp/out")"
  fi
  grep -q "needs root" "$tmp/out" || fail "no reason given: $(cat "$tmp/out")"
  [ -z "$(ls -A "$build")" ] || fail "--system as a user built before refusing"
  snapshot "$home" >"$tmp/home-now"
  same_tree "refused --system" "$tmp/home-before" "$tmp/home-now"

  step "install.sh --system --prefix in a home, as root"
  if HOME=$home bash "$source/scripts/install.sh" --system --prefix "$home/.local" --build "$build" \
       --extension-id "$chrome_id" >"$tmp/out" 2>&1; then
    fail "--system with a home prefix succeeded: $(cat "$tmp/out")"
  fi
  grep -q "needs a system prefix, not $home/.local in a home folder" "$tmp/out" || fail "no reason given: $(cat "$tmp/out")"
  snapshot "$home" >"$tmp/home-now"
  same_tree "refused home prefix" "$tmp/home-before" "$tmp/home-now"

  step "install.sh for a user over a corvanthel-client of the user's own"
  mkdir -p "$home/.local/bin"
  printf '#!/bin/sh\necho mine\n' >"$home/.local/bin/corvanthel-client"
  chown -R 65534:65534 "$home/.local"
  cp "$home/.local/bin/corvanthel-client" "$tmp/own-client"
  local status=0
  as_user "$home" --build "$build" --extension-id "$chrome_id" >"$tmp/out" 2>"$tmp/err" || status=$?
  [ "$status" -eq 1 ] || fail "replaced the user's own file (status $status): $(cat "$tmp/out" "$tmp/err")"
  holds -Fx "install.sh: $home/.local/bin/corvanthel-client is there and this script did not install it; left alone (install in another --prefix)" \
    <"$tmp/err" || fail "the refusal: $(cat "$tmp/err")"
  cmp -s "$home/.local/bin/corvanthel-client" "$tmp/own-client" || fail "the user's corvanthel-client was changed"
  [ "$(ls -A "$home/.local/bin")" = corvanthel-client ] || fail "installed before refusing: $(ls -A "$home/.local/bin")"
  rm -r "$home/.local"

  step "install.sh for a user (no Firefox id, no daemon, ~/.local/bin not on PATH)"
  as_user "$home" --build "$build" --extension-id "$chrome_id" \
    >"$tmp/out" 2>&1 || fail "install.sh: $(cat "$tmp/out")"
  cat "$tmp/out"
  grep -n '[[:blank:]]$' "$tmp/out" && fail "output lines with trailing blanks"
  grep -qx "firefox: not asked for (no --firefox-id given)" "$tmp/out" || fail "firefox not reported as not asked for"
  grep -q "^next: " "$tmp/out" || fail "no next step without a daemon"
  grep -q "^note: $home/.local/bin is not on PATH" "$tmp/out" || fail "no PATH hint"
  local bin=$home/.local/bin
  for f in corvanthel-relay corvanthel-register corvanthel-client; do
    [ -x "$bin/$f" ] || fail "$f not installed"
    file "$bin/$f" | holds ', stripped' || fail "$f not stripped: $(file "$bin/$f")"
  done
  grep -qF "\"path\": \"$bin/corvanthel-relay\"" \
    "$home/.config/chromium/NativeMessagingHosts/org.corvanthel.relay.json" || fail "not registered"
  local record=$home/.local/share/corvanthel/install-manifest
  [ "$(stat -c '%U %a' "$record")" = "nobody 644" ] || fail "record: $(stat -c '%U %a' "$record")"
  grep -qx "file $bin/corvanthel-relay" "$record" || fail "record lacks the relay: $(cat "$record")"

  step "install.sh again, then --uninstall"
  as_user "$home" --build "$build" --extension-id "$chrome_id" >/dev/null 2>&1 ||
    fail "second install.sh"
  as_user "$home" --uninstall >"$tmp/out" 2>&1 || fail "--uninstall: $(cat "$tmp/out")"
  cat "$tmp/out"
  snapshot "$home" >"$tmp/home-after"
  same_tree "after uninstall" "$tmp/home-before" "$tmp/home-after"

  if ! can_unshare; then
    echo "skipped: --with-standin needs a private /opt (root and a mount namespace)"
    exit 77
  fi
  step "install.sh --with-standin over a daemon that is not the stand-in, in a private /opt"
  export tmp build source chrome_id firefox_id
  export -f fail step holds snapshot same_tree overlay_system changed_system plant_machine_relay
  unshare --mount --propagation private bash -euo pipefail -c '
    mount -t tmpfs -o mode=0755 tmpfs /opt
    mkdir -p /opt/corvanthel/bin
    printf "#!/bin/sh\necho the real daemon\n" >/opt/corvanthel/bin/corvanthel
    chmod 0755 /opt/corvanthel/bin/corvanthel
    cp /opt/corvanthel/bin/corvanthel "$tmp/foreign"
    prefix=$tmp/root-prefix
    run_install() { HOME=$tmp/root-home bash "$source/scripts/install.sh" --prefix "$prefix" --build "$build" \
                  --with-standin "$@" >"$tmp/out" 2>&1; }
    if run_install; then fail "--with-standin replaced a foreign daemon: $(cat "$tmp/out")"; fi
    grep -q "is not the stand-in" "$tmp/out" || fail "no reason given: $(cat "$tmp/out")"
    cmp -s "$tmp/foreign" /opt/corvanthel/bin/corvanthel || fail "the foreign daemon was changed"
    [ ! -e "$prefix" ] || fail "installed before refusing"

    run_install --force || fail "--with-standin --force: $(cat "$tmp/out")"
    # The stand-in is root'"'"'s work: its list is root'"'"'s, beside it, not the prefix'"'"'s.
    standin_record=/opt/corvanthel/standin-install-manifest
    [ "$(stat -c "%U %a" "$standin_record")" = "root 644" ] || fail "no stand-in record of root'"'"'s"
    grep -qx "prefix $prefix" "$standin_record" || fail "stand-in record: $(cat "$standin_record")"
    grep -qx "file /opt/corvanthel/bin/corvanthel" "$standin_record" || fail "stand-in record: $(cat "$standin_record")"
    if grep -q " /opt" "$prefix/share/corvanthel/install-manifest"; then fail "/opt in the prefix'"'"'s record"; fi
    cmp -s "$tmp/foreign" /opt/corvanthel/bin/corvanthel && fail "--force left the foreign daemon"
    /opt/corvanthel/bin/corvanthel --version | holds "(stand-in)" || fail "not the stand-in at /opt"
    # With the stand-in there, a daemon can be started: no next step is due.
    run_install --browser chromium --extension-id "$chrome_id" ||
      fail "--with-standin over its own stand-in: $(cat "$tmp/out")"
    holds "^chromium: ok: " <"$tmp/out" || fail "not registered: $(cat "$tmp/out")"
    if holds "^next: " <"$tmp/out"; then fail "a next step with the stand-in installed: $(cat "$tmp/out")"; fi

    in_prefix=$(find "$prefix" -type f ! -name install-manifest | wc -l)
    HOME=$tmp/root-home bash "$source/scripts/install.sh" --uninstall --prefix "$prefix" >"$tmp/out" 2>&1 ||
      fail "--uninstall: $(cat "$tmp/out")"
    cat "$tmp/out"
    # Each file counted where it was: the prefix'"'"'s, and the stand-in apart.
    holds -x "removed $in_prefix files installed in $prefix, and the folders the install made" <"$tmp/out" ||
      fail "not $in_prefix files counted in $prefix: $(cat "$tmp/out")"
    holds -x "removed the stand-in daemon at /opt/corvanthel/bin/corvanthel" <"$tmp/out" || fail "the stand-in not said"
    [ ! -e /opt/corvanthel/bin/corvanthel ] || fail "the stand-in stayed"
    [ ! -e "$standin_record" ] || fail "the stand-in record stayed"
    [ -d /opt/corvanthel/bin ] || fail "a folder the install did not make was removed"
    [ ! -e "$prefix" ] || fail "left in the prefix: $(find "$prefix")"
    echo "--with-standin: refused, forced, taken away again"

    step "install.sh --system as root, then --uninstall --system, over overlays of /usr and /etc"
    rm -rf /opt/corvanthel
    plant_machine_relay
    overlay_system etc usr
    [ ! -e /usr/local/bin/corvanthel-relay ] || fail "the machine'"'"'s /usr/local is seen"
    { changed_system; snapshot /opt; } >"$tmp/system-before"

    step "install.sh --system over a corvanthel-client it did not install"
    printf "#!/bin/sh\necho not the install'"'"'s\n" >/usr/local/bin/corvanthel-client
    chmod 0755 /usr/local/bin/corvanthel-client
    cp /usr/local/bin/corvanthel-client "$tmp/planted-client"
    status=0
    HOME=$tmp/root-home bash "$source/scripts/install.sh" --system --build "$build" \
      --extension-id '"$chrome_id"' --browser chromium >"$tmp/out" 2>"$tmp/err" || status=$?
    [ "$status" -eq 1 ] || fail "replaced a file it did not install (status $status): $(cat "$tmp/out" "$tmp/err")"
    holds -Fx "install.sh: /usr/local/bin/corvanthel-client is there and this script did not install it; left alone (--force replaces it)" \
      <"$tmp/err" || fail "the refusal: $(cat "$tmp/err")"
    cmp -s /usr/local/bin/corvanthel-client "$tmp/planted-client" || fail "the planted corvanthel-client was changed"
    [ ! -e /usr/local/bin/corvanthel-relay ] || fail "installed before refusing"
    rm /usr/local/bin/corvanthel-client
    HOME=$tmp/root-home bash "$source/scripts/install.sh" --system --build "$build" \
      --extension-id '"$chrome_id"' --firefox-id '"$firefox_id"' --browser chromium --browser firefox \
      >"$tmp/out" 2>&1 || fail "install.sh --system: $(cat "$tmp/out")"
    # Firefox has two system folders here; the check names each browser once.
    holds -x "== corvanthel-register check --system --browser chromium --browser firefox" <"$tmp/out" ||
      fail "the check command: $(grep "^== " "$tmp/out")"
    for f in /etc/chromium/native-messaging-hosts/org.corvanthel.relay.json \
             /usr/lib/mozilla/native-messaging-hosts/org.corvanthel.relay.json; do
      grep -qF "\"path\": \"/usr/local/bin/corvanthel-relay\"" "$f" || fail "$f: $(cat "$f" 2>&1)"
    done
    HOME=$tmp/root-home bash "$source/scripts/install.sh" --uninstall --system >"$tmp/out" 2>&1 ||
      fail "--uninstall --system: $(cat "$tmp/out")"
    { changed_system; snapshot /opt; } >"$tmp/system-after"
    same_tree "after --uninstall --system" "$tmp/system-before" "$tmp/system-after"
  '
}

case "$mode" in
  deb) deb_test "$@" ;;
  build) build_packages "$@" ;;
  reproducible) reproducible_test "$@" ;;
  recipes) recipes_test "$@" ;;
  commands) commands_test "$@" ;;
  install-sh) install_sh_test ;;
  conventions) conventions_test "$@" ;;
  versions) versions_test "$@" ;;
  uninstall-records) uninstall_records_test ;;
  install-sh-package) install_sh_package_test ;;
esac
