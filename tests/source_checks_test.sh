#!/usr/bin/env bash
# The source-tree checks of tools/ on small trees of their own: a function
# of 81 lines fails the length check and one of 80 passes, a listed
# exception passes and a stale one fails; a folder without a README fails
# the README check, a fuzz corpus folder and a listed folder do not, and a
# listed folder that has one now fails.
#
#   source_checks_test.sh SOURCE_DIR
set -uo pipefail
tools=$(realpath "$1")/tools
# shellcheck source=tests/shell_cases.sh
source "$(dirname "$0")/shell_cases.sh"

# NAME: enters a new source tree with READMEs in lib/ and tools/ and empty
# lists of known exceptions.
tree() {
    rm -rf "${work:?}/$1" && mkdir -p "$work/$1/tools" "$work/$1/lib" && cd "$work/$1" || return 1
    : >tools/long_functions.known
    : >tools/missing_readmes.known
    echo "The library." >lib/README.md
    echo "Tools." >tools/README.md
}
# FILE NAME LINES: appends a function of that many lines, first line to
# closing brace.
function_of() {
    {
        echo "int $2() {"
        for _ in $(seq 3 "$3"); do echo "    ;"; done
        echo "    return 0; }"
    } >>"$1"
}
length() { sh "$tools/check_function_length.sh" .; }
readmes() { sh "$tools/check_readmes.sh" .; }

eighty() ( tree a && function_of lib/a.cc brief 80 && length )
eighty_one() ( tree b && function_of lib/b.cc longer 81 && ! length 2>err && grep -q 'lib/b.cc: longer is 81 lines' err )
listed() ( tree c && function_of lib/c.cc longer 81 && echo 'lib/c.cc longer' >tools/long_functions.known && length )
stale() ( tree d && function_of lib/d.cc brief 80 && echo 'lib/d.cc brief' >tools/long_functions.known && ! length )
if ctags --version 2>/dev/null | grep -q 'Universal Ctags'; then
    check "a function of 80 lines passes" eighty
    check "one of 81 lines fails, named" eighty_one
    check "a listed exception passes" listed
    check "a stale exception fails" stale
fi

no_readme() ( tree e && mkdir lib/store && : >lib/store/x.cc && ! readmes 2>err && grep -q '^lib/store has no README.md' err )
need_none() (
    tree f && mkdir -p tests/fuzz/corpus/t lib/empty/inner && : >tests/fuzz/corpus/t/1 &&
        echo T >tests/README.md && echo F >tests/fuzz/README.md && echo I >lib/empty/inner/README.md && readmes
)
listed_folder() (
    tree g && mkdir lib/store && : >lib/store/x.cc && echo lib/store >tools/missing_readmes.known && readmes &&
        echo S >lib/store/README.md && ! readmes
)
check "a folder without a README fails, named" no_readme
check "fuzz corpus folders and folders without files need none" need_none
check "a listed folder passes, and fails once it has a README" listed_folder
finish
