#!/usr/bin/env bash
# Checks an installed tessaly from outside, using nothing of the source tree
# but this directory's consumer and the demo writer of a build tree:
#
#   check_install.sh PREFIX BUILD_DIR
#
# PREFIX is where it was installed (/usr for the Debian packages); BUILD_DIR
# a build tree whose make_demo and vesprill (library linked in) give the
# demo areas and the purge output to compare with.
set -uo pipefail
prefix=$(realpath "$1")
build=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }
check() { local name=$1; shift; if "$@"; then pass "$name"; else fail "$name"; fi; }

libdir=$(dirname "$(find "$prefix"/lib* -name libtessaly.so.1 -print -quit 2>/dev/null)")
[ -e "$libdir/libtessaly.so.1" ] || { echo "FAIL: no libtessaly.so.1 under $prefix"; exit 1; }
if [ "$prefix" = /usr ]; then
    run_env=()
else
    run_env=(env LD_LIBRARY_PATH="$libdir")
fi

export PKG_CONFIG_LIBDIR="$libdir/pkgconfig" # this prefix only
version=$(pkg-config --modversion tessaly)

# ---- the files ----
library_files() {
    [ "$(readelf -d "$libdir/libtessaly.so.1" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')" = libtessaly.so.1 ] &&
    [ "$(readlink "$libdir/libtessaly.so")" = libtessaly.so.1 ] &&
    [ -f "$libdir/libtessaly.a" ] && [ -f "$prefix/include/tessaly/tessaly.h" ] &&
    [ -f "$libdir/cmake/tessaly/tessalyConfig.cmake" ] &&
    [ -f "$libdir/cmake/tessaly/tessalyConfigVersion.cmake" ] &&
    [ -f "$libdir/pkgconfig/tessaly.pc" ]
}
check "libtessaly.so.1 with its links, libtessaly.a, headers, CMake and pkg-config files" library_files

# The installed vesprill and toolkit bind the installed shared library; no
# installed program carries a run path into a build tree; the toolkit
# reports the installed version.
program_binding() {
    local program
    for program in "$prefix"/bin/vesprill "$prefix"/bin/tessaly; do
        [ -e "$program" ] || continue
        readelf -d "$program" | grep -q 'NEEDED.*\[libtessaly\.so\.1\]' ||
            { echo "$program: not bound to libtessaly.so.1"; return 1; }
        ! readelf -d "$program" | grep -Eq 'RUNPATH|RPATH' || { echo "$program: has a run path"; return 1; }
    done
    if [ -e "$prefix/bin/tessaly" ]; then
        "${run_env[@]}" "$prefix/bin/tessaly" --version | grep -q "$(pkg-config --modversion tessaly)" ||
            { echo "tessaly --version: $("${run_env[@]}" "$prefix/bin/tessaly" --version)"; return 1; }
    fi
}
check "installed vesprill and tessaly bound to libtessaly.so.1; no run path; tessaly --version" program_binding

man_pages() {
    local page warnings
    local pages=(man1/vesprill.1 man3/tessaly.3 man3/tessaly-maintenance.3)
    [ -e "$prefix/bin/tessaly" ] && pages+=(man1/tessaly.1)
    for page in "${pages[@]}"; do
        [ -f "$prefix/share/man/$page" ] || [ -f "$prefix/share/man/$page.gz" ] || { echo "missing $page"; return 1; }
    done
    for page in "$prefix"/share/man/man[13]/{vesprill,tessaly,tessaly-maintenance}.[13]*; do
        [ -e "$page" ] || continue
        warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || { echo "$page: $warnings"; return 1; }
    done
}
check "man pages present and free of warnings" man_pages

# Bash completion where bash-completion loads it, completing the installed
# toolkit's commands; the nightly job's examples among the documentation
# (the source install's directory, or the package's).
completion_and_examples() {
    local completions=$prefix/share/bash-completion/completions examples
    [ -f "$completions/tessaly" ] && [ -f "$completions/vesprill" ] || { echo "no completion in $completions"; return 1; }
    if [ -e "$prefix/bin/tessaly" ]; then
        PATH=$prefix/bin:$PATH "${run_env[@]}" bash -c 'source "$1"; COMP_WORDS=(tessaly l); COMP_CWORD=1; _tessaly; [[ " ${COMPREPLY[*]} " == *" list "* ]]' \
            _ "$completions/tessaly" || { echo "tessaly l<TAB> does not complete list"; return 1; }
    fi
    for examples in "$prefix/share/doc/tessaly/examples/nightly" "$prefix/share/doc/vesprill/examples"; do
        [ -f "$examples/tessaly-nightly.timer" ] && [ -f "$examples/tessaly-nightly.service" ] &&
            [ -f "$examples/tessaly-pack.timer" ] && [ -f "$examples/tessaly-pack.service" ] &&
            [ -f "$examples/tessaly.cron" ] && return 0
    done
    echo "no nightly-job examples under $prefix/share/doc"
    return 1
}
check "bash completion installed and completing; nightly-job examples installed" completion_and_examples

