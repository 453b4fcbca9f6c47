#!/bin/sh
# Lists every function longer than 80 lines (from its first line to its
# closing brace) in the library, the platform layer, the programs, the demo
# and the examples, and fails when one is not among the known exceptions in
# tools/long_functions.known, or when a known exception is no longer long
# (so the list only shrinks). Needs Universal Ctags.
#
#   sh tools/check_function_length.sh [SOURCE_DIR]
set -eu
root=${1:-$(dirname "$0")/..}
limit=80
cd "$root"
if ! ctags --version 2>/dev/null | grep -q 'Universal Ctags'; then
    echo "check_function_length: Universal Ctags (package universal-ctags) is needed" >&2
    exit 2
fi
known=tools/long_functions.known
tags=$(mktemp)
found=$(mktemp)
trap 'rm -f "$tags" "$found"' EXIT
for top in lib prog platform demo examples; do [ -d "$top" ] && echo "$top"; done |
    xargs -r -I{} find {} -type f \( -name '*.cc' -o -name '*.c' -o -name '*.h' -o -name '*.hpp' \) | sort |
    ctags -L - -x --languages=C,C++ --kinds-C=f --kinds-C++=f --_xformat='%{line} %{end} %F %N' >"$tags"
# Every function has its first and last line: a check that read none (or
# lines of another form) would pass whatever the code holds.
if ! [ -s "$tags" ] || awk '$1 !~ /^[0-9]+$/ || $2 !~ /^[0-9]+$/ { bad = 1 } END { exit !bad }' "$tags"; then
    echo "check_function_length: ctags gave no function with its first and last line" >&2
    exit 2
fi
awk -v limit="$limit" '$2 - $1 + 1 > limit { print $3, $4, $2 - $1 + 1 }' "$tags" | sort -u >"$found"

status=0
while read -r path name lines; do
    if grep -qx "$path $name" "$known"; then
        echo "known exception: $path: $name is $lines lines"
    else
        echo "$path: $name is $lines lines, more than $limit: split it" >&2
        status=1
    fi
done <"$found"
grep -v '^#' "$known" | grep -v '^$' | while read -r path name; do
    if ! grep -q "^$path $name " "$found"; then
        echo "$known: $path $name is $limit lines or fewer now (or gone): remove its line" >&2
        exit 1
    fi
done || status=1
exit $status
