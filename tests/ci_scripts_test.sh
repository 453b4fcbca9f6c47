#!/usr/bin/env bash
# The CI scripts fail when their work did not happen: a command that fails
# stops a stage with its name, a test that skipped fails the tests, and the
# fuzz script fails on a stub fuzzer, a short run and a missing corpus.
# Runs them on small mocks in a scratch directory.
#
#   ci_scripts_test.sh SOURCE_DIR CMAKE_BIN_DIR   (where cmake and ctest are)
set -uo pipefail
source_dir=$(realpath "$1")
PATH=$2:$PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect NAME STATUS PATTERN COMMAND...: the command ends with STATUS (0, or
# "fail" for any other) and its output holds PATTERN (grep -E).
expect() {
    local name=$1 want=$2 pattern=$3 got
    shift 3
    "$@" >"$work/out" 2>&1
    got=$?
    if { [ "$want" = 0 ] && [ "$got" -ne 0 ]; } || { [ "$want" = fail ] && [ "$got" -eq 0 ]; } ||
        ! grep -Eq -- "$pattern" "$work/out"; then
        echo "FAIL: $name (exit $got; wanted $want and /$pattern/):"
        sed 's/^/    /' "$work/out"
        failures=$((failures + 1))
    else
        echo "PASS: $name"
    fi
}

# ---- .ci/lib.sh: stages stop at the first failure, tests may not skip ----
cat >"$work/stages.sh" <<EOF
source "$source_dir/.ci/lib.sh"
stage "first stage"
true
stage "second stage"
cmake -E false
echo "not reached"
EOF
expect "a failing command stops the script, naming its stage and itself" fail \
    '^FAILED in stage "second stage" \(exit 1\): cmake -E false$' bash "$work/stages.sh"
! grep -q "not reached" "$work/out" || { echo "FAIL: a line after the failure ran"; failures=$((failures + 1)); }

mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(mock NONE)
enable_testing()
add_test(NAME passes COMMAND ${CMAKE_COMMAND} -E true)
add_test(NAME skips COMMAND ${CMAKE_COMMAND} -E echo "[  SKIPPED ] needs root")
set_tests_properties(skips PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
EOF
cmake -S "$work/project" -B "$work/project/build" >/dev/null
cat >"$work/run_tests.sh" <<EOF
source "$source_dir/.ci/lib.sh"
stage tests
run_tests "\$1"
EOF
expect "a test that skipped fails the tests" fail \
    '^FAILED in stage "tests": tests that skipped in .*build \(CI runs them all, as root\):$' \
    bash "$work/run_tests.sh" "$work/project/build"
expect "... naming it" fail '^    skips \(Skipped\)$' bash "$work/run_tests.sh" "$work/project/build"
expect "CI_ALLOW_SKIPS=1 lets it skip, and counts it" 0 'build: 2 tests run, all passed, 1 skipped' \
    env CI_ALLOW_SKIPS=1 bash "$work/run_tests.sh" "$work/project/build"

# ---- tests/fuzz/run_fuzzers.sh: a mock tree with target fuzz_mock ----
# The fuzz script finds the corpus and the dictionary next to itself.
mock=$work/tree
mkdir -p "$mock/tests/fuzz/corpus/fuzz_mock" "$mock/build"
cp "$source_dir/tests/fuzz/run_fuzzers.sh" "$mock/tests/fuzz/"
touch "$mock/tests/fuzz/fuzz_mock.dict"
printf 'a' >"$mock/tests/fuzz/corpus/fuzz_mock/one"
printf 'b' >"$mock/tests/fuzz/corpus/fuzz_mock/two"
# stub_fuzzer LINES: a fuzzer that prints LINES and exits 0.
stub_fuzzer() {
    printf '#!/bin/sh\nprintf "%s"\n' "$1" >"$mock/build/fuzz_mock"
    chmod +x "$mock/build/fuzz_mock"
}
fuzz() { # FUZZ_RUNS, then more environment
    env FUZZ_BUILD="$mock/build" FUZZ_TARGETS=fuzz_mock FINDINGS="$work/findings" FUZZ_RUNS="$1" \
        bash "$mock/tests/fuzz/run_fuzzers.sh" 5
}

stub_fuzzer ''
expect "a fuzzer that runs nothing fails" fail \
    'fuzz_mock: FAILED \(fewer executions than the 100 asked; time limit 5s\), 0 executions' fuzz fuzz_mock=100
expect "... and fails even with nothing asked: it did not replay its corpus" fail \
    'fuzz_mock: FAILED \(fewer executions than the 2 inputs of its corpus\)' fuzz ''
stub_fuzzer 'stat::number_of_executed_units: 99\n'
expect "a run that ends short of the executions asked fails" fail \
    '^fuzzing FAILED: fuzz_mock FAILED$' fuzz fuzz_mock=100
stub_fuzzer '#100\tDONE   cov: 1\nstat::number_of_executed_units: 100\n'
expect "a run of the executions asked passes, its last line naming them" 0 \
    '^fuzzed 1 targets: fuzz_mock 100 executions$' fuzz fuzz_mock=100
stub_fuzzer '#7\tpulse  cov: 1\n#120: cov: 1 ft: 1 corp: 2 exec/s 10\n'
expect "... counted from the last status line where -fork prints no statistics" 0 \
    'fuzz_mock: ok, 120 executions' fuzz fuzz_mock=100

rm -r "$mock/tests/fuzz/corpus/fuzz_mock"
expect "a missing corpus fails, and is not made anew" fail \
    'fuzz_mock: FAILED \(no corpus: tests/fuzz/corpus/fuzz_mock is missing or empty' fuzz fuzz_mock=100
[ ! -e "$mock/tests/fuzz/corpus/fuzz_mock" ] || { echo "FAIL: the corpus was made anew"; failures=$((failures + 1)); }
rm "$mock/build/fuzz_mock"
expect "a missing fuzzer fails" fail 'fuzz_mock: FAILED \(no program ' fuzz fuzz_mock=100

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