# ---- consumers ----
expect_ok() { # program...
    local dir out
    dir=$(mktemp -d -p "$work")
    out=$("$@" "$dir") || { echo "$out"; return 1; }
    [ "$out" = "consumer: $version ok" ] || { echo "$out"; return 1; }
}
not_bound_to_shared() { ! readelf -d "$1" | grep -q 'NEEDED.*libtessaly'; }


cmake_consumer() {
    local b=$work/cmake
    cmake -S "$here" -B "$b" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log" 2>&1 &&
        cmake --build "$b" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; return 1; }
    grep -q "^tessaly_DIR:PATH=$libdir/cmake/tessaly\$" "$b/CMakeCache.txt" || { echo "package found elsewhere"; return 1; }
    expect_ok "${run_env[@]}" "$b/consumer_shared" && expect_ok "$b/consumer_static" &&
        not_bound_to_shared "$b/consumer_static"
}
check "CMake find_package(tessaly): C consumer, shared and static" cmake_consumer

# A damaged base written byte by byte, checked, repaired and packed through
# tessaly/maintenance.h by a C program bound to the installed shared library.
maintenance_consumer() {
    local b=$work/cmake
    readelf -d "$b/maintenance_shared" | grep -q 'NEEDED.*\[libtessaly\.so\.1\]' ||
        { echo "maintenance_shared: not bound to libtessaly.so.1"; return 1; }
    expect_ok "${run_env[@]}" "$b/maintenance_shared"
}
check "C program checks, repairs and packs a damaged base through the installed shared library" maintenance_consumer

pkg_config_consumer() {
    local cc=${CC:-cc}
    # shellcheck disable=SC2046
    $cc -o "$work/pc_shared" "$here/consumer.c" $(pkg-config --cflags --libs tessaly) &&
    $cc -o "$work/pc_static" "$here/consumer.c" $(pkg-config --cflags tessaly) \
        $(pkg-config --static --libs tessaly | sed 's/-ltessaly\b/-l:libtessaly.a/') &&
    expect_ok "${run_env[@]}" "$work/pc_shared" && expect_ok "$work/pc_static" &&
        not_bound_to_shared "$work/pc_static"
}
check "pkg-config --cflags --libs tessaly: C consumer, shared and static" pkg_config_consumer

# The C++ interface from the installed headers alone; pkg-config cannot
# require a standard, so its file names the one tessaly.hpp needs.
cpp_consumer() {
    local std
    std=$(pkg-config --variable=cxxstd tessaly) && [ "$std" = c++20 ] || { echo "cxxstd: '$std'"; return 1; }
    # shellcheck disable=SC2046
    ${CXX:-c++} -std="$std" -o "$work/cpp_shared" "$here/consumer.cc" $(pkg-config --cflags --libs tessaly) &&
        expect_ok "${run_env[@]}" "$work/cpp_shared"
}
check "C++ consumer of tessaly.hpp through pkg-config, with the standard its file names" cpp_consumer

# A CMake project that sets no C++ standard: find_package's target brings C++20.
cmake_cpp_consumer() {
    local b=$work/cmake-cpp
    cmake -S "$here/cpp" -B "$b" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >"$work/cmake-cpp.log" 2>&1 &&
        cmake --build "$b" >>"$work/cmake-cpp.log" 2>&1 || { cat "$work/cmake-cpp.log"; return 1; }
    expect_ok "${run_env[@]}" "$b/consumer_cpp"
}
check "CMake find_package(tessaly): C++ consumer of tessaly.hpp with the default standard" cmake_cpp_consumer

# ---- the installed vesprill on the demo areas ----
installed_purge() {
    local a=$work/demo-built b=$work/demo-installed
    local make_demo built
    make_demo=$(find "$build" -name make_demo -type f -perm -u+x -print -quit)
    built=$(find "$build" -name vesprill -type f -perm -u+x -not -path '*/for-install/*' -print -quit)
    "$make_demo" "$a" >/dev/null && "$make_demo" "$b" >/dev/null || return 1
    (cd "$a" && "$built" vesprill.cfg >"$work/built.out") &&
    (cd "$b" && "${run_env[@]}" "$prefix/bin/vesprill" vesprill.cfg >"$work/installed.out") &&
    grep -q '^Nuked #' "$work/installed.out" &&
    diff "$work/built.out" "$work/installed.out" && diff -r "$a" "$b"
}
check "installed vesprill purges the demo areas as the build tree's does" installed_purge

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
