# shellcheck shell=bash
# Sourced by the CI scripts (.ci/run, .ci/outside.sh). They run one command
# a line under "set -eEuo pipefail", never in the middle of an && list (where
# a failure would not stop them), so that any command that fails stops the
# script; the trap says in which stage and which command. JOBS: the parallel
# jobs of builds and tests (default: one per processor).
set -eEuo pipefail
jobs=${JOBS:-$(nproc)}
ci_stage=setup
ci_failed() { # status, command
    # A failing subshell reports once, where the script itself stops.
    [ "$BASH_SUBSHELL" -eq 0 ] || return 0
    echo "FAILED in stage \"$ci_stage\" (exit $1): $2" >&2
}
trap 'ci_failed $? "$BASH_COMMAND"' ERR

# stage NAME: what the lines below do, for the log and for the trap.
stage() {
    ci_stage=$1
    echo "== $1"
}

# ci_fail MESSAGE...: stops the script, saying why.
ci_fail() {
    echo "FAILED in stage \"$ci_stage\": $*" >&2
    exit 1
}

# need_to_install WHAT ASIDE: stops unless this run may install packages
# (root and apt-get). ASIDE says how to leave the stage out.
need_to_install() {
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
        ci_fail "missing: $1; installing it needs root and apt-get; $2"
    fi
}

# no_skipped_tests WHERE LOG: fails, naming them, when ctest's output in LOG
# lists tests that did not run (skipped or disabled): CI runs as root with
# every tool there, so no test has a reason to skip. CI_ALLOW_SKIPS=1
# (.ci/run's --allow-skips) lets them skip on a machine where that is not
# so; ci_skipped then counts them.
no_skipped_tests() {
    local skipped
    skipped=$(awk '/^The following tests did not run:/ { on = 1; next }
                   on && /^[ \t]+[0-9]+ - / { sub(/^[ \t]+[0-9]+ - /, "    "); print; next }
                   { on = 0 }' "$2")
    ci_skipped=0
    [ -z "$skipped" ] || ci_skipped=$(wc -l <<<"$skipped")
    if [ "$ci_skipped" -gt 0 ] && [ "${CI_ALLOW_SKIPS:-0}" != 1 ]; then
        ci_fail "tests that skipped in $1 (CI runs them all, as root):"$'\n'"$skipped"
    fi
}

# tests_run LOG: how many tests ctest's summary in LOG counts (empty: no summary).
tests_run() {
    sed -nE 's/.* tests failed out of ([0-9]+)$/\1/p' "$1" | tail -n 1
}

# run_tests DIR: the tests of the build in DIR, with ctest; fails when one
# fails or skips. The last line counts them, and so does ci_test_count.
run_tests() {
    local dir=$1 log
    log=$dir/ci-ctest.log
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" | tee "$log"
    ci_test_count=$(tests_run "$log")
    no_skipped_tests "$dir" "$log"
    if [ "$ci_skipped" -eq 0 ]; then
        echo "$dir: $ci_test_count tests run, all passed, none skipped"
    else
        echo "$dir: $ci_test_count tests run, all passed, $ci_skipped skipped (allowed by --allow-skips)"
    fi
}
