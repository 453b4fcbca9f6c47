#!/bin/sh
# Fails when a source folder has no README.md: every folder of the source
# trees below that holds a file, except fuzz corpus folders and those listed
# in tools/missing_readmes.known (which fails in turn once the folder has
# one, so the list only shrinks). debian/ is left out: Debian's tools
# define what its folders hold.
#
#   sh tools/check_readmes.sh [SOURCE_DIR]
set -eu
root=${1:-$(dirname "$0")/..}
cd "$root"
known=tools/missing_readmes.known
status=0
for top in .ci bench cmake completion demo doc examples include lib platform prog tests tools; do
    [ -d "$top" ] || continue
    for dir in $(find "$top" -path tests/fuzz/corpus -prune -o -type d -print | sort); do
        [ -n "$(find "$dir" -maxdepth 1 -type f -print -quit)" ] || continue
        if grep -qx "$dir" "$known"; then
            if [ -f "$dir/README.md" ]; then
                echo "$known: $dir has a README.md now: remove its line" >&2
                status=1
            fi
        elif [ ! -f "$dir/README.md" ]; then
            echo "$dir has no README.md: say what the folder is and what each file does" >&2
            status=1
        fi
    done
done
exit $status
