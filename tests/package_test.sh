#!/bin/sh
# Builds the Debian packages (three, and python3-zubrix when the build has
# the Python module) and checks their metadata and contents, runs lintian on
# them when it is installed (no error, no warning), then unpacks them all
# into a scratch root with dpkg -x and builds the C++ and the C example
# against what they hold, and runs both, and the packaged Python module with
# the Python it was built for.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR VERSION CXX_COMPILER [PYTHON]
set -eu
build=$(cd "$1" && pwd) source=$2 version=$3 compiler=$4 python=${5:-}
for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" > /dev/null 2>&1 || { echo "$tool is not installed"; exit 77; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
. "$source/tests/example_checks.sh"

(cd "$build" && cpack -G DEB -B "$out" > "$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libdir=/usr/lib/$multiarch

# package, section, a dependency, files it must hold
check_package() {
    deb=$out/$1_${version}_$arch.deb
    [ -f "$deb" ] || fail "no package $1_${version}_$arch.deb: $(ls "$out")"
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = "$1" ] || fail "$1: Package: $(field Package)"
    [ "$(field Version)" = "$version" ] || fail "$1: Version: $(field Version)"
    [ "$(field Section)" = "$2" ] || fail "$1: Section: $(field Section)"
    [ "$(field Architecture)" = "$arch" ] || fail "$1: Architecture: $(field Architecture)"
    [ "$(field Maintainer)" = "zubrix developers <maintainers@zubrix.org>" ] || fail "$1: Maintainer: $(field Maintainer)"
    [ "$(field Homepage)" = https://zubrix.org ] || fail "$1: Homepage: $(field Homepage)"
    field Depends | grep -q "$3" || fail "$1: Depends lacks $3: $(field Depends)"
    dpkg-deb -c "$deb" | sed 's/ -> .*//' | awk '{print $NF}' | sed 's|^\./|/|' | sort > "$out/contents"
    shift 3
    for path in "$@" "/usr/share/doc/$(field Package)/copyright" "/usr/share/doc/$(field Package)/changelog.gz"; do
        grep -qx "$path" "$out/contents" || fail "$deb: $path is not in the package"
    done
    dpkg-deb -c "$deb" | grep '^-' | grep -v ' root/root ' && fail "$1: files not owned by root"
    dpkg-deb -I "$deb" | sed -n '/Package:/,$p'
}
check_package zubrix utils libc6 /usr/bin/zubrix /usr/share/man/man1/zubrix.1.gz /usr/bin/unzubrix /usr/bin/zubrixcat \
    /usr/share/man/man1/unzubrix.1.gz /usr/share/man/man1/zubrixcat.1.gz /usr/share/bash-completion/completions/zubrix
check_package libzubrix1 libs libstdc++6 "$libdir/libzubrix.so.$version" "$libdir/libzubrix.so.1"
dpkg-deb --ctrl-tarfile "$out/libzubrix1_${version}_$arch.deb" | tar -xO ./shlibs |
    grep -qx "libzubrix 1 libzubrix1 (>= $version)" || fail "libzubrix1: shlibs"
dpkg-deb --ctrl-tarfile "$out/libzubrix1_${version}_$arch.deb" | tar -t | grep -Eq 'postinst|postrm' &&
    fail "libzubrix1: maintainer scripts where the ldconfig trigger belongs"
dpkg-deb --ctrl-tarfile "$out/libzubrix1_${version}_$arch.deb" | tar -xO ./symbols | grep -q '^ zubrix_compress@ZUBRIX_1.0 ' ||
    fail "libzubrix1: no symbols file"
check_package libzubrix-dev libdevel "libzubrix1 (= $version)" /usr/include/zubrix/zubrix.h \
    /usr/include/zubrix/zubrix_c.h "$libdir/libzubrix.a" "$libdir/libzubrix.so" "$libdir/pkgconfig/zubrix.pc" \
    "$libdir/cmake/zubrix/zubrixConfig.cmake" "$libdir/cmake/zubrix/zubrixTargets.cmake"
for package in libzubrix1 libzubrix-dev; do
    multiarch_field=$(dpkg-deb -f "$out/${package}_${version}_$arch.deb" Multi-Arch)
    [ "$multiarch_field" = same ] || fail "$package: Multi-Arch: $multiarch_field"
done
if [ -n "$python" ]; then
    extension=$("$python" -c 'import sysconfig; print("_zubrix" + sysconfig.get_config_var("EXT_SUFFIX"))')
    check_package python3-zubrix python "python3 (>= 3.11)" /usr/lib/python3/dist-packages/zubrix/__init__.py \
        "/usr/lib/python3/dist-packages/zubrix/$extension" /usr/lib/python3/dist-packages/zubrix/__init__.pyi
    dpkg-deb -f "$out/python3-zubrix_${version}_$arch.deb" Depends | grep -q libstdc++6 ||
        fail "python3-zubrix: no dependencies from dpkg-shlibdeps"
fi

if command -v lintian > /dev/null 2>&1; then
    lintian --pedantic -I "$out"/*.deb > "$out/lintian.log" 2>&1 || true
    grep -E '^[EW]: ' "$out/lintian.log" && fail "lintian reports errors or warnings"
    echo "lintian --pedantic -I:"
    grep -E '^[A-Z]: ' "$out/lintian.log" || true
else
    echo "lintian is not installed: the packages are not checked with it"
fi

root=$out/root
for deb in "$out"/*.deb; do dpkg -x "$deb" "$root"; done
check_exports "$root$libdir/libzubrix.so.1"
# The prefix is written as the plain /usr, so pkg-config leaves out the
# system folder: nothing to add for the headers.
grep -qx 'prefix=/usr' "$root$libdir/pkgconfig/zubrix.pc" || fail "zubrix.pc: $(head -n 1 "$root$libdir/pkgconfig/zubrix.pc")"
if command -v pkg-config > /dev/null 2>&1; then
    cflags=$(PKG_CONFIG_PATH=$root$libdir/pkgconfig pkg-config --cflags zubrix)
    [ -z "$cflags" ] || fail "pkg-config --cflags zubrix on the package's file: $cflags"
fi
"$root/usr/bin/zubrix" 0 2>&1 | grep -q "To compress" || fail "the packaged program does not run"
flags="-I$root/usr/include -L$root$libdir"
# shellcheck disable=SC2086
"$compiler" -std=c++17 "$source/examples/round_trip.cpp" $flags -lzubrix -o "$out/round_trip" ||
    fail "building the C++ example against the packages"
LD_LIBRARY_PATH=$root$libdir check_example "packages, C++" "$version" "$out/round_trip"
if command -v cc > /dev/null 2>&1; then
    # shellcheck disable=SC2086
    cc -std=c99 -Wall -Werror "$source/examples/round_trip.c" $flags -lzubrix -o "$out/round_trip_c" ||
        fail "building the C example against the packages"
    LD_LIBRARY_PATH=$root$libdir check_c_example "packages, C" "$version" "$out/round_trip_c"
    # shellcheck disable=SC2086
    cc -std=c99 -Wall -Werror "$source/examples/stream_bytes.c" $flags -lzubrix -o "$out/stream_bytes" ||
        fail "building the incremental C example against the packages"
    LD_LIBRARY_PATH=$root$libdir check_stream_example "packages, C, incremental" "$version" "$out/stream_bytes"
else
    echo "no C compiler (cc): the C example is skipped"
fi
check_python_example "$source/examples/round_trip.py" "$root$libdir/libzubrix.so.1" "$version"
if [ -n "$python" ]; then
    PYTHONPATH=$root/usr/lib/python3/dist-packages "$python" -c '
import io, sys, tarfile, zubrix
assert zubrix.__file__.startswith(sys.argv[1]) and zubrix.__version__ == sys.argv[2], zubrix.__file__
data = io.BytesIO()
with zubrix.open(data, "wb", 0) as f, tarfile.open(fileobj=f, mode="w|") as tar:
    tar.add(sys.argv[3], arcname="README.md")
data.seek(0)
with zubrix.open(data) as f, tarfile.open(fileobj=f, mode="r|") as tar:
    assert [member.name for member in tar] == ["README.md"]
' "$root" "$version" "$source/README.md" || fail "the packaged Python module"
fi
