#!/usr/bin/env bash
# reproducible.sh PACKAGES
#   a second build of the source package, on this machine (build-deb.sh, in
#   another folder, time, umask, time zone, locale and job count): the same
#   bytes as those in PACKAGES (built in a build daemon's root), or
#   diffoscope says where they part.
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (where what it
# needs is missing).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.bash
. "$(dirname "$0")/lib.bash"
arguments 1 "takes PACKAGES" "$@"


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
  # (the binary packages' record: the shared source package has its own)
  local arch
  arch=$(dpkg --print-architecture)
  when_a=$(date -d "$(sed -n 's/^Build-Date: //p' "$tmp"/a/out/*_"$arch".buildinfo)" +%s)
  when_b=$(date -d "$(sed -n 's/^Build-Date: //p' "$tmp"/b/out/*_"$arch".buildinfo)" +%s)
  [ $((when_b - when_a)) -gt 172800 ] || fail "the second build ran only $((when_b - when_a)) s later"
  local name path count=0 differ=0
  local -a names=()
  for path in "$tmp"/a/out/*; do
    case "$path" in *.buildinfo|*.changes) ;; *) names+=("$(basename "$path")") ;; esac
  done
  for name in "${names[@]}"; do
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
  (cd "$tmp/a/out" && sha256sum "${names[@]}")
  echo "reproducible: $count files, the same bytes from both builds"
}

reproducible_test "$@"
