#!/bin/sh
# Installs the Debian packages that building and testing need, when any is
# missing; does nothing when all are there. Run as root, or with sudo at hand.
#
#   sh tools/prerequisites.sh          the build, the tests and the man pages
#   sh tools/prerequisites.sh --all    also the benchmarks' comparisons and
#                                      the Debian packaging tools
#
# -h or --help prints this usage; any other argument is refused (status 2)
# before anything is installed.
set -eu
usage="usage: sh tools/prerequisites.sh [--all]"
packages="cmake make g++ libgtest-dev libcli11-dev nlohmann-json3-dev scdoc crashmail binkd pkg-config strace universal-ctags"
case $#:${1:-} in
0:) ;;
1:--all) packages="$packages libsqlite3-dev debhelper dpkg-dev lintian clang libclang-rt-14-dev" ;;
1:-h | 1:--help)
    echo "$usage"
    exit 0
    ;;
*)
    echo "$usage" >&2
    exit 2
    ;;
esac

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
else
    echo "missing packages:$missing (install them as root: apt-get install$missing)" >&2
    exit 1
fi
echo "installing:$missing"
$as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
