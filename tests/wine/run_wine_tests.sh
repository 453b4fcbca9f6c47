#!/usr/bin/env bash
# The Windows build, tested under wine: builds tessaly.dll, vesprill.exe,
# vesprill-dll.exe and the toolkit tessaly.exe with the MinGW-w64
# cross-compiler, checks that vesprill-dll.exe binds the DLL by ordinal and
# tessaly.exe binds it too, runs the Win32 platform tests, runs purges with
# both Windows programs and the Linux program on areas that the Windows and
# the Linux build wrote, comparing the files byte for byte, and runs every
# toolkit command on Windows and on Linux on copies of the same areas. Installs the cross-compiler and wine when they are missing (as root);
# fails, saying what is missing, when it cannot. The last line counts the
# checks that passed and failed.
#
#   tests/wine/run_wine_tests.sh   (LINUX_BUILD, WIN_BUILD, JOBS may be set)
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
# Build directories, relative to the source tree when not absolute; the
# programs run from other directories.
linux_build=$(realpath -m "${LINUX_BUILD:-build}")
win_build=$(realpath -m "${WIN_BUILD:-build-win}")
jobs=${JOBS:-4}
mingw=x86_64-w64-mingw32

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "PASS $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1"; }
# check NAME COMMAND...: one test, passed when the command succeeds.
check() {
    local name=$1
    shift
    if "$@"; then pass "$name"; else fail "$name"; fi
}
finish() {
    echo "wine tests: $passed passed, $failed failed"
    [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
    exit
}

# ---- tools ----
# The tools that are missing, each followed by a blank.
missing_tools() {
    local tool
    for tool in $mingw-g++-posix $mingw-objdump wine wineboot wineserver; do
        command -v "$tool" >/dev/null || printf '%s ' "$tool"
    done
    [ -f /usr/src/googletest/googletest/CMakeLists.txt ] || printf '%s ' "the GoogleTest sources"
}
missing=$(missing_tools)
if [ -n "$missing" ]; then
    echo "== installing the MinGW-w64 cross-compiler and wine"
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
        echo "wine tests FAILED: missing ${missing% }, which cannot be installed here (needs root and apt-get);" \
            ".ci/run --skip wine leaves the stage out"
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    if ! { apt-get update -qq && apt-get install -y -qq g++-mingw-w64-x86-64-posix \
        binutils-mingw-w64-x86-64 wine wine64 googletest >/dev/null; }; then
        echo "wine tests FAILED: installing the cross-compiler and wine failed (missing ${missing% })"
        exit 1
    fi
    missing=$(missing_tools)
    if [ -n "$missing" ]; then
        echo "wine tests FAILED: still missing after the install: ${missing% }"
        exit 1
    fi
fi

# ---- builds ----
echo "== building the Windows deliverables"
if ! { cmake -S . -B "$win_build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null &&
    cmake --build "$win_build" -j "$jobs" &&
    cmake --build "$win_build" -j "$jobs" --target win32_platform_test maintenance_dll; }; then
    fail "Windows build"
    finish
fi
pass "Windows build"
if ! { cmake -S . -B "$linux_build" >/dev/null &&
    cmake --build "$linux_build" -j "$jobs" --target vesprill area_writer tessaly; }; then
    fail "Linux build"
    finish
fi

work=$(mktemp -d /tmp/tessaly-wine.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=d"
cleanup() {
    wineserver -k >/dev/null 2>&1 # the server of this run's own prefix
    rm -rf "$work"
}
trap cleanup EXIT

# ---- the binding: ordinals in, ordinals out ----
# The imports a program takes from tessaly.dll, one "ordinal" or "name" per line.
dll_imports() {
    $mingw-objdump -p "$1" | awk '
        /DLL Name:/ { in_dll = ($3 == "tessaly.dll"); next }
        in_dll && NF == 0 { in_dll = 0 }
        in_dll && $1 ~ /^[0-9a-f]+$/ {
            if ($1 ~ /^8000000000000/ && $3 == "<none>") print $2 + 0; else print $3
        }'
}
imports_by_ordinal_only() {
    local got
    got=$(dll_imports "$win_build/vesprill-dll.exe" | sort -n | tr '\n' ' ')
    [ "$got" = "1 2 4 " ] || { echo "vesprill-dll.exe imports from tessaly.dll: $got"; return 1; }
}
static_program_imports_no_dll() {
    ! $mingw-objdump -p "$win_build/vesprill.exe" | grep -qi 'DLL Name: tessaly.dll'
}
# Ordinals 1, 2 and 4 are exported without names; the others keep theirs.
dll_exports_ordinals() {
    local dump
    dump=$($mingw-objdump -p "$win_build/tessaly.dll")
    for ordinal in 1 2 4; do
        grep -q "+base\[ *$ordinal\]" <<<"$dump" || { echo "ordinal $ordinal not exported"; return 1; }
    done
    ! grep -Eq '\] (open_area|open_api|close_api)$' <<<"$dump" || { echo "a fixed ordinal carries a name"; return 1; }
    grep -q '\] validate_area$' <<<"$dump"
}
# Every entry point the public headers declare has its ordinal, and the
# ordinals are distinct.
every_entry_point_has_an_ordinal() {
    local declared exported missing
    declared=$(grep -h 'TESSALY_API' include/tessaly/*.h | grep -v '#' |
        sed -E 's/\(.*//; s/;.*//; s/.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)$/\1/' | sort -u)
    exported=$(awk '$2 ~ /^@[0-9]+$/ { print $1 }' lib/tessaly.def | sort -u)
    missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
    [ -z "$missing" ] || { echo "without an ordinal: $missing"; return 1; }
    [ -z "$(awk '$2 ~ /^@/ { print $2 }' lib/tessaly.def | sort | uniq -d)" ]
}
check "every public entry point has an ordinal" every_entry_point_has_an_ordinal
check "vesprill-dll.exe imports ordinals 1, 2 and 4 of tessaly.dll and nothing else from it" imports_by_ordinal_only
check "vesprill.exe has the library linked in" static_program_imports_no_dll
check "tessaly.dll exports ordinals 1, 2 and 4 without names" dll_exports_ordinals

# ---- wine ----
echo "== starting wine"
# A new prefix takes about 700 MB; wine fails to load its own DLLs, with
# nothing clearer to say, when the disk is full. Tried twice, each time in a
# new prefix, as a first boot can also die of a server left over.
start_wine() {
    local attempt
    for attempt in 1 2; do
        wineserver -k >/dev/null 2>&1
        rm -rf "$WINEPREFIX"
        if wineboot -i >"$work/wineboot.log" 2>&1; then
            return 0
        fi
        echo "wineboot failed (attempt $attempt):"
        cat "$work/wineboot.log"
        df -h "$work" | sed 's/^/  /'
    done
    return 1
}
if ! start_wine; then
    fail "wine prefix"
    finish
fi

# run_win DIR OUT EXE ARGS...: runs a Windows program in DIR, its output
# (line ends made LF) in OUT; the program's exit status.
run_win() {
    local dir=$1 out=$2
    shift 2
    (cd "$dir" && wine "$@" </dev/null 2>&1) | tr -d '\r' >"$out"
    return "${PIPESTATUS[0]}"
}
# run_linux DIR OUT PROGRAM ARGS...
run_linux() {
    local dir=$1 out=$2
    shift 2
    (cd "$dir" && "$@" </dev/null >"$out" 2>&1)
}
# The Windows form of a Linux path (wine maps drive Z: to /).
win_path() { printf 'Z:%s' "${1//\//\\}"; }

# Every test ran and passed: none skipped, and not none at all.
platform_tests() {
    run_win "$work" "$work/platform.log" "$win_build/win32_platform_test.exe" &&
        grep -Eq '^\[  PASSED  \] [1-9][0-9]* tests?\.$' "$work/platform.log" &&
        ! grep -q '^\[  SKIPPED \]' "$work/platform.log" ||
        { cat "$work/platform.log"; return 1; }
}
check "Win32 platform layer" platform_tests

# A damaged base written byte by byte, checked, repaired and packed through
# the maintenance calls of tessaly.dll.
maintenance_through_the_dll() {
    local dir=$work/maintenance
    mkdir -p "$dir"
    cp "$win_build/maintenance_dll.exe" "$win_build/tessaly.dll" "$dir/"
    run_win "$dir" "$dir/out" maintenance_dll.exe "$(win_path "$dir")" &&
        grep -q '^consumer: .* ok$' "$dir/out" || { cat "$dir/out"; return 1; }
}
check "check, repair and pack of a damaged base through tessaly.dll" maintenance_through_the_dll

# The DLL program does not start without tessaly.dll; the static one does.
binding_needs_the_dll() {
    local alone=$work/alone
    mkdir -p "$alone"
    cp "$win_build/vesprill.exe" "$win_build/vesprill-dll.exe" "$alone/"
    run_win "$alone" "$alone/static.out" vesprill.exe none.cfg || return 1
    grep -q '^VESPRILL ' "$alone/static.out" || return 1
    if run_win "$alone" "$alone/dll.out" vesprill-dll.exe none.cfg; then return 1; fi
    ! grep -q '^VESPRILL ' "$alone/dll.out"
}
check "vesprill-dll.exe binds tessaly.dll, vesprill.exe stands alone" binding_needs_the_dll

win_programs=("$win_build/vesprill.exe" "$win_build/vesprill-dll.exe")

# Areas that do not exist: each Windows program prints what the Linux one
# prints, and exits 0.
cant_open() {
    local dir=$work/cant-open
    mkdir -p "$dir"
    printf 'area missing-dir\nT spam\n\narea $missing-base\nS spam\n\narea %s\nB spam\n' \
        "$(win_path "$dir")\\nowhere\\" >"$dir/purge.cfg"
    run_linux "$dir" "$dir/linux.out" "$linux_build/vesprill" purge.cfg || return 1
    [ "$(grep -c "^Can't open message area \`" "$dir/linux.out")" -eq 3 ] || return 1
    for program in "${win_programs[@]}"; do
        run_win "$dir" "$dir/win.out" "$program" purge.cfg || return 1
        diff -u "$dir/linux.out" "$dir/win.out" || return 1
    done
}
check "both Windows programs report areas they cannot open" cant_open

# ---- purges of areas written by either build ----
# Both builds write the same areas (area_writer, clock pinned); every program
# purges a copy of each; the results are compared byte for byte. Storage
# types: dir, the directory area; base, the indexed base.
storage_types=(dir base)

# write_area TYPE linux|windows DIR: the area "TYPE-area" in DIR.
write_area() {
    local type=$1 dir=$3
    mkdir -p "$dir"
    if [ "$2" = linux ]; then
        (cd "$dir" && "$linux_build/area_writer" "$type" "$type-area")
    else
        run_win "$dir" "$dir/writer.log" "$win_build/area_writer.exe" "$type" "$type-area" &&
            rm "$dir/writer.log"
    fi
}
# The configuration for the area NAME of TYPE.
purge_config() {
    local prefix=
    [ "$1" = base ] && prefix=\$
    printf 'area %s%s\nS spam\nF spammer\nB buy now\nT lover\n' "$prefix" "$2"
}
# What the purge prints for it: in the directory area the numbers stay; in
# the indexed base the following messages move down after each deletion.
purge_output() {
    head -n 4 "$work/cant-open/linux.out" # the banner, its notice and the empty lines
    echo "Scanning $2:"
    local numbers="2 3 4 7 8 9"
    [ "$1" = base ] && numbers="2 2 2 4 4 4"
    paste -d '' <(printf 'Nuked #%s - Found\n' $numbers) - <<'EOF'
 `Cheap SPAM offer'
 `buy now'
 `Spammer Joe'
 `more spam'
 `spam again'
 `spam lover'
EOF
}
same_tree() { diff -r "$1" "$2"; }

written=$work/written
purged=$work/purged
# purge_copy TYPE linux|windows PROGRAM [full]: purges a copy of what that
# build wrote with PROGRAM (linux: the Linux vesprill; else a Windows
# program) and compares what it prints. The area is named as in the
# writer's directory, or with "full" by its full Windows path (the
# directory area's with a trailing backslash); the indexed base keeps the
# name in its header, so only areas named alike end alike.
purge_copy() {
    local type=$1 program=$3 dir name=$1-area
    dir=$purged/$type-$2-$(basename "$program")${4:+-$4}
    mkdir -p "$purged"
    cp -r "$written/$type-$2" "$dir"
    if [ "${4:-}" = full ]; then
        name="$(win_path "$dir")\\$type-area"
        [ "$type" = dir ] && name+=\\
    fi
    purge_config "$type" "$name" >"$dir/purge.cfg"
    if [ "$program" = linux ]; then
        run_linux "$dir" "$dir.out" "$linux_build/vesprill" purge.cfg || return 1
    else
        run_win "$dir" "$dir.out" "$program" purge.cfg || return 1
    fi
    rm "$dir/purge.cfg"
    purge_output "$type" "$name" >"$dir.expected"
    diff -u "$dir.expected" "$dir.out"
}
# What a Windows program left is read by the Linux build: purging it again
# finds nothing more.
nothing_left_to_purge() {
    local type=$1 dir=$2
    purge_config "$type" "$type-area" >"$dir/purge.cfg"
    run_linux "$dir" "$dir.again" "$linux_build/vesprill" purge.cfg || return 1
    rm "$dir/purge.cfg"
    grep -q '^Scanning' "$dir.again" && ! grep -q '^Nuked' "$dir.again"
}

both_builds_write_the_same_bytes() {
    write_area "$1" linux "$written/$1-linux" && write_area "$1" windows "$written/$1-windows" &&
        same_tree "$written/$1-linux" "$written/$1-windows"
}

for type in "${storage_types[@]}"; do
    check "$type: the Windows and the Linux build write the same area, byte for byte" \
        both_builds_write_the_same_bytes "$type"
    for writer in linux windows; do
        for program in linux "${win_programs[@]}"; do
            name=$(basename "$program")
            label=$name
            [ "$program" = linux ] && label="vesprill (Linux)"
            check "$type: $label purges the area the $writer build wrote" purge_copy "$type" "$writer" "$program"
            [ "$writer-$name" = linux-linux ] ||
                check "$type: ... leaving the bytes the Linux purge leaves" \
                    same_tree "$purged/$type-linux-linux" "$purged/$type-$writer-$name"
        done
    done
    for program in "${win_programs[@]}"; do
        name=$(basename "$program")
        check "$type: $name purges the area named by its full Windows path" \
            purge_copy "$type" windows "$program" full
        check "$type: ... and the Linux build reads what it left" \
            nothing_left_to_purge "$type" "$purged/$type-windows-$name-full"
    done
done

# ---- the toolkit ----
# tessaly.exe binds tessaly.dll (by the names it exports: the toolkit uses
# more of the interface than the fixed ordinals) and does on Windows what the
# Linux toolkit does: each command runs on one copy of an area the Linux
# build wrote under each system, and what it prints, its exit status and the
# files it leaves are compared.
toolkit_win=$win_build/tessaly.exe
toolkit_linux=$linux_build/tessaly
toolkit_binds_the_dll() {
    [ -n "$(dll_imports "$toolkit_win")" ] || { echo "tessaly.exe imports nothing from tessaly.dll"; return 1; }
}
check "tessaly.exe binds tessaly.dll" toolkit_binds_the_dll

# toolkit_like_linux TYPE NAME ARGS...: ARGS (AREA standing for the area)
# run by both toolkits on copies of the TYPE area the Linux build wrote.
toolkit_like_linux() {
    local type=$1 name=$2 dir=$work/toolkit/$2
    shift 2
    local args=("${@//AREA/$type-area}") status_linux status_win
    mkdir -p "$dir"
    cp -r "$written/$type-linux" "$dir/linux" && cp -r "$written/$type-linux" "$dir/windows" || return 1
    purge_config "$type" "$type-area" | tee "$dir/linux/purge.cfg" >"$dir/windows/purge.cfg"
    run_linux "$dir/linux" "$dir/linux.out" "$toolkit_linux" "${args[@]}"
    status_linux=$?
    run_win "$dir/windows" "$dir/windows.out" "$toolkit_win" "${args[@]}"
    status_win=$?
    [ "$status_linux" -eq "$status_win" ] || { echo "exit status $status_linux on Linux, $status_win on Windows"; return 1; }
    # The system's reason for a failure is in each system's words.
    diff -u <(without_reasons <"$dir/linux.out") <(without_reasons <"$dir/windows.out") &&
        same_tree "$dir/linux" "$dir/windows"
}
without_reasons() { sed -E 's/^(tessaly: cannot [a-z]+ [^:]*): .*/\1: REASON/'; }
toolkit_commands=(
    "list:list AREA" "list-json:list --json AREA" "show:show AREA 3" "check:check AREA"
    "check-json:check --json AREA" "purge:purge purge.cfg" "purge-dry:purge --dry-run purge.cfg"
    "trim:trim --keep 2 AREA" "link:link AREA" "create:create new-area" "missing:list no-such-area")
base_commands=("repair:repair AREA" "pack:pack AREA" "create-base:create \$new-base")
for type in "${storage_types[@]}"; do
    commands=("${toolkit_commands[@]}")
    [ "$type" = base ] && commands+=("${base_commands[@]}")
    for entry in "${commands[@]}"; do
        # shellcheck disable=SC2086 # the command's words
        check "$type: tessaly ${entry#*:} on Windows as on Linux" \
            toolkit_like_linux "$type" "$type-${entry%%:*}" ${entry#*:}
    done
done

# A post from Windows (its date is the clock's, so only the rest is
# compared) is read back by the Linux toolkit as it was written.
toolkit_post_reads_back() {
    local type=$1 dir=$work/toolkit/$1-post
    mkdir -p "$dir" && cp -r "$written/$type-linux" "$dir/area" || return 1
    printf 'Hello from Windows.\nSecond line.\n' >"$dir/text.txt"
    run_win "$dir/area" "$dir/post.out" "$toolkit_win" post --from Sysop --to All \
        --subject "Windows post" --file ../text.txt "$type-area" || { cat "$dir/post.out"; return 1; }
    run_linux "$dir/area" "$dir/list.out" "$toolkit_linux" list "$type-area" || return 1
    grep -q 'Sysop.*All.*Windows post' "$dir/list.out" &&
        run_linux "$dir/area" "$dir/check.out" "$toolkit_linux" check "$type-area"
}
for type in "${storage_types[@]}"; do
    check "$type: tessaly post on Windows, read back on Linux" toolkit_post_reads_back "$type"
done

finish
