#!/bin/sh
# Usage: faults.sh ZUBRIX CASE
# Runs the built program ZUBRIX into one kind of fault (CASE, one of the
# functions below) in a fresh directory, and checks that it ends with the
# right message and status and changes no existing file but the named output.
# Ends with 0 when it does, 1 when it does not, 77 when the case cannot be
# made on this machine (it says why).
set -u
zubrix=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
case_name=$2
# The files of the case live in files/; the program's output is kept beside it.
work=$(mktemp -d)
trap 'umount "$work/files/small" 2> /dev/null; chmod -R u+rwx "$work" 2> /dev/null; rm -rf "$work"' EXIT
mkdir "$work/files"
chmod 755 "$work" "$work/files"
cd "$work/files" || exit 1
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

skip() {
    echo "SKIP: $*"
    exit 77
}

# run [PREFIX...] -- ARGS: runs the program (under PREFIX, e.g. a time limit)
# with ARGS; sets status, and leaves its output in out.txt and err.txt.
run() {
    prefix=""
    while [ "$1" != "--" ]; do
        prefix="$prefix $1"
        shift
    done
    shift
    # shellcheck disable=SC2086
    $prefix timeout 60 "$zubrix" "$@" > ../out.txt 2> ../err.txt
    status=$?
}

# expect STATUS STDOUT STDERR: the last run's status and its exact output.
expect() {
    [ "$status" -eq "$1" ] || fail "status $status, expected $1 (stdout: $(cat ../out.txt), stderr: $(cat ../err.txt))"
    [ "$(cat ../out.txt)" = "$2" ] || fail "stdout '$(cat ../out.txt)', expected '$2'"
    [ "$(cat ../err.txt)" = "$3" ] || fail "stderr '$(cat ../err.txt)', expected '$3'"
}

# The state of every file in the directory but NAME ("none" for every file):
# size, time and mode (not contents: some inputs are sparse files of gigabytes).
snapshot() {
    find . -type f ! -path "./$1" -printf '%p %s %T@ %m\n' | sort
}

# unchanged_except NAME BEFORE: no file but NAME differs from the snapshot BEFORE.
unchanged_except() {
    [ "$(snapshot "$1")" = "$2" ] || fail "a file other than $1 changed: $(snapshot "$1")"
}

absent() {
    [ ! -e "$1" ] || fail "$1 was created"
}

make_inputs() {
    seq 1 20000 > text
    "$zubrix" 0 text text.zbx > /dev/null || { echo "cannot compress a plain file"; exit 1; }
}

# As root, permissions deny nothing, so those cases run as the user nobody,
# with a copy of the program in the case's directory: the build tree may lie
# where nobody cannot enter (a checkout in a home directory of mode 700).
as_other_user=""
need_denial() {
    [ "$(id -u)" -ne 0 ] && return
    command -v setpriv > /dev/null 2>&1 || skip "running as root without setpriv: permissions cannot deny access here"
    as_other_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
    mkdir "$work/bin" && cp "$zubrix" "$work/bin/zubrix" && chmod 755 "$work/bin" "$work/bin/zubrix" || exit 1
    zubrix=$work/bin/zubrix
    $as_other_user "$zubrix" 0 > /dev/null 2>&1
    [ $? -eq 1 ] || skip "running as root and the user nobody cannot run a copy of the program in $work"
}

output_in_read_only_directory() {
    need_denial
    make_inputs
    mkdir locked
    chmod 555 locked
    before=$(snapshot none)
    run $as_other_user -- 0 text locked/out
    expect 1 "" "locked/out: Permission denied"
    run $as_other_user -- d text.zbx locked/out
    expect 1 "" "locked/out: Permission denied"
    absent locked/out
    unchanged_except none "$before"
}

input_unreadable() {
    need_denial
    make_inputs
    chmod 000 text text.zbx
    # The other user could create the output here, so its absence shows the input was checked first.
    chmod 777 .
    before=$(snapshot none)
    run $as_other_user -- 0 text out
    expect 1 "" "text: Permission denied"
    run $as_other_user -- d text.zbx out
    expect 1 "" "text.zbx: Permission denied"
    absent out
    unchanged_except none "$before"
}

# A symbolic link given as the output names the input too; opening it would
# empty the input before a byte is read.
output_through_a_symbolic_link() {
    make_inputs
    ln -s text text-soft
    ln -s text.zbx text.zbx-soft
    before=$(snapshot none)
    run -- 0 text text-soft
    expect 1 "input and output are the same file" ""
    run -- d text.zbx text.zbx-soft
    expect 1 "input and output are the same file" ""
    unchanged_except none "$before"
}

