#!/usr/bin/env bash
# CI from outside the default build: clang (RelWithDebInfo) and gcc
# (Release) builds with their tests; an install into a temporary prefix,
# checked by programs built against that prefix only; the Debian packages
# built from a copy of the tree, checked by lintian, installed, checked the
# same way and removed again. Installing the packages needs root: elsewhere
# the stage fails at once (.ci/run --skip outside leaves it out).
# shellcheck source=.ci/lib.sh
source "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ci_stage=outside
if [ "$(id -u)" -ne 0 ]; then
    ci_fail "installing the Debian packages to check them needs root; .ci/run --skip outside leaves the stage out"
fi

missing_tools() { # their names, each followed by a blank
    local t
    for t in clang clang++ gcc g++ scdoc lintian dh dpkg-buildpackage pkg-config readelf man; do
        command -v "$t" >/dev/null || printf '%s ' "$t"
    done
    for t in gtest/gtest.h CLI/CLI.hpp nlohmann/json.hpp; do
        [ -f "/usr/include/$t" ] || printf '%s ' "$t"
    done
}
missing=$(missing_tools)
if [ -n "$missing" ]; then
    stage "installing compilers and packaging tools"
    need_to_install "${missing% }" ".ci/run --skip outside leaves the stage out"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends clang g++ cmake scdoc lintian debhelper \
        dpkg-dev pkg-config binutils man-db libgtest-dev libcli11-dev nlohmann-json3-dev >/dev/null
    missing=$(missing_tools)
    [ -z "$missing" ] || ci_fail "still missing after the install: ${missing% }"
fi

build_and_test() { # dir, then cmake arguments
    local dir=$1
    shift
    cmake -S . -B "$dir" -DTESSALY_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    run_tests "$dir"
}

stage "clang, RelWithDebInfo: build and test"
CC=clang CXX=clang++ build_and_test build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo
clang_tests=$ci_test_count

stage "gcc, Release: build and test"
CC=gcc CXX=g++ build_and_test build-release -DCMAKE_BUILD_TYPE=Release

stage "install into a temporary prefix, checked from outside"
cmake --install build-release --prefix "$work/prefix" >/dev/null
bash tests/install/check_install.sh "$work/prefix" build-release

stage "Debian packages: built from a copy of the tree"
mkdir "$work/deb" "$work/deb/tessaly"
tar -cf - --exclude='./build*' --exclude=./.git --exclude='./obj-*' --exclude='./debian/.debhelper' \
    --exclude=./debian/tmp --exclude=./debian/vesprill --exclude=./debian/libtessaly1 \
    --exclude=./debian/libtessaly-dev . |
    tar -C "$work/deb/tessaly" -xf -
if ! (cd "$work/deb/tessaly" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b >"$work/deb/build.log" 2>&1); then
    tail -50 "$work/deb/build.log"
    ci_fail "dpkg-buildpackage (the end of its log above)"
fi
# The package build runs the tests too, as root here: they ran, and none skipped.
package_tests=$(tests_run "$work/deb/build.log")
[ -n "$package_tests" ] || ci_fail "the package build ran no tests (its log holds no ctest summary)"
no_skipped_tests "the package build" "$work/deb/build.log"
packages=(vesprill libtessaly-dev libtessaly1)
for p in "${packages[@]}"; do
    ls "$work/deb/${p}"_*.deb
done
echo "-- lintian"
lintian --pedantic -I "$work"/deb/*.changes 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$work"/deb/*.changes >/dev/null 2>&1 || ci_fail "lintian reports errors"

stage "Debian packages: installed, checked and removed"
remove_packages() {
    dpkg -r "${packages[@]}" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap remove_packages EXIT
dpkg -i "$work"/deb/vesprill_*.deb "$work"/deb/libtessaly1_*.deb "$work"/deb/libtessaly-dev_*.deb >/dev/null
[ "$(command -v vesprill)" = /usr/bin/vesprill ]
man_page_says() { # section name text
    local page
    page=$(MANWIDTH=80 man "$1" "$2")
    grep -qF -- "$3" <<<"$page"
}
man_page_says 1 vesprill 'vesprill - delete the messages'
man_page_says 3 tessaly 'tessaly - C interface'
man_page_says 1 tessaly 'tessaly - look into'
bash tests/install/check_install.sh /usr build-release
dpkg -r "${packages[@]}" >/dev/null
for p in "${packages[@]}"; do
    ! dpkg -s "$p" >/dev/null 2>&1 || ci_fail "$p is still installed after dpkg -r"
done
echo "outside: clang RelWithDebInfo ($clang_tests tests) and gcc Release ($ci_test_count tests) passed;" \
    "the install checked; packages ${packages[*]} built ($package_tests tests), lintian-clean, installed," \
    "checked and removed"
