# The source tree as the packages are built from it; sourced by build-deb.sh
# and the package tests (tests/).

# copy_source_tree SOURCE DEST: DEST gets what version control holds in
# SOURCE, and new files it does not ignore, never a build folder; folders as
# a checkout makes them, whatever the caller's umask, since a source package
# records their modes.
copy_source_tree() {
  local source=$1 dest=$2 caller_umask
  caller_umask=$(umask)
  umask 022
  mkdir -p "$dest"
  if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source" && git ls-files -z --cached --others --exclude-standard |
       while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
       tar --null -T - -cf -) | tar -C "$dest" -xf -
  else
    tar -C "$source" --exclude=./build --exclude='./build-*' --exclude='./obj-*' -cf - . |
      tar -C "$dest" -xf -
  fi
  umask "$caller_umask"
}