# A sound archive whose size field says 0x7FFFFFFF: the decoder restores the
# text, then finds the next block header past the end and stops at once,
# leaving no output.
sound_archive_claiming_the_largest_size() {
    make_inputs
    cp text.zbx claims-all
    printf '\177\377\377\377' | dd of=claims-all bs=1 seek=4 conv=notrunc 2> /dev/null
    size=$(wc -c < claims-all)
    before=$(snapshot none)
    run -- d claims-all out
    expect 1 "Archive error: x=FF7EFEFF n=-65793 at $size" ""
    absent out
    [ "$(ls -A)" = "$(printf 'claims-all\ntext\ntext.zbx')" ] || fail "files left behind: $(ls -A)"
    unchanged_except none "$before"
}

# A file system that fills up in the middle of the run: the first failed
# write ends it, and the output there is left as it was, with nothing beside it.
output_on_a_full_file_system() {
    [ "$(id -u)" -eq 0 ] || skip "only root can mount a small file system here"
    mkdir small
    mount -t tmpfs -o size=256k tmpfs small 2> /dev/null || skip "cannot mount a tmpfs here"
    head -c 600000 /dev/urandom > noise
    "$zubrix" 0 noise noise.zbx > /dev/null || fail "cannot compress the noise"
    printf 'keep me' > small/out
    for mode in 0 d; do
        input=noise
        [ "$mode" = d ] && input=noise.zbx
        run -- "$mode" "$input" small/out
        expect 1 "" "small/out: No space left on device"
        [ "$(cat small/out)" = "keep me" ] || fail "$mode: the existing output changed"
        [ "$(ls -A small)" = out ] || fail "$mode: files left behind: $(ls -A small)"
    done
    umount small
}

# --rm removes an input only once its output is complete: on a full file
# system neither way loses the input, and no partial output is left.
rm_keeps_the_input_on_a_full_file_system() {
    [ "$(id -u)" -eq 0 ] || skip "only root can mount a small file system here"
    mkdir small
    mount -t tmpfs -o size=256k tmpfs small 2> /dev/null || skip "cannot mount a tmpfs here"
    head -c 200000 /dev/urandom > noise
    "$zubrix" -0 noise > /dev/null || fail "cannot compress the noise"
    for input in noise noise.zbx; do
        cp "$input" small/
        option=-z
        [ "$input" = noise.zbx ] && option=-d
        run -- "$option" -0 --rm "small/$input"
        output=small/noise.zbx
        [ "$input" = noise.zbx ] && output=small/noise
        expect 1 "" "zubrix: $output: No space left on device"
        cmp -s "$input" "small/$input" || fail "$option: the input changed or went"
        [ "$(ls -A small)" = "$input" ] || fail "$option: files left behind: $(ls -A small)"
        rm "small/$input"
    done
    umount small
}

# Sparse inputs whose size narrowed to 32 bits would pass (2^31 as a negative
# number, 2^32 as 0, 2^32 + 1 as 1): the size must be judged as the full
# stream position and refused before any byte is read, which the time limit
# shows (reading gigabytes would take minutes).
input_size_narrowed_to_32_bits() {
    for size in 2147483648 4294967296 4294967297; do
        truncate -s "$size" "big-$size" || skip "cannot make a sparse file of $size bytes here"
        before=$(snapshot none)
        run -- 0 "big-$size" out
        expect 1 "input file too big" "zubrix: the segmented form (--segmented) takes inputs of any size"
        absent out
        unchanged_except none "$before"
    done
}

input_grows_while_compressed() {
    seq 1 150000 > growing
    start_size=$(wc -c < growing)
    # Appends while the compressor reads; the compressor measured the size first.
    (
        for i in 1 2 3 4 5 6 7 8; do
            sleep 0.05
            seq "$i" 9000 >> growing
        done
    ) &
    writer=$!
    run -- 0 growing out
    wait "$writer"
    read_bytes=$(sed -n 's/^\([0-9]*\) -> .*/\1/p' ../out.txt)
    [ "$status" -eq 0 ] || fail "status $status: $(cat ../out.txt ../err.txt)"
    [ -n "$read_bytes" ] && [ "$read_bytes" -gt "$start_size" ] ||
        fail "the input did not grow while it was compressed (read ${read_bytes:-?} of $start_size bytes)"
    # The header was corrected to the bytes coded, so the archive restores them.
    run -- d out restored
    [ "$status" -eq 0 ] || fail "the corrected archive does not decompress: $(cat ../out.txt ../err.txt)"
    head -c "$read_bytes" growing | cmp -s - restored || fail "the archive does not restore the bytes read"
}

"$case_name"
if [ "$failures" -gt 0 ]; then
    echo "$case_name: $failures failed checks"
    exit 1
fi
echo "$case_name: passed"
