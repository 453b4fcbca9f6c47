#!/usr/bin/env bash
# The programs use the library through its public headers alone: no file
# under prog/ includes a header of lib/, and of platform/ only the
# read-ahead (platform/read_ahead.h, outside the library by design).
#
#   private_includes_test.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 1

# Files that still reach the library's internals, each to be moved to the
# public interface; nothing else may. None is left.
pending=()

found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(lib|platform)/' prog |
        grep -v '"platform/read_ahead\.h"')
failures=0
while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    file=${hit%%:*}
    allowed=no
    for p in "${pending[@]}"; do [ "$file" = "$p" ] && allowed=yes; done
    if [ "$allowed" = no ]; then
        echo "private header included: $hit"
        failures=$((failures + 1))
    fi
done <<<"$found"
for p in "${pending[@]}"; do
    grep -q "^$p:" <<<"$found" || echo "note: $p includes no private header any more; take it off the list"
done
echo "$failures private include(s) under prog/"
[ "$failures" -eq 0 ]
