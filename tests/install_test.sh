#!/bin/sh
# Installs the build into a fresh prefix and builds the example program
# against it, once through find_package(zubrix) and once through
# pkg-config, then runs both.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION CXX_COMPILER
set -eu
build=$1 source=$2 version=$3 compiler=$4
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix/usr" > /dev/null
for file in bin/zubrix include/zubrix/zubrix.h lib/libzubrix.a lib/cmake/zubrix/zubrixConfig.cmake \
    lib/cmake/zubrix/zubrixConfigVersion.cmake lib/pkgconfig/zubrix.pc; do
    [ -f "$prefix/usr/$file" ] || fail "not installed: $file"
done
ls "$prefix"/usr/share/man/man1/zubrix.1* > /dev/null 2>&1 || fail "man page not installed"
# What is installed must run on any machine of the architecture.
if grep -l -- '-march=native' "$build"/CMakeFiles/zubrix*.dir/flags.make "$prefix"/usr/lib/cmake/zubrix/* \
    "$prefix/usr/lib/pkgconfig/zubrix.pc"; then
    fail "built or installed for this machine's processor only (-march=native)"
fi

check() { # name, program
    output=$("$2") || fail "$1: the example failed: $output"
    [ "$(printf '%s\n' "$output" | wc -l)" -eq 2 ] &&
        printf '%s\n' "$output" | head -n 1 | grep -Eq "^zubrix $version: 15360 -> [0-9]+ bytes, restored exactly$" &&
        [ "$(printf '%s\n' "$output" | tail -n 1)" = "decompressing the text itself: Not a zubrix file" ] ||
        fail "$1: unexpected output: $output"
    echo "$1: $output"
}

cmake -S "$source/examples" -B "$prefix/example" -DCMAKE_PREFIX_PATH="$prefix/usr" -DCMAKE_CXX_COMPILER="$compiler" > "$prefix/configure.log" ||
    { cat "$prefix/configure.log"; fail "configuring the example with find_package"; }
cmake --build "$prefix/example" > "$prefix/build.log" || { cat "$prefix/build.log"; fail "building the example"; }
check find_package "$prefix/example/round_trip"

if command -v pkg-config > /dev/null 2>&1; then
    flags=$(PKG_CONFIG_PATH="$prefix/usr/lib/pkgconfig" pkg-config --cflags --libs zubrix)
    [ "$(PKG_CONFIG_PATH="$prefix/usr/lib/pkgconfig" pkg-config --modversion zubrix)" = "$version" ] ||
        fail "pkg-config version"
    # shellcheck disable=SC2086
    "$compiler" -std=c++17 "$source/examples/round_trip.cpp" $flags -o "$prefix/round_trip_pc" ||
        fail "building the example with pkg-config"
    check pkg-config "$prefix/round_trip_pc"
else
    echo "pkg-config is not installed: that half is skipped"
fi
