#!/bin/sh
# man_pages_test.sh SOURCE_DIR CMAKE CXX CC: configures a tree of its own in a
# folder whose path holds blanks, the source reached there through a link
# whose path holds them too, and makes the man pages. To keep it cheap the
# tree leaves devsim out (no pkg-config: its libraries are not looked for) and
# makes rompack's page, by the same rule as devsim's.
set -eu
src=$1 cmake=$2 cxx=$3 cc=$4
tmp=$(mktemp -d "${TMPDIR:-/tmp}/man pages XXXXXX")
trap 'rm -rf "$tmp"' EXIT
ln -s "$src" "$tmp/the source"
build="$tmp/a build"
fail() {
    echo "man_pages_test: $*" >&2
    exit 1
}

"$cmake" -S "$tmp/the source" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_COMPILER="$cc" -DUPG_TESTS=OFF -DUPG_BENCH=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON >"$tmp/configure.log" 2>&1 ||
    { cat "$tmp/configure.log" >&2; fail "configure failed"; }
"$cmake" --build "$build" --target man_pages >"$tmp/build.log" 2>&1 ||
    { cat "$tmp/build.log" >&2; fail "the man pages' build failed"; }

page="$build/man/rompack.1.gz"
[ -f "$page" ] || fail "no $page"
gzip -dc "$page" >"$tmp/rompack.1"
# The page names the tool by its name (a path with a blank in the usage line
# would be split into words), and holds every subcommand's subsection.
grep -q '^\.B rompack$' "$tmp/rompack.1" || fail "the synopsis does not name rompack: $(sed -n '/^\.SH SYNOPSIS/,+2p' "$tmp/rompack.1")"
for sub in build inspect; do
    grep -q "^\.SS \"rompack $sub:\"" "$tmp/rompack.1" || fail "no subsection for rompack $sub"
done
if grep -q "the source\|a build" "$tmp/rompack.1"; then
    fail "the page holds the tree's path: $(grep -m1 'the source\|a build' "$tmp/rompack.1")"
fi
echo "man_pages_test: rompack.1 made in '$build'"
