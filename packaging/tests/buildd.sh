#!/usr/bin/env bash
# buildd.sh PACKAGES
#   the binary packages of the source package in PACKAGES
#   (corvanthel-relay_VERSION.dsc and its tarball) built into PACKAGES as a
#   Debian build daemon builds them, tests on: in a root that holds only the
#   files of Build-Depends (debian/control, <!nocheck> ones too),
#   build-essential, the Essential packages and everything they depend on,
#   as installed here; no browser, no flatpak, a /etc of those packages'
#   files and a passwd with nobody.
#   As nobody, env -i with only PATH and DEB_BUILD_OPTIONS=parallel=N, with
#   no network: dpkg-source -x, then dpkg-buildpackage -us -uc -b.
#   Every test the build skipped is listed with its reason; a skip without
#   one fails, as does the build, any test in it, or a package missing. The
#   packages every package test takes are these (tests/build.sh runs this).
#   Takes root (the namespaces, the root's mounts, the change to nobody).
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (where what it
# needs is missing).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.bash
. "$(dirname "$0")/lib.bash"
arguments 1 "takes PACKAGES" "$@"
# shellcheck source-path=SCRIPTDIR source=../../scripts/ctest-times.bash
. "$source/scripts/ctest-times.bash"
packages=$1
if [ "$(id -u)" -ne 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
  echo "skipped: the build root takes root and a mount namespace of its own"
  exit 77
fi
dsc=$(ls "$packages"/corvanthel-relay_*.dsc 2>/dev/null) ||
  fail "no source package in $packages (packaging/build-deb.sh --source-only makes it)"
[ "$(wc -l <<<"$dsc")" -eq 1 ] || fail "more than one source package in $packages: $dsc"

# What the root holds: a buildd's chroot is the Essential packages and
# build-essential, to which the build adds Build-Depends; each package
# brings its Pre-Depends and Depends, the first alternative installed here
# (or the first installed package that provides it), as apt would pick.
step "the packages of the build root"
perl -MDpkg::Control::Info -MDpkg::Deps -MDpkg::Arch=get_host_arch -e '
  my $src = Dpkg::Control::Info->new($ARGV[0])->get_source;
  for my $field (qw(Build-Depends Build-Depends-Arch Build-Depends-Indep)) {
    next unless $src->{$field};
    my $deps = deps_parse($src->{$field}, build_dep => 1, reduce_restrictions => 1,
                          build_profiles => [], host_arch => get_host_arch());
    print "$_\n" for $deps->get_deps;
  }' "$source/debian/control" >"$tmp/build-depends"
dpkg-query -W -f='${db:Status-Abbrev}\t${binary:Package}\t${Package}\t${Essential}\t${Provides}\t${Pre-Depends}\t${Depends}\n' |
  awk -F'\t' '$1 == "ii "' >"$tmp/installed"
{
  awk -F'\t' '$4 == "yes" { print $3 }' "$tmp/installed"
  echo build-essential
  cat "$tmp/build-depends"
} | awk -F'\t' '
  function bare(dep) {  # "name:any (>= 1) [arch]" -> name
    sub(/[ (\[<].*/, "", dep); sub(/:.*/, "", dep); return dep
  }
  function pick(group,   alts, n, i, name) {
    n = split(group, alts, /[ \t]*\|[ \t]*/)
    for (i = 1; i <= n; i++) {
      name = bare(alts[i])
      if (name in binary) return name
      if (name in provider) return provider[name]
    }
    return ""
  }
  function want(group, from,   name) {
    gsub(/^[ \t]+|[ \t]+$/, "", group)
    if (group == "") return
    name = pick(group)
    if (name == "") { missing[group " (for " from ")"] = 1; return }
    if (!(name in taken)) { taken[name] = 1; queue[++tail] = name }
  }
  FILENAME != "-" {
    binary[$3] = $2; depends[$3] = $6 ", " $7
    n = split($5, provides, /[ \t]*,[ \t]*/)
    for (i = 1; i <= n; i++) { v = bare(provides[i]); if (v != "" && !(v in provider)) provider[v] = $3 }
    next
  }
  { want($0, "the root") }
  END {
    for (head = 1; head <= tail; head++) {
      n = split(depends[queue[head]], groups, /,/)
      for (i = 1; i <= n; i++) want(groups[i], queue[head])
    }
    for (m in missing) { print "not installed here: " m > "/dev/stderr"; bad = 1 }
    for (head = 1; head <= tail; head++) print binary[queue[head]]
    exit bad
  }' "$tmp/installed" - >"$tmp/closure" || fail "the build root lacks packages (scripts/install-deps.sh installs them)"
LC_ALL=C sort -o "$tmp/closure" "$tmp/closure"
echo "$(wc -l <"$tmp/closure") of the $(wc -l <"$tmp/installed") packages installed here"
for absent in flatpak chromium firefox firefox-esr; do
  ! grep -qx "$absent\(:.*\)\?" "$tmp/closure" || fail "$absent is in the build root's closure"
done

# Their files. /bin, /lib and the like are links into /usr here: a file
# listed under one is taken at its place in /usr, and the link is made.
step "the build root: their files, linked"
lower=$tmp/lower
mkdir -m 0755 "$lower"
aliases=()
for top in /bin /sbin /lib /lib32 /lib64 /libx32; do
  if [ -L "$top" ]; then
    ln -s "$(readlink "$top")" "$lower$top"
    aliases+=("$top=/$(readlink "$top")")
  fi
done
# dpkg-query -L also says "diverted by"; only paths are taken, and only
# those on disk (a path excluded from unpacking is not there).
xargs -a "$tmp/closure" dpkg-query -L | grep '^/' | awk -v aliases="${aliases[*]}" '
  BEGIN { n = split(aliases, a, " "); for (i = 1; i <= n; i++) { split(a[i], p, "="); from[i] = p[1]; to[i] = p[2] } }
  { for (i = 1; i <= n; i++) {
      if ($0 == from[i]) next
      if (index($0, from[i] "/") == 1) { $0 = to[i] substr($0, length(from[i]) + 1); break }
    }
    print }' |
  LC_ALL=C sort -u >"$tmp/listed"
: >"$tmp/dirs"
: >"$tmp/files"
while IFS= read -r path; do
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    [ "$path" = / ] || printf '%s\n' "${path#/}" >>"$tmp/dirs"
  elif [ -e "$path" ] || [ -L "$path" ]; then
    printf '%s\n' "${path#/}" >>"$tmp/files"
  fi
done <"$tmp/listed"
# Folders keep their modes and owners; files are hard links where the
# machine's files share a file system with this root (an overlay above
# keeps anything the build writes off them), else copies.
tar -C / --no-recursion -cf - -T "$tmp/dirs" | tar -C "$lower" -xpf -
if [ "$(stat -c %d /usr)" = "$(stat -c %d "$lower")" ]; then
  (cd / && xargs -a "$tmp/files" -d '\n' cp -P --parents --link -t "$lower")
else
  (cd / && xargs -a "$tmp/files" -d '\n' cp -P --parents --preserve=all -t "$lower")
fi
echo "$(wc -l <"$tmp/files") files and links in $(wc -l <"$tmp/dirs") folders"

# What the packages' scripts made at install: the alternatives in use
# (cc, c++, awk...) where their target is in the root, the linker's cache.
mkdir -p "$lower/etc/alternatives" "$lower/var/lib/dpkg/alternatives"
for record in /var/lib/dpkg/alternatives/*; do
  [ -f "$record" ] || continue
  name=$(basename "$record")
  # The record: the mode, the master link, then slave name and link pairs,
  # ended by an empty line.
  awk 'NR > 2 && NF == 0 { exit } NR % 2 == 0 { print }' "$record" | while IFS= read -r link; do
    [ -n "$link" ] || continue
    case "$link" in /*) ;; *) continue ;; esac
    slave=$(readlink "$link" 2>/dev/null) || continue
    target=$(readlink "$slave" 2>/dev/null) || continue
    [ -e "$lower$target" ] || [ -L "$lower$target" ] || continue
    [ -d "$lower$(dirname "$link")" ] || continue
    ln -sfn "$target" "$lower$slave"
    ln -sfn "$slave" "$lower$link"
  done
  cp -p --remove-destination "$record" "$lower/var/lib/dpkg/alternatives/$name"
done
# base-files' postinst names the vendor: without it dpkg-buildflags has no
# flags (no optimization, no hardening) and says so only on its stderr.
for made in /etc/dpkg/origins/default /etc/mtab; do
  [ ! -L "$made" ] || ln -sfn "$(readlink "$made")" "$lower$made"
done
# A minimal /etc of the system's own: root, nobody, localhost. Each file is
# made anew, never written through: a name the packages listed would be a
# link to the machine's own file.
rm -f "$lower"/etc/{passwd,group,hosts,nsswitch.conf,hostname}
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' \
  >"$lower/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$lower/etc/group"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$lower/etc/hosts"
printf 'passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n' >"$lower/etc/nsswitch.conf"
printf 'buildd\n' >"$lower/etc/hostname"
chmod 0644 "$lower"/etc/{passwd,group,hosts,nsswitch.conf,hostname}
ldconfig -r "$lower"
# dpkg's books of just these packages: dpkg-checkbuilddeps reads them, and
# debian/rules asks dpkg -S whose the static libraries are.
mkdir -p "$lower/var/lib/dpkg/info" "$lower/var/lib/dpkg/updates" "$lower/var/lib/dpkg/triggers"
rm -f "$lower/var/lib/dpkg/status"
awk 'NR == FNR { keep[$1] = 1; next }
     /^Package: / { name = $2 }
     /^Architecture: / { arch = $2 }
     { record = record $0 "\n" }
     /^$/ { if (name in keep || (name ":" arch) in keep) printf "%s", record; record = ""; name = arch = "" }
     END { if (name in keep || (name ":" arch) in keep) printf "%s\n", record }' \
  "$tmp/closure" /var/lib/dpkg/status >"$lower/var/lib/dpkg/status"
while IFS= read -r package; do
  for info in /var/lib/dpkg/info/"$package".* /var/lib/dpkg/info/"${package%%:*}".*; do
    if [ -f "$info" ]; then cp -p --remove-destination "$info" "$lower/var/lib/dpkg/info/"; fi
  done
done <"$tmp/closure"
for book in arch diversions statoverride; do
  [ ! -f "/var/lib/dpkg/$book" ] || cp -p --remove-destination "/var/lib/dpkg/$book" "$lower/var/lib/dpkg/"
done
# Without it dpkg reads the books as named before multiarch (libc6.list).
[ ! -f /var/lib/dpkg/info/format ] || cp -p --remove-destination /var/lib/dpkg/info/format "$lower/var/lib/dpkg/info/"
mkdir -p "$lower"/{dev,proc,sys,tmp,build,root,var/tmp}
chmod 1777 "$lower/tmp" "$lower/var/tmp"
chmod 0700 "$lower/root"

# None of what the suite would look for outside: no browser, no flatpak.
for absent in usr/bin/flatpak usr/bin/chromium usr/lib/chromium usr/bin/firefox usr/lib/firefox \
              usr/lib/firefox-esr usr/bin/google-chrome etc/chromium opt/google usr/bin/git usr/bin/sudo; do
  [ ! -e "$lower/$absent" ] || fail "the build root has /$absent"
done

# The source package, for nobody to unpack.
mkdir -m 0755 "$tmp/build"
cp -t "$tmp/build" "$dsc"
awk '/^Files:/ { on = 1; next } /^[^ ]/ { on = 0 } on && NF == 3 { print $3 }' "$dsc" |
  while IFS= read -r part; do cp -t "$tmp/build" "$(dirname "$dsc")/$part"; done
chown -R 65534:65534 "$tmp/build"

# In namespaces of its own (mounts, network, processes, IPC, host name):
# the root is an overlay over the linked files, with its own /dev, /proc,
# /sys (read-only), /tmp and the build folder; the network is a loopback.
build_in_root() {  # tmp, jobs
  local tmp=$1 jobs=$2 node
  local root=$tmp/root
  mkdir "$tmp/upper-fs" "$root"
  mount -t tmpfs -o mode=0755 tmpfs "$tmp/upper-fs"
  mkdir "$tmp/upper-fs/upper" "$tmp/upper-fs/work"
  mount -t overlay overlay \
    -o "lowerdir=$tmp/lower,upperdir=$tmp/upper-fs/upper,workdir=$tmp/upper-fs/work" "$root"
  mount -t tmpfs -o mode=0755,nosuid tmpfs "$root/dev"
  for node in null zero full random urandom tty; do
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
  done
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"
  mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/tmp"
  mount --bind "$tmp/build" "$root/build"
  hostname buildd
  ip link set lo up 2>/dev/null || true
  exec chroot "$root" setpriv --reuid=65534 --regid=65534 --clear-groups \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      DEB_BUILD_OPTIONS="parallel=$jobs" \
    sh -ec 'cd /build && dpkg-source -x ./*.dsc source && cd source && dpkg-buildpackage -us -uc -b'
}

jobs=$(nproc)
step "dpkg-buildpackage -us -uc -b as nobody in the build root, parallel=$jobs, no network"
status=0
SECONDS=0
unshare --mount --net --pid --ipc --uts --fork --kill-child --propagation private \
  bash -c "set -euo pipefail; $(declare -f build_in_root); build_in_root \"\$@\"" "$script_name" "$tmp" "$jobs" \
  >"$tmp/build.log" 2>&1 || status=$?
echo "the build took $SECONDS s"
if [ "$status" -ne 0 ]; then
  # A failed test's own output says why; the log's end says the rest.
  for failed in "$tmp"/build/source/obj-*/Testing/Temporary/LastTestsFailed.log; do
    [ -f "$failed" ] || continue
    cut -d: -f2- "$failed" | head -n 20 | while IFS= read -r name; do
      awk -v name="$name" '$0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[^:]*: /, ""); on = ($0 == name) }
                           on' "$(dirname "$failed")/LastTest.log" | head -n 60 >&2
    done
  done
  tail -n 80 "$tmp/build.log" >&2
  fail "dpkg-buildpackage in the build root failed ($status); the end of its log is above"
fi
for package in corvanthel-relay corvanthel-standin; do
  compgen -G "$tmp/build/${package}_*.deb" >/dev/null || fail "the build made no $package: $(ls "$tmp/build")"
done
# The suite ran in the build: its summary, and each skipped test with the
# reason it gave (GoogleTest's message after "Skipped", a script's
# "skipped: ..." line).
ctest_log=$(ls "$tmp"/build/source/obj-*/Testing/Temporary/LastTest.log 2>/dev/null) ||
  fail "the build ran no tests (no LastTest.log): were they left out?"
summary=$(grep -E '^[0-9]+% tests passed, 0 tests failed out of [1-9][0-9]*$' "$tmp/build.log") ||
  fail "no tests passed in the build: $(grep -E 'tests passed|No tests were found' "$tmp/build.log")"
echo "$summary"
grep -E '^Total Test time' "$tmp/build.log" || true
# Where a slow machine's time went.
echo "its ten slowest tests:"
slowest_tests "$tmp/build.log" | sed 's/^/  /'
sed -n '/^The following tests did not run:/,/^$/p' "$tmp/build.log" |
  sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' >"$tmp/skipped"
awk 'NR == FNR { skipped[$0] = 1; next }
     /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[^:]*: /, "", name); reason = ""; on = 0; inside = 0; next }
     /^Output:$/ { inside = 1; next }
     /^<end of output>$/ {
       if (name in skipped) {
         if (reason == "") { print name ": skipped without a reason"; bad = 1 }
         else print name ": " reason
         delete skipped[name]
       }
       inside = 0; next
     }
     !inside { next }
     /^\[  SKIPPED \]/ { on = 0; next }
     on { reason = reason (reason == "" ? "" : " ") $0; next }
     /: Skipped$/ { on = 1; next }
     /^(# )?skipped: / { sub(/^(# )?skipped: /, ""); reason = reason (reason == "" ? "" : " ") $0 }
     END { for (n in skipped) { print n ": skipped, and not in the log"; bad = 1 } exit bad }' \
  "$tmp/skipped" "$ctest_log" >"$tmp/reasons" || { cat "$tmp/reasons"; fail "a test skipped without its reason"; }
echo "skipped: $(wc -l <"$tmp/skipped") test(s), each with its reason:"
# A case of a table is named by its test's name: its parameter is left out.
LC_ALL=C sort "$tmp/reasons" | sed 's/  # GetParam() = [^:]*:/:/; s/^/  /'
# What the build made, beside its source package, once all of it held.
cp -t "$packages" "$tmp"/build/*.deb "$tmp"/build/*.buildinfo "$tmp"/build/*.changes
for deb in "$tmp"/build/*.deb; do echo "built: $(basename "$deb")"; done
echo "the build passed in the build root, tests on"
