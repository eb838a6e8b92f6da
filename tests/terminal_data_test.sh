#!/bin/sh
# Compressed data through "-" is neither written to nor read from a
# terminal; restored data may go to one.
# Usage: terminal_data_test.sh PROGRAM
set -eu
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
command -v script >/dev/null 2>&1 || { echo "script(1) is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }

printf 'hello, terminal\n' > input
"$program" 0 input archive > /dev/null

# run COMMAND: runs it on a terminal; sets status and leaves what the
# terminal showed in shown.
run() {
    status=0
    script -q -e -c "$1" /dev/null < /dev/null > shown.raw || status=$?
    tr -d '\r' < shown.raw > shown
}

run "'$program' 0 input -"
[ "$status" -eq 1 ] || fail "compressing to a terminal: status $status"
grep -qx "zubrix: compressed data cannot be written to a terminal" shown || fail "message: $(cat -v shown)"
run "'$program' d - restored"
[ "$status" -eq 1 ] || fail "restoring from a terminal: status $status"
grep -qx "zubrix: compressed data cannot be read from a terminal" shown || fail "message: $(cat -v shown)"
[ -e restored ] && fail "an output was created"
run "'$program' d archive -"
[ "$status" -eq 0 ] || fail "restoring to a terminal: status $status"
grep -qx "hello, terminal" shown || fail "restored text: $(cat -v shown)"
exit 0
