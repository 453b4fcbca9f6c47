#!/usr/bin/env bash
# The demo writer and the example programs take a name from their command
# line and make a directory or a base of it: an option is never taken as
# that name. -h and --help print the usage and exit 0, any other argument
# starting with '-' exits 2; neither makes anything. tools/prerequisites.sh
# refuses an argument it does not know before it installs anything. make_demo wipes only a
# directory it made (or an empty one): never a file, never through a link.
#
#   demo_examples_arguments_test.sh MAKE_DEMO WRITE_MESSAGE POST_AND_LIST
set -uo pipefail
make_demo=$(realpath "$1") write_message=$(realpath "$2") post_and_list=$(realpath "$3")
# shellcheck source=tests/shell_cases.sh
source "$(dirname "$0")/shell_cases.sh"
in_run() ( cd "$work/run" && "$@" ) # COMMAND... in the folder of the cases
# STATUS COMMAND...: exits with STATUS, says "usage:", leaves the directory
# it runs in empty.
refuses() {
    local expected=$1 status=0
    shift
    "$@" >out.txt 2>&1 || status=$?
    [ "$status" -eq "$expected" ] && grep -q '^usage: ' out.txt && rm out.txt && [ -z "$(ls -A)" ]
}

for program in "$make_demo" "$write_message" "$post_and_list"; do
    name=$(basename "$program")
    for argument in "-h 0" "--help 0" "-x 2" "--bogus 2" "- 2"; do
        read -r option status <<<"$argument"
        rm -rf "$work/run" && mkdir "$work/run"
        check "$name $option: status $status, usage, nothing made" in_run refuses "$status" "$program" "$option"
    done
done

prerequisites=$(realpath "$(dirname "$0")/../tools/prerequisites.sh")
for argument in "--help 0" "--bogus 2" "--all-of-it 2"; do
    read -r option status <<<"$argument"
    rm -rf "$work/run" && mkdir "$work/run"
    check "prerequisites.sh $option: status $status, usage" in_run refuses "$status" sh "$prerequisites" "$option"
done

rm -rf "$work/run" && mkdir "$work/run"
check "write_message writes a base and reads it back" \
    in_run sh -c "'$write_message' base | grep -qx 'base now holds 1 messages; the last is \"A first message\"'"
check "make_demo writes the demo, and again over its own" \
    in_run sh -c "'$make_demo' demo >/dev/null && '$make_demo' demo >/dev/null && test -f demo/vesprill.cfg"
check "make_demo keeps an empty file given as its directory" \
    in_run sh -c ": >file && ! '$make_demo' file && test -f file"
check "make_demo keeps a directory it did not make" \
    in_run sh -c "mkdir other && : >other/keep && ! '$make_demo' other && test -f other/keep"
check "make_demo wipes nothing through a link to its own demo" \
    in_run sh -c "ln -s demo link && ! '$make_demo' link && test -L link && test -f demo/vesprill.cfg"

finish
