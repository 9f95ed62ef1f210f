#!/usr/bin/env bash
# install-tree.sh TREE
#   the build folder the install.sh tests share, made afresh at TREE and built
#   as scripts/install.sh builds it (Release, no tests, its programs and the
#   stand-in's, the default prefix /usr/local), owned by nobody (65534), as
#   whom those tests run install.sh; and no compiler warning in that build.
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (where what it
# needs is missing).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.bash
. "$(dirname "$0")/lib.bash"
arguments 1 "takes TREE" "$@"
# shellcheck source-path=SCRIPTDIR source=../../scripts/install-build.bash
. "$source/scripts/install-build.bash"

install_tree_test() {
  local tree=$1
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the tree is handed to nobody, which takes root"
    exit 77
  fi
  # What an earlier run left (another prefix, root's files) is not this build.
  rm -rf -- "$tree"
  mkdir -p "$tree"
  step "install.sh's build in $tree"
  # install.sh's own build and log, with the prefix it takes as root; the
  # tests' install.sh runs then build only what their prefixes change.
  local log=$tree/install-build.log
  install_build "$source" "$tree" /usr/local 1 || fail "the build failed; the whole log is in $log"
  chown -R 65534:65534 "$tree"
  no_warnings "$log"
  echo "built in $tree, for nobody"
}

install_tree_test "$@"
