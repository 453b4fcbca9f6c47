#!/usr/bin/env bash
# The nightly job shipped in examples/nightly runs as written: every tessaly
# command of the systemd services and of the cron file, with the example
# paths pointed at the demo areas, ends with status 0; each timer starts a
# service that exists, at a time systemd reads (where systemd-analyze is).
#
#   nightly_examples_test.sh EXAMPLES_DIR BUILD_DIR   (with tessaly, make_demo)
set -uo pipefail
examples=$(realpath "$1")
build=$(realpath "$2")
PATH=$build:$PATH
# shellcheck source=tests/shell_cases.sh
source "$(dirname "$0")/shell_cases.sh"

# The commands, one a line, as the shell would run them.
{
    sed -n 's/^ExecStart=//p' "$examples"/*.service | sed 's/\$\$/\\$/g'
    grep -E '^[0-9*]' "$examples/tessaly.cron" | awk '{ $1 = $2 = $3 = $4 = $5 = $6 = ""; sub(/^ +/, ""); print }'
} >"$work/commands"
[ -s "$work/commands" ] || { echo "FAIL: no commands found"; exit 1; }

while IFS= read -r command; do
    rm -rf "$work/demo"
    make_demo "$work/demo" >/dev/null 2>&1 || { echo "FAIL: make_demo"; exit 1; }
    command=${command//\/usr\/bin\//}
    command=${command//\/etc\/fido\/vesprill.cfg/$work/demo/vesprill.cfg}
    command=${command//\/var\/spool\/fido\/echo/$work/demo/general}
    command=${command//\/var\/spool\/fido/$work/demo}
    check "$command" sh -c "cd '$work/demo' && $command"
done <"$work/commands"

for timer in "$examples"/*.timer; do
    check "$(basename "$timer") starts a service that exists" test -f "${timer%.timer}.service"
    if command -v systemd-analyze >/dev/null; then
        check "$(basename "$timer"): OnCalendar reads" \
            systemd-analyze calendar "$(sed -n 's/^OnCalendar=//p' "$timer")"
    fi
done

finish
