#!/usr/bin/env bash
# Runs every fuzz target for SECONDS (default 30) on the committed corpus
# under tests/fuzz/corpus; a crash, leak, timeout or broken oracle fails the
# run, and the input that caused it is kept in FINDINGS (default
# fuzz-findings/ at the top of the source tree). A target without its
# program, its dictionary or a corpus of at least one input fails too, and so
# does a run that executed fewer inputs than FUZZ_RUNS asks for it (or, when
# nothing is asked, fewer than its corpus holds). The last line names every
# target with its executions.
#
#   FUZZ_BUILD    build directory configured with -DTESSALY_FUZZ=ON
#                 (default build-fuzz)
#   FUZZ_TARGETS  the targets to run (default all)
#   FUZZ_FORK     parallel worker processes per target (default 1)
#   FUZZ_KEEP     1: add the inputs that found new coverage to the committed
#                 corpus (minimise it afterwards, see the README)
#   FUZZ_NEW      otherwise, keep those inputs in FUZZ_NEW/<target> (default:
#                 a temporary directory), to merge into the corpus later
#   FUZZ_GO_ON    1 (with FUZZ_FORK > 1): go on after a finding, collecting all
#   FUZZ_SEED     the random seed (default: a new one each run)
#   FUZZ_RUNS     "target=N ...": run those targets for N executions (with
#                 SECONDS as the time limit); with FUZZ_SEED the run is the
#                 same every time, as CI wants
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-30}
build=${FUZZ_BUILD:-$root/build-fuzz}
findings=${FINDINGS:-$root/fuzz-findings}
fork=${FUZZ_FORK:-1}
targets=${FUZZ_TARGETS:-fuzz_config fuzz_dir_message fuzz_base fuzz_base_files fuzz_control_dates fuzz_text_search fuzz_jam}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$findings"
if [ -z "${targets// /}" ]; then
    echo "fuzzing FAILED: no targets (FUZZ_TARGETS is empty)"
    exit 1
fi

status=0
summary=()
# fail TARGET MESSAGE: the target did not do its work.
fail() {
    echo "$1: FAILED ($2)"
    summary+=("$1 FAILED")
    status=1
}
for target in $targets; do
    corpus=$root/tests/fuzz/corpus/$target
    if [ ! -x "$build/$target" ]; then
        fail "$target" "no program $build/$target (build the target fuzzers in a build configured with -DTESSALY_FUZZ=ON)"
        continue
    fi
    if [ ! -f "$root/tests/fuzz/$target.dict" ]; then
        fail "$target" "no dictionary tests/fuzz/$target.dict"
        continue
    fi
    inputs=0
    [ -d "$corpus" ] && inputs=$(find "$corpus" -type f | wc -l)
    if [ "$inputs" -eq 0 ]; then
        fail "$target" "no corpus: tests/fuzz/corpus/$target is missing or empty (grow one from fuzz_make_seeds, see the README)"
        continue
    fi
    new=${FUZZ_NEW:-$work}/$target
    mkdir -p "$new"
    [ "${FUZZ_KEEP:-0}" = 1 ] && new=$corpus
    args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix="$findings/$target-" -dict="$root/tests/fuzz/$target.dict")
    [ "$fork" -gt 1 ] && args+=(-fork="$fork")
    [ -n "${FUZZ_SEED:-}" ] && args+=(-seed="$FUZZ_SEED")
    asked=
    for pair in ${FUZZ_RUNS:-}; do
        [ "${pair%%=*}" = "$target" ] && asked=${pair#*=}
    done
    [ -n "$asked" ] && args+=(-runs="$asked")
    [ "${FUZZ_GO_ON:-0}" = 1 ] && args+=(-ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
    dirs=("$new")
    [ "$new" != "$corpus" ] && dirs+=("$corpus")
    start=$SECONDS
    kept_before=$(find "$findings" -name "$target-*" | wc -l)
    # With FUZZ_GO_ON libFuzzer ends well after findings: the inputs kept tell.
    if "$build/$target" "${args[@]}" "${dirs[@]}" > "$work/$target.log" 2>&1 &&
       [ "$(find "$findings" -name "$target-*" | wc -l)" = "$kept_before" ]; then
        result=ok
    else
        result=FINDING
        status=1
    fi
    elapsed=$((SECONDS - start))
    # The executions: libFuzzer's final statistics, or with -fork, which
    # prints none, its last status line ("#<executions> ...").
    execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)$/\1/p' "$work/$target.log" | tail -n 1)
    [ -n "$execs" ] ||
        execs=$(grep -E '^#[0-9]+' "$work/$target.log" | tail -n 1 | sed -E 's/^#([0-9]+).*/\1/' || true)
    execs=${execs:-0}
    # Edges and features of the corpus the run ended with, counted by one
    # process replaying it ("INITED cov: <edges> ft: <features>"): the status
    # lines of -fork count edges another way.
    replay=$("$build/$target" -runs=0 -artifact_prefix="$work/replay-" "${dirs[@]}" 2>&1 |
             grep -E '^#[0-9]+.*INITED' | tail -n 1 || true)
    edges=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<< "$replay")
    features=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<< "$replay")
    # A run that stopped short did not do its work, even without a finding.
    if [ "$result" = ok ] && [ "$execs" -lt "${asked:-$inputs}" ]; then
        if [ -n "$asked" ]; then
            result="FAILED (fewer executions than the $asked asked; time limit ${seconds}s)"
        else
            result="FAILED (fewer executions than the $inputs inputs of its corpus)"
        fi
        status=1
    fi
    echo "$target: $result, $execs executions in ${elapsed}s ($fork workers), ${edges:-?} edges, ${features:-?} features"
    if [ "$result" = FINDING ]; then
        grep -E 'broken:|ERROR|SUMMARY|Test unit written' "$work/$target.log" | head -n 20
    elif [ "$result" != ok ]; then
        tail -n 5 "$work/$target.log"
    fi
    if [ "$result" = ok ]; then summary+=("$target $execs executions"); else summary+=("$target ${result%% (*}"); fi
done
joined=$(printf '%s, ' "${summary[@]}")
if [ "$status" -eq 0 ]; then
    echo "fuzzed ${#summary[@]} targets: ${joined%, }"
else
    echo "fuzzing FAILED: ${joined%, }"
fi
exit $status
