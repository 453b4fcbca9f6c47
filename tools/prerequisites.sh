#!/bin/sh
# Installs the Debian packages that building and testing need, when any is
# missing; does nothing when all are there. Run as root, or with sudo at hand.
#
#   sh tools/prerequisites.sh          the build, the tests and the man pages
#   sh tools/prerequisites.sh --all    also the benchmarks' comparisons and
#                                      the Debian packaging tools
set -eu
packages="cmake make g++ libgtest-dev libcli11-dev nlohmann-json3-dev scdoc crashmail binkd pkg-config strace universal-ctags"
if [ "${1:-}" = "--all" ]; then
    packages="$packages libsqlite3-dev debhelper dpkg-dev lintian clang libclang-rt-14-dev"
fi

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
