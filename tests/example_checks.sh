# The checks that install_test.sh and package_test.sh share: what each
# example prints, and what the shared library exports. Sourced; needs fail().

check_example() { # name, version, program
    output=$("$3") || fail "$1: the example failed: $output"
    [ "$(printf '%s\n' "$output" | wc -l)" -eq 2 ] &&
        printf '%s\n' "$output" | head -n 1 | grep -Eq "^zubrix $2: 15360 -> [0-9]+ bytes, restored exactly$" &&
        [ "$(printf '%s\n' "$output" | tail -n 1)" = "decompressing the text itself: Not a zubrix file" ] ||
        fail "$1: unexpected output: $output"
    echo "$1: $output"
}

check_c_example() { # name, version, program
    output=$("$3") || fail "$1: the example failed: $output"
    [ "$(printf '%s\n' "$output" | wc -l)" -eq 2 ] &&
        printf '%s\n' "$output" | head -n 1 |
        grep -Eq "^zubrix $2 \(C\): 15360 -> [0-9]+ bytes, restored exactly, 1 progress report\(s\)$" &&
        [ "$(printf '%s\n' "$output" | tail -n 1)" = "decompressing the text itself: Not a zubrix file" ] ||
        fail "$1: unexpected output: $output"
    echo "$1: $output"
}

check_stream_example() { # name, version, program
    output=$("$3") || fail "$1: the example failed: $output"
    printf '%s\n' "$output" | grep -Eqx "zubrix $2 \(C, incremental\): 15104 -> [0-9]+ bytes, fed one byte at a time, restored exactly, unused: NEXT RECORD" ||
        fail "$1: unexpected output: $output"
    echo "$1: $output"
}

check_python_example() { # script, library, version
    if ! command -v python3 > /dev/null 2>&1; then
        echo "python3 is not installed: the ctypes example is skipped"
        return 0
    fi
    output=$(python3 "$1" "$2") || fail "ctypes: the example failed: $output"
    printf '%s\n' "$output" | head -n 1 | grep -Eq "^zubrix $3 \(ctypes\): 122880 -> [0-9]+ bytes, restored exactly$" &&
        [ "$(printf '%s\n' "$output" | tail -n 1)" = \
            "stopped after 65536 of 122880 bytes: stopped by the progress function" ] ||
        fail "ctypes: unexpected output: $output"
    echo "ctypes: $output"
}

# The soname, and exports of the public interface alone: the C functions
# and those of namespace zubrix outside zubrix::detail, all versioned.
check_exports() { # library
    command -v readelf > /dev/null 2>&1 || { echo "readelf is not installed: the exports are not checked"; return 0; }
    readelf -d "$1" | grep -q 'Library soname: \[libzubrix.so.1\]' || fail "soname: $(readelf -d "$1" | grep SONAME)"
    unexpected=$(readelf --dyn-syms -W "$1" |
        awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" && $8 !~ /^ZUBRIX_[0-9.]+$/ {print $8}' |
        grep -Ev '^(zubrix_[a-z_]+|_ZNK?6zubrix[0-9]+[A-Za-z][A-Za-z0-9_]*)@@ZUBRIX_[0-9.]+$|^_ZN6zubrix6detail' || true)
    [ -z "$unexpected" ] || fail "exported beyond the public interface: $unexpected"
    readelf --dyn-syms -W "$1" | grep -q '_ZN6zubrix6detail' && fail "internals exported"
    return 0
}
