#!/bin/sh
# Builds the Debian package and checks its metadata and its contents list.
# Usage: package_test.sh BUILD_DIR VERSION
set -eu
build=$(cd "$1" && pwd) version=$2
for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" > /dev/null 2>&1 || { echo "$tool is not installed"; exit 77; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$out" > "$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack"; }
deb=$(ls "$out"/zubrix_"$version"_*.deb 2>/dev/null) || fail "no package zubrix_${version}_ARCH.deb: $(ls "$out")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zubrix ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
field Maintainer | grep -Eq '^[^<]+ <[^>]+@[^>]+>$' || fail "Maintainer: $(field Maintainer)"
field Description | head -n 1 | grep -q 'compressor' || fail "Description: $(field Description)"
# The program links the C and C++ runtimes, so the dependencies come from them.
for library in libc6 libstdc++6; do
    field Depends | grep -q "$library" || fail "Depends lacks $library: $(field Depends)"
done

dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' | sort > "$out/contents"
for path in /usr/bin/zubrix /usr/include/zubrix/zubrix.h /usr/lib/libzubrix.a \
    /usr/lib/cmake/zubrix/zubrixConfig.cmake /usr/lib/cmake/zubrix/zubrixConfigVersion.cmake \
    /usr/lib/cmake/zubrix/zubrixTargets.cmake /usr/lib/pkgconfig/zubrix.pc; do
    grep -qx "$path" "$out/contents" || fail "$path is not in the package"
done
grep -Eqx '/usr/share/man/man1/zubrix\.1(\.gz)?' "$out/contents" || fail "the man page is not in the package"
dpkg-deb -c "$deb" | grep '^-' | grep -v ' root/root ' && fail "files not owned by root"
dpkg-deb -I "$deb" | sed -n '/Package:/,$p'
