#!/usr/bin/env bash
# commands.sh BUILD_DIR
#   --help and --version of each installed command, against its man page.
#   Needs no root.
# Exit status: 0 passed, 1 failed, 2 a usage error, 77 skipped (where what it
# needs is missing).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.bash
. "$(dirname "$0")/lib.bash"
arguments 1 "takes BUILD_DIR" "$@"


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
register_page_table() {  # corvanthel-register, its page, the build's RELAY_MOZILLA_LIB
  local register=$1 page=$2 mozilla_lib=$3 home=$tmp/table-home
  zcat "$page" | sed -n '/^\.SH FILES/,/^\.SH /p' | sed 's/\\://g; s/\\-/-/g' |
    awk 'done { next }
         /^\.TP/ { if (row != "") print row; row = ""; rows = 1; user = 0; next }
         rows && row == "" && /^\.B / { row = substr($0, 4); user = 1; next }
         row != "" && user { sub(/^\.I /, ""); row = row "|" $0; user = 0; next }
         row != "" && /^\.I / { row = row "|" substr($0, 4); next }
         rows && /^\.(PP|SH)/ { if (row != "") print row; done = 1 }' >"$tmp/table"
  "$register" --list-browsers | awk -F '\t' '!/^#/ {
      n = split($4, s, ", "); row = $1 "|" $3
      # "A, then B": B is read after A, never written; one entry, as the page has it.
      if ($4 != "none") for (i = 1; i <= n; i++) row = row (s[i] ~ /^then / ? ", " : "|") s[i]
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
    user=${user%% (*}             # and a note on it, such as what it needs
    systems=("${folders[@]:2}")
    systems=("${systems[@]%%, then *}")
    rm -rf "$home"
    mkdir -p "$home"
    case "$user" in \~/.var/app/*) mkdir -p "$home/.var/app/${name}" ;; esac
    local args=(register --dry-run --browser "$name" --extension-id "$chrome_id" --firefox-id "$firefox_id"
                --relay /usr/bin/true)
    # A browser that cannot start a host is a problem (status 1), said.
    got=$({ env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$home" "$register" "${args[@]}" --json || true; } |
          field_of would_write path | sed "s|/org.corvanthel.relay.json\$||; s|^$home/|~/|")
    if [ "$user" = none ]; then
      [ -z "$got" ] || fail "corvanthel-register.1: $name has no folder, but register writes $got"
      continue
    fi
    [ "$got" = "$user" ] || fail "corvanthel-register.1: $name's user folder is $user; register writes ${got:-nothing}"
    [ ${#systems[@]} -gt 0 ] || continue
    # A build that names the Firefox family's one folder (RELAY_MOZILLA_LIB,
    # as the packages do) writes only that one of a /usr/lib, /usr/lib64
    # pair; else /usr/lib64 is written only where it is a folder of its own.
    want=$(for f in "${systems[@]}"; do
             case "$mozilla_lib:$f" in
               lib:/usr/lib64/*) continue ;;
               lib64:/usr/lib/*) if printf '%s\n' "${systems[@]}" | grep -qxF "/usr/lib64/${f#/usr/lib/}"; then continue; fi ;;
               :/usr/lib64/*) if [ ! -d /usr/lib64 ] || [ /usr/lib64 -ef /usr/lib ]; then continue; fi ;;
             esac
             echo "$f"
           done | sort | tr '\n' ' ')
    got=$({ HOME="$home" "$register" "${args[@]}" --system --json || true; } |
          field_of would_write path | sed 's|/org.corvanthel.relay.json$||' | sort | tr '\n' ' ')
    [ "$got" = "$want" ] ||
      fail "corvanthel-register.1: $name's system folders are $want; register --system writes ${got:-nothing}"
  done <"$tmp/table"
  # The variables that move the user folders are in the page's ENVIRONMENT.
  local variable
  for variable in CHROME_CONFIG_HOME XDG_CONFIG_HOME; do
    got=$(env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME "$variable=$home/moved" HOME="$home" "$register" \
            register --dry-run --json --browser chrome --extension-id "$chrome_id" --relay /usr/bin/true ||
          true)
    field_of would_write path <<<"$got" | holds "^$home/moved/" || fail "register does not read $variable: $got"
    zcat "$page" | sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p' | holds -x "\.B $variable" ||
      fail "corvanthel-register.1: $variable, which moves the user folders, is not in ENVIRONMENT"
  done
  echo "corvanthel-register.1: its table of $(wc -l <"$tmp/table") browsers is what the command writes"
}

# Each command of the page's EXAMPLES, run as written in a scratch home (its
# /tmp the test's own): none may be a usage error, so a renamed option fails.
register_page_examples() {  # corvanthel-register, its page
  local register=$1 page=$2 home=$tmp/examples-home command status count=0
  mkdir -p "$home"
  MANWIDTH=400 man -l "$page" 2>/dev/null | sed -n '/^EXAMPLES/,/^[A-Z]/p' |
    sed -e ':a' -e '/\\$/N; s/\\\n *//; ta' | sed -n 's/^ *\$ corvanthel-register //p' >"$tmp/examples"
  while IFS= read -r command; do
    count=$((count + 1))
    status=0
    # shellcheck disable=SC2086  # the example's words, as a shell splits them
    (cd "$home" && env -u XDG_CONFIG_HOME -u CHROME_CONFIG_HOME HOME="$home" XDG_RUNTIME_DIR="$home" \
       "$register" ${command//\/tmp\//$home/} </dev/null >"$tmp/example.out" 2>&1) || status=$?
    [ "$status" -ne 2 ] || fail "corvanthel-register.1 EXAMPLES: a usage error: $command: $(cat "$tmp/example.out")"
  done <"$tmp/examples"
  [ "$count" -ge 5 ] || fail "corvanthel-register.1: EXAMPLES holds $count commands"
  echo "corvanthel-register.1: its $count examples run"
}

commands_test() {
  local build=$1 version
  version=$(sed -n 's/^project(corvanthel_relay VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
  [ -n "$version" ] || fail "no project version"
  cmake --install "$build" --prefix "$tmp/p" --component relay >/dev/null
  DESTDIR=$tmp/s cmake --install "$build" --prefix /p --component standin >/dev/null
  local bin=$tmp/p/bin man=$tmp/p/share/man relay
  # The relay is in bin, or with the helpers where a package's build puts it.
  relay=$(find "$tmp/p" -name corvanthel-relay -type f)
  [ -x "$relay" ] || fail "no one relay installed: ${relay:-none}"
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
    while read -r option; do
      grep -qF -- "$option" "$tmp/page" || fail "$(basename "$page"): no $option, which $name --help names"
    done < <(grep -o -- '--[a-z][a-z-]*' "$tmp/help" | sort -u)
    synopsis_agrees "$name"
    for code in $(sed -n '/^Exit status/,$p' "$tmp/help" | grep -oE '(^|[ :,(])[0-2] ' | tr -dc '012\n'); do
      sed -n '/^EXIT STATUS/,/^[A-Z]/p' "$tmp/page" | holds -E "^ +$code( |$)" ||
        fail "$(basename "$page"): exit status $code missing"
    done
    echo "$name: --version, --help and its man page agree"
  done
  local mozilla_lib
  mozilla_lib=$(sed -n 's/^RELAY_MOZILLA_LIB:STRING=//p' "$build/CMakeCache.txt")
  register_page_table "$bin/corvanthel-register" "$man/man1/corvanthel-register.1.gz" "$mozilla_lib"
  register_page_examples "$bin/corvanthel-register" "$man/man1/corvanthel-register.1.gz"
  # The relay takes no options: a browser's arguments, --help among them, change nothing.
  "$relay" --help chrome-extension://x/ </dev/null >"$tmp/out" 2>"$tmp/err" ||
    fail "corvanthel-relay --help: status $?"
  if [ -s "$tmp/out" ] || [ -s "$tmp/err" ]; then fail "corvanthel-relay printed for --help"; fi
  MANWIDTH=200 man -l "$man/man1/corvanthel-relay.1.gz" 2>/dev/null | holds "a web browser starts it" ||
    fail "corvanthel-relay.1 does not say that browsers start it"
  MANWIDTH=200 man -l "$man/man1/corvanthel-relay.1.gz" 2>/dev/null | sed -n '/^COPYRIGHT/,/^[A-Z]/p' |
    tr -s ' \n' '  ' | holds -F "Licensed under the Apache License, Version 2.0 (Apache-2.0)" ||
    fail "corvanthel-relay.1: no Apache-2.0 in COPYRIGHT"
  echo "corvanthel-relay: ignores its arguments, as its man page says"
}

commands_test "$@"
