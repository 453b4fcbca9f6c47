#!/usr/bin/env bash
# Runs every fuzz target for SECONDS (default 30) on the committed corpus
# under tests/fuzz/corpus; a crash, leak, timeout or broken oracle fails the
# run, and the input that caused it is kept in FINDINGS (default
# fuzz-findings/ at the top of the source tree).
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
targets=${FUZZ_TARGETS:-fuzz_config fuzz_dir_message fuzz_base fuzz_control_dates fuzz_text_search}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$findings"

status=0
for target in $targets; do
    corpus=$root/tests/fuzz/corpus/$target
    new=${FUZZ_NEW:-$work}/$target
    mkdir -p "$new" "$corpus"
    [ "${FUZZ_KEEP:-0}" = 1 ] && new=$corpus
    args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix="$findings/$target-" -dict="$root/tests/fuzz/$target.dict")
    [ "$fork" -gt 1 ] && args+=(-fork="$fork")
    [ -n "${FUZZ_SEED:-}" ] && args+=(-seed="$FUZZ_SEED")
    for pair in ${FUZZ_RUNS:-}; do
        [ "${pair%%=*}" = "$target" ] && args+=(-runs="${pair#*=}")
    done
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
    # The last status line of libFuzzer: "#<executions> ...".
    last=$(grep -E '^#[0-9]+' "$work/$target.log" | tail -n 1 || true)
    execs=$(sed -E 's/^#([0-9]+).*/\1/' <<< "$last")
    # Edges and features of the corpus the run ended with, counted by one
    # process replaying it ("INITED cov: <edges> ft: <features>"): the status
    # lines of -fork count edges another way.
    replay=$("$build/$target" -runs=0 -artifact_prefix="$work/replay-" "${dirs[@]}" 2>&1 |
             grep -E '^#[0-9]+.*INITED' | tail -n 1 || true)
    edges=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<< "$replay")
    features=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<< "$replay")
    echo "$target: $result, ${execs:-0} executions in ${elapsed}s ($fork workers), ${edges:-?} edges, ${features:-?} features"
    if [ "$result" != ok ]; then
        grep -E 'broken:|ERROR|SUMMARY|Test unit written' "$work/$target.log" | head -n 20
    fi
done
exit $status
