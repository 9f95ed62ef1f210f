# shellcheck shell=bash
# The private /etc, /usr, ... of the tests that install system-wide: the
# package tests (lib.bash) and the browser tests (browser-test/private-opt.sh).

# overlay_folders LAYERS FOLDER...: in a private mount namespace, each FOLDER
# (etc, usr, ...) of the machine gets a writable layer of its own under LAYERS
# (a tmpfs mounted there), so what a test writes there goes with the
# namespace. LAYERS/list names each folder and its layer ("/usr LAYERS/usr",
# the layer holding lower, upper and work). Fails, having said why, where a
# folder would be left the machine's own.
overlay_folders() {
  local layers=$1 d
  shift
  mkdir -p "$layers"
  mount -t tmpfs tmpfs "$layers"
  : >"$layers/list"
  for d in "$@"; do
    mkdir -p "$layers/$d/lower" "$layers/$d/upper" "$layers/$d/work"
    mount --bind "/$d" "$layers/$d/lower"
    mount -t overlay overlay \
      -o "lowerdir=$layers/$d/lower,upperdir=$layers/$d/upper,workdir=$layers/$d/work" "/$d"
    if [ "$(stat -f -c %T "/$d")" != overlayfs ]; then
      echo "overlay_folders: /$d is not the private overlay after mounting it" >&2
      return 1
    fi
    echo "/$d $layers/$d" >>"$layers/list"
  done
}
