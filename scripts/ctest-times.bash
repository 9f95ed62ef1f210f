# shellcheck shell=bash
# The times ctest printed, for the test command (scripts/test.sh) and the
# build daemon's build of the packages (packaging/tests/buildd.sh).

# slowest_tests LOG: the ten slowest tests of a ctest log, slowest first, a
# line each: "SECONDS s  NAME".
slowest_tests() {
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec$/\2 s  \1/p' "$1" |
    sort -rn | sed -n '1,10p'  # reads all of it: head would leave sort a broken pipe
}
