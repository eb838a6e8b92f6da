#!/bin/sh
# Installs the build into a fresh prefix and builds the examples against it:
# the C++ one with the shared and the static library and the C one, through
# find_package(zubrix), then the C++ and C ones through pkg-config; runs them
# all, and the Python one through ctypes when python3 is there. Checks the
# shared library's soname and that it exports the public interface alone.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION LIBDIR CXX_COMPILER
set -eu
build=$1 source=$2 version=$3 libdir=$4 compiler=$5
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
. "$source/tests/example_checks.sh"

cmake --install "$build" --prefix "$prefix/usr" > /dev/null
lib=$prefix/usr/$libdir
for file in bin/zubrix include/zubrix/zubrix.h include/zubrix/zubrix_c.h "$libdir/libzubrix.a" \
    "$libdir/libzubrix.so.$version" "$libdir/cmake/zubrix/zubrixConfig.cmake" \
    "$libdir/cmake/zubrix/zubrixConfigVersion.cmake" "$libdir/pkgconfig/zubrix.pc"; do
    [ -f "$prefix/usr/$file" ] || fail "not installed: $file"
done
[ "$(readlink "$lib/libzubrix.so")" = libzubrix.so.1 ] && [ "$(readlink "$lib/libzubrix.so.1")" = "libzubrix.so.$version" ] ||
    fail "the library links: $(ls -l "$lib"/libzubrix.so*)"
ls "$prefix"/usr/share/man/man1/zubrix.1* > /dev/null 2>&1 || fail "man page not installed"
[ -f "$prefix/usr/share/bash-completion/completions/zubrix" ] || fail "bash completion not installed"
# The names that choose restoring run the program and restore.
printf 'a name in a pipe\n' | "$prefix/usr/bin/zubrix" -0 | "$prefix/usr/bin/unzubrix" |
    "$prefix/usr/bin/zubrix" -0 | "$prefix/usr/bin/zubrixcat" | grep -qx 'a name in a pipe' ||
    fail "unzubrix and zubrixcat do not restore"
# What is installed must run on any machine of the architecture.
if grep -l -- '-march=native' "$build"/CMakeFiles/zubrix*.dir/flags.make "$lib"/cmake/zubrix/* \
    "$lib/pkgconfig/zubrix.pc"; then
    fail "built or installed for this machine's processor only (-march=native)"
fi
check_exports "$lib/libzubrix.so.1"
# The static library is position-independent: it links into a shared object.
printf '#include <zubrix/zubrix_c.h>\nint pluginCompress(const void* d, size_t n, void* a, size_t c, size_t* s) { return zubrix_compress(d, n, a, c, s, 0, 0, 0); }\n' |
    "$compiler" -x c++ -shared -fPIC -I"$prefix/usr/include" - -x none "$lib/libzubrix.a" -o "$prefix/plugin.so" ||
    fail "libzubrix.a does not link into a shared object"

cmake -S "$source/examples" -B "$prefix/example" -DCMAKE_PREFIX_PATH="$prefix/usr" -DCMAKE_CXX_COMPILER="$compiler" \
    > "$prefix/configure.log" || { cat "$prefix/configure.log"; fail "configuring the examples with find_package"; }
cmake --build "$prefix/example" > "$prefix/build.log" || { cat "$prefix/build.log"; fail "building the examples"; }
check_example find_package "$version" "$prefix/example/round_trip"
check_example "find_package, static" "$version" "$prefix/example/round_trip_static"
check_c_example "find_package, C" "$version" "$prefix/example/round_trip_c"
check_stream_example "find_package, C, incremental" "$version" "$prefix/example/stream_bytes"
ldd "$prefix/example/round_trip_static" | grep -q libzubrix && fail "round_trip_static links the shared library"

if command -v pkg-config > /dev/null 2>&1; then
    export PKG_CONFIG_PATH="$lib/pkgconfig"
    [ "$(pkg-config --modversion zubrix)" = "$version" ] || fail "pkg-config version"
    cflags=$(pkg-config --cflags zubrix)
    [ "${cflags% }" = "-I$prefix/usr/include" ] || fail "pkg-config --cflags: $cflags"
    # shellcheck disable=SC2046
    "$compiler" -std=c++17 "$source/examples/round_trip.cpp" $(pkg-config --cflags --libs zubrix) \
        -o "$prefix/round_trip_pc" || fail "building the example with pkg-config"
    LD_LIBRARY_PATH="$lib" check_example pkg-config "$version" "$prefix/round_trip_pc"
    if command -v cc > /dev/null 2>&1; then
        # shellcheck disable=SC2046
        cc -std=c99 -Wall -Werror "$source/examples/round_trip.c" -static-libgcc \
            $(pkg-config --cflags zubrix) "$lib/libzubrix.a" $(pkg-config --static --libs-only-l zubrix | sed 's/-lzubrix//') \
            -o "$prefix/round_trip_c_pc" || fail "building the C example on the static library with pkg-config --static"
        check_c_example "pkg-config --static, C" "$version" "$prefix/round_trip_c_pc"
    fi
else
    echo "pkg-config is not installed: that part is skipped"
fi
check_python_example "$source/examples/round_trip.py" "$lib/libzubrix.so.1" "$version"
