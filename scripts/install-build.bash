# shellcheck shell=bash
# install.sh's build, by which the install.sh tests' shared tree is built too
# (packaging/tests/install-tree.sh, install-sh-package.sh).

# install_build SOURCE BUILD PREFIX STANDIN: configures BUILD for PREFIX and
# builds what install.sh installs (the stand-in too where STANDIN is 1), the
# compiler's output in BUILD/install-build.log. On a failure it prints the
# log's end and returns 1.
install_build() {
  local source=$1 build=$2 prefix=$3 standin=$4
  local targets=(corvanthel-relay corvanthel-register corvanthel-client packaging_documents)
  [ "$standin" -eq 0 ] || targets+=(corvanthel)
  mkdir -p "$build"
  local log=$build/install-build.log
  if ! { cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
           -DCMAKE_INSTALL_PREFIX="$prefix" &&
         cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"; } >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    return 1
  fi
}
