#!/bin/sh
# Builds the program alone, as the device runs it (release flags, no
# sanitizers), in a tree of its own: build_program.sh SOURCE TREE [TOOLCHAIN].
# Quiet unless the build fails; then its log is shown.
set -eu
src=$1 tree=$2 toolchain=${3:-}
mkdir -p "$tree"
log=$tree/build.log
set -- -DCMAKE_BUILD_TYPE=MinSizeRel -DUPG_STRIP=ON -DUPG_TESTS=OFF -DUPG_BENCH=OFF
[ -n "$toolchain" ] && set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
if ! { [ -f "$tree/build.ninja" ] || cmake -S "$src" -B "$tree" -G Ninja "$@"; } >"$log" 2>&1 ||
    ! cmake --build "$tree" --target upgrader >>"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
