#!/usr/bin/env bash
# The bash completion of tessaly and vesprill, called as bash calls it
# (COMP_WORDS, COMP_CWORD, then the function), in a scratch directory holding
# a base, a directory area and a configuration file. Needs no bash-completion
# helpers.
#
#   completion_test.sh COMPLETION_DIR TOOL_DIR   (where the tessaly program is)
set -uo pipefail
completions=$(realpath "$1")
PATH=$(realpath "$2"):$PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" && mkdir net && touch echo.fbd echo.fbi purge.cfg news.jhr news.jdt
source "$completions/tessaly"
source "$completions/vesprill"
failures=0
cases=0

# expect WANTED FUNCTION WORD...: the function's COMPREPLY for the words, the
# last one being completed, sorted (bash sorts what it shows) and joined by
# blanks.
expect() {
    local wanted=$1 function=$2
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    "$function"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' ')
    cases=$((cases + 1))
    if [ "$got" = "$wanted" ]; then
        echo "PASS: $* -> $wanted"
    else
        echo "FAIL: $*: wanted '$wanted', got '$got'"
        failures=$((failures + 1))
    fi
}

expect "link list" _tessaly tessaly l
expect "--help --log --quiet --syslog --version --wait" _tessaly tessaly -
expect "--dry-run --help --json --keep --log --older-than --quiet --syslog --wait" _tessaly tessaly trim --
expect "" _tessaly tessaly --wait ""              # a number: nothing offered
expect "--dry-run" _tessaly tessaly --wait 1 trim --d   # the value is no command
expect "" _tessaly tessaly trim --keep ""         # a number: nothing offered
expect "net news.jhr" _tessaly tessaly trim --keep 3 n  # the option's value is no command
expect "\\\$echo" _tessaly tessaly list '$e'      # a base, its $ escaped for the shell
expect "\\\$echo \\\$net/" _tessaly tessaly link '\$'
expect "net news.jhr" _tessaly tessaly check n
expect "purge.cfg" _tessaly tessaly purge p
expect "cp850 cp866" _tessaly tessaly post --charset cp8
expect "indexed" _tessaly tessaly copy --kind i
expect "net news.jhr" _tessaly tessaly copy '$echo' n   # TO too is an area
expect "purge.cfg" _vesprill vesprill p
expect "" _vesprill vesprill purge.cfg ""

echo "$((cases - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
