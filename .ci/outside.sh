#!/usr/bin/env bash
# CI from outside the default build: clang (RelWithDebInfo) and gcc
# (Release) builds with their tests; an install into a temporary prefix,
# checked by programs built against that prefix only; the Debian packages
# built from a copy of the tree, checked by lintian, installed, checked the
# same way and removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tools_missing() {
    local t
    for t in clang clang++ gcc g++ scdoc lintian dh dpkg-buildpackage pkg-config readelf man; do
        command -v "$t" >/dev/null || return 0
    done
    [ ! -f /usr/include/gtest/gtest.h ] || [ ! -f /usr/include/CLI/CLI.hpp ] ||
        [ ! -f /usr/include/nlohmann/json.hpp ]
}
if tools_missing; then
    echo "== installing compilers and packaging tools"
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
        echo "cannot install the missing tools here (needs root and apt-get)"
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends clang g++ cmake scdoc lintian debhelper \
        dpkg-dev pkg-config binutils man-db libgtest-dev libcli11-dev nlohmann-json3-dev >/dev/null
fi

build_and_test() { # dir, then cmake arguments
    local dir=$1; shift
    cmake -S . -B "$dir" -DTESSALY_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
}

echo "== clang, RelWithDebInfo: build and test"
CC=clang CXX=clang++ build_and_test build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== gcc, Release: build and test"
CC=gcc CXX=g++ build_and_test build-release -DCMAKE_BUILD_TYPE=Release

echo "== install into a temporary prefix, checked from outside"
cmake --install build-release --prefix "$work/prefix" >/dev/null
bash tests/install/check_install.sh "$work/prefix" build-release

echo "== Debian packages: built from a copy of the tree"
mkdir "$work/deb" "$work/deb/tessaly"
tar -cf - --exclude='./build*' --exclude=./.git --exclude='./obj-*' --exclude='./debian/.debhelper' \
    --exclude=./debian/tmp --exclude=./debian/vesprill --exclude=./debian/libtessaly1 \
    --exclude=./debian/libtessaly-dev . |
    tar -C "$work/deb/tessaly" -xf -
(cd "$work/deb/tessaly" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b >"$work/deb/build.log" 2>&1) ||
    { tail -50 "$work/deb/build.log"; exit 1; }
ls "$work/deb"/*.deb
echo "-- lintian"
lintian --pedantic -I "$work"/deb/*.changes 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$work"/deb/*.changes >/dev/null 2>&1 || { echo "lintian reports errors"; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
    echo "-- not root: the packages are not installed"
    exit 0
fi
packages=(vesprill libtessaly-dev libtessaly1)
remove_packages() { dpkg -r "${packages[@]}" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap remove_packages EXIT
echo "-- dpkg -i"
dpkg -i "$work"/deb/vesprill_*.deb "$work"/deb/libtessaly1_*.deb "$work"/deb/libtessaly-dev_*.deb >/dev/null
[ "$(command -v vesprill)" = /usr/bin/vesprill ]
MANWIDTH=80 man vesprill | grep -q 'vesprill - delete the messages'
MANWIDTH=80 man 3 tessaly | grep -q 'tessaly - C interface'
MANWIDTH=80 man 1 tessaly | grep -q 'tessaly - look into'
bash tests/install/check_install.sh /usr build-release
echo "-- dpkg -r"
dpkg -r "${packages[@]}" >/dev/null
! dpkg -s vesprill >/dev/null 2>&1
