#!/usr/bin/env bash
# Starts Chromium the way Flatpak starts a browser app, for a browser driver
# that takes this script as the browser: of the home only the app's own
# folder is there, XDG_CONFIG_HOME points into it, XDG_RUNTIME_DIR is private
# and holds at most the one folder the app was granted, /opt is empty, and
# the host's Chromium settings (/etc/chromium, /etc/opt) are hidden. /usr and
# the rest of /etc are the host's, read-only: the runtime's, in Flatpak.
# usage: SANDBOX_APP_DIR=HOME/.var/app/APP_ID [SANDBOX_SHARED_RUN=DIR] \
#        [SANDBOX_PROGRAM=FILE] flatpak-sandbox.sh ARGS...
# SANDBOX_SHARED_RUN is the host folder shown read-only as
# $XDG_RUNTIME_DIR/corvanthel inside (what `flatpak override
# --filesystem=xdg-run/corvanthel:ro` grants: the socket can be connected to,
# but not removed or replaced). SANDBOX_PROGRAM runs in place of Chromium.
set -euo pipefail
app=${SANDBOX_APP_DIR:?SANDBOX_APP_DIR names the app folder}
case $app in "$HOME"/.var/app/?*) ;; *) echo "SANDBOX_APP_DIR must be under \$HOME/.var/app" >&2; exit 2 ;; esac
program=${SANDBOX_PROGRAM:-/usr/lib/chromium/chromium}
run=/run/user/$(id -u)

view=(
  --ro-bind /usr /usr --ro-bind /etc /etc
  --symlink usr/lib /lib --symlink usr/lib64 /lib64 --symlink usr/bin /bin --symlink usr/sbin /sbin
  --proc /proc --dev /dev
  --tmpfs /tmp --tmpfs /opt --tmpfs /run --tmpfs /home --tmpfs /root --tmpfs /var
)
for dir in /etc/chromium /etc/opt; do
  [ -d "$dir" ] && view+=(--tmpfs "$dir")
done
view+=(--dir /run/user --perms 0700 --dir "$run" --bind "$app" "$app")
[ -n "${SANDBOX_SHARED_RUN:-}" ] && view+=(--ro-bind "$SANDBOX_SHARED_RUN" "$run/corvanthel")

exec bwrap "${view[@]}" \
  --setenv XDG_CONFIG_HOME "$app/config" --setenv XDG_RUNTIME_DIR "$run" \
  --unsetenv SANDBOX_APP_DIR --unsetenv SANDBOX_SHARED_RUN --unsetenv SANDBOX_PROGRAM \
  --unshare-pid --die-with-parent -- "$program" "$@"
