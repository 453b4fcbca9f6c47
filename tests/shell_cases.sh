# shellcheck shell=bash
# Sourced by the shell tests that run a list of cases: a temporary folder
# $work, removed at exit; check NAME COMMAND... runs one case and prints
# PASS, or FAIL with what the command printed; finish prints the closing
# count ("N passed, N failed") and gives the run's status.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
cases=0
check() {
    local name=$1
    shift
    cases=$((cases + 1))
    if "$@" >"$work/out" 2>&1; then
        echo "PASS: $name"
    else
        echo "FAIL: $name:"
        sed 's/^/    /' "$work/out"
        failures=$((failures + 1))
    fi
}
finish() {
    echo "$((cases - failures)) passed, $failures failed"
    [ "$failures" -eq 0 ]
}
