#!/bin/sh
# install_test.sh BUILD_DIR VERSION TARGET_BUILD_DIR
#
# Installs BUILD_DIR into a temporary prefix and runs the installed tools
# from there; then makes the Debian package and reads its control data and
# file list. Everything it makes lives in one temporary folder.
set -eu
build=$1 version=$2 target=$3
source=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/install-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# check WHAT COMMAND...: COMMAND must succeed.
check() {
    what=$1
    shift
    "$@" >"$tmp/out" 2>&1 || { fail "$what"; sed 's/^/    /' "$tmp/out" >&2; }
}

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log" >&2; echo "FAIL: cmake --install" >&2; exit 1; }

# Every tool answers --version with the project's version, from the prefix.
for tool in rompack devsim packtrial ipc-listen; do
    got=$("$prefix/bin/$tool" --version 2>&1) || fail "$tool --version: exit status $?"
    [ "$got" = "$tool $version" ] || fail "$tool --version printed '$got', not '$tool $version'"
done

# The man pages, made from the tools' help.
# A subcommand's own option (json: rompack inspect's, timeout: devsim run's)
# shows that the page holds every subcommand's help.
for page in rompack:json devsim:timeout; do
    tool=${page%%:*} option=${page#*:}
    page=$prefix/share/man/man1/$tool.1.gz
    if ! gzip -dc "$page" 2>/dev/null | grep -q "^\.TH $(echo "$tool" | tr a-z A-Z) "; then
        fail "$page is missing or not a man page of $tool"
    elif ! gzip -dc "$page" | grep -qF -- "\\-\\-$option"; then
        fail "$page does not hold the subcommands' options (--$option)"
    fi
done

# The reports' schemas, as in the source tree.
for f in run-report sweep-report trial-report; do
    cmp -s "$source/schemas/$f.schema.json" "$prefix/share/upgrader/schemas/$f.schema.json" ||
        fail "$prefix/share/upgrader/schemas/$f.schema.json is not schemas/$f.schema.json"
done

# The example pack, built and inspected with the installed rompack.
examples=$prefix/share/doc/upgrader/examples
check "rompack build of the installed example" \
    "$prefix/bin/rompack" build "$examples/example.ini" -o "$tmp/example.rom"
"$prefix/bin/rompack" inspect "$tmp/example.rom" >"$tmp/inspect" 2>&1 ||
    fail "rompack inspect of the example: exit status $?"
grep -q '^result: OK' "$tmp/inspect" || fail "rompack inspect of the example: no 'result: OK'"

# devsim from the prefix: a device starts and ends; its busybox is found.
check "devsim run -q -- /bin/true from the prefix" "$prefix/bin/devsim" run -q -- /bin/true
# The upgrader devsim installs on its devices is the one beside its binary,
# not the build tree's: a stand-in put there is what the device runs.
beside=$prefix/libexec/upgrader/upgrader
[ -x "$beside" ] || fail "no native upgrader beside devsim ($beside)"
printf '#!/bin/sh\necho stand-in upgrader ran\n' >"$beside"
check "devsim run of the default upgrader" \
    "$prefix/bin/devsim" run -q --report "$tmp/run.json" -- /basic/bin/upgrader
grep -q '"stand-in upgrader ran"' "$tmp/run.json" ||
    fail "devsim did not run the upgrader installed beside it"

# The target's binaries come along exactly when the target build is there.
for f in upgrade/upgrader tools/packtrial/packtrial tools/ipc-listen/ipc-listen; do
    installed=$prefix/share/upgrader/mipsel/${f##*/}
    if [ -f "$target/$f" ]; then
        cmp -s "$target/$f" "$installed" || fail "$installed is not $target/$f"
    elif [ -e "$installed" ]; then
        fail "$installed installed without a target build"
    fi
done

# The Debian package: its dependencies and its files.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
set -- "$tmp"/pkg/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { echo "FAIL: cpack made no one .deb: $*" >&2; exit 1; }
deb=$1
dpkg-deb --info "$deb" >"$tmp/info"
dpkg-deb --contents "$deb" >"$tmp/contents"
[ "$(dpkg-deb --field "$deb" Package)" = upgrader-tools ] || fail "package name"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "package version"
depends=$(dpkg-deb --field "$deb" Depends)
for p in busybox-static fuse3 libfuse3-3 libseccomp2 libnettle8 libstdc++6 libc6; do
    echo "$depends" | tr ',' '\n' | sed 's/^ *//' | grep -q "^$p\( \|$\)" ||
        fail "Depends lacks $p: $depends"
done
grep -q ' postrm ' "$tmp/info" || fail "no postrm in the package"
for f in ./usr/bin/rompack ./usr/bin/packtrial ./usr/bin/ipc-listen \
    ./usr/libexec/upgrader/devsim ./usr/libexec/upgrader/upgrader \
    ./usr/share/man/man1/rompack.1.gz ./usr/share/man/man1/devsim.1.gz \
    ./usr/share/doc/upgrader/examples/example.ini \
    ./usr/share/upgrader/schemas/run-report.schema.json \
    ./usr/share/upgrader/schemas/sweep-report.schema.json \
    ./usr/share/upgrader/schemas/trial-report.schema.json; do
    grep -q " $f\$" "$tmp/contents" || fail "package lacks $f"
done
grep -q ' ./usr/bin/devsim -> \.\./libexec/upgrader/devsim$' "$tmp/contents" ||
    fail "package lacks the link /usr/bin/devsim"
if grep -q 'mipsel' "$tmp/contents"; then
    fail "the target's binaries are in the host package"
fi
if [ "$failures" -ne 0 ]; then
    echo "--- dpkg-deb --info" >&2
    cat "$tmp/info" >&2
    echo "--- dpkg-deb --contents" >&2
    cat "$tmp/contents" >&2
    exit 1
fi
echo "install test: the installed tools run; $(basename "$deb") holds them"
