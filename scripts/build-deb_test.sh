#!/usr/bin/env bash
# packaging/build-deb.sh as root: in a tree another user owns it refuses in
# one line before it builds anything; when dpkg-buildpackage fails, the whole
# log is kept beside the results and its place said. dpkg-buildpackage is a
# stand-in on PATH that notes it ran: nothing here builds a package.
#
#   bash scripts/build-deb_test.sh SOURCE
set -euo pipefail
source=$1
fail() { echo "build-deb_test: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root to own a tree as another user"; exit 77; }

tmp=$(mktemp -d /tmp/build-deb-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
chmod 0755 "$tmp"
tree=$tmp/tree
mkdir -p "$tree/packaging" "$tmp/bin"
cp -- "$source/packaging/build-deb.sh" "$source/packaging/source-tree.bash" "$tree/packaging/"
# The tools it looks for; dpkg-buildpackage writes a long log and fails.
for tool in dh dpkg-checkbuilddeps; do
  printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/$tool"
done
cat >"$tmp/bin/dpkg-buildpackage" <<EOF
#!/bin/sh
touch "$tmp/built"
for n in \$(seq 1 500); do echo "log line \$n"; done
exit 1
EOF
chmod 0755 "$tmp/bin/"*
path=$tmp/bin:$PATH

# Another user's tree: refused, one line, before anything is made.
chown -R 65534:65534 "$tree"
status=0
PATH=$path bash "$tree/packaging/build-deb.sh" --out "$tmp/out" >"$tmp/stdout" 2>"$tmp/stderr" || status=$?
[ "$status" -eq 1 ] || fail "another user's tree: status $status, not 1: $(cat "$tmp/stderr")"
[ "$(wc -l <"$tmp/stderr")" -eq 1 ] || fail "not one line on stderr: $(cat "$tmp/stderr")"
grep -q "^build-deb.sh: refused: .*belongs to uid 65534" "$tmp/stderr" ||
  fail "no reason given: $(cat "$tmp/stderr")"
[ ! -s "$tmp/stdout" ] || fail "said on stdout: $(cat "$tmp/stdout")"
[ ! -e "$tmp/built" ] || fail "dpkg-buildpackage ran before the refusal"
[ ! -e "$tmp/out" ] || fail "--out made before the refusal"

# Root's own tree: the build runs, fails, and its whole log stays.
chown -R 0:0 "$tree"
status=0
PATH=$path bash "$tree/packaging/build-deb.sh" --out "$tmp/out" >"$tmp/stdout" 2>"$tmp/stderr" || status=$?
[ "$status" -eq 1 ] || fail "failed build: status $status, not 1: $(cat "$tmp/stderr")"
[ -e "$tmp/built" ] || fail "dpkg-buildpackage never ran: $(cat "$tmp/stderr")"
log=$tmp/out/build-deb.log
[ -f "$log" ] || fail "no log kept in $tmp/out: $(ls -A "$tmp/out")"
[ "$(seq 1 500 | sed 's/^/log line /')" = "$(cat "$log")" ] || fail "the log kept is not whole"
tail -n 1 "$tmp/stderr" | grep -qF "the whole log is in $log" || fail "where the log is, not said: $(tail -n 1 "$tmp/stderr")"
echo "ok"
