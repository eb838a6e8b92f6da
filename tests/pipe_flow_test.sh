#!/bin/sh
# Restoring from a pipe, each segment is written as soon as it and all before
# it are verified: half an archive, then a pause until the first restored
# bytes have come out, then the rest; and archives one after another restore
# as the concatenation of their data, of either form.
# Usage: pipe_flow_test.sh PROGRAM
set -eu
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }

awk 'BEGIN { for (i = 0; i < 70000; i++) printf "line %d of a text cut into segments\n", i * 7919 % 100003 }' > text
"$program" -S 128K 0 text archive > /dev/null
size=$(wc -c < archive)
half=$((size / 2))
mkfifo in
"$program" d - - < in > out 2> messages &
restoring=$!
exec 3> in
head -c "$half" archive >&3
# The rest is held back until output shows, for a minute at most.
tries=0
while [ ! -s out ] && [ "$tries" -lt 600 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
# A segment may be on its way out in pieces: wait for it to be whole.
early=$(wc -c < out)
while [ $((early % 131072)) -ne 0 ] && [ "$tries" -lt 1200 ]; do
    sleep 0.1
    tries=$((tries + 1))
    early=$(wc -c < out)
done
tail -c +"$((half + 1))" archive >&3
exec 3>&-
status=0
wait "$restoring" || status=$?
[ "$status" -eq 0 ] || fail "status $status: $(cat messages)"
cmp -s out text || fail "the restored data differ"
[ "$early" -gt 0 ] || fail "no byte came out before the rest of the archive"
[ $((early % 131072)) -eq 0 ] || fail "$early bytes came out early: not whole segments"

# Concatenated archives, both forms and mixed, through a pipe and by name.
head -c 5000 text > a
tail -c 7000 text > b
"$program" 0 a a.zbx > /dev/null
"$program" -S 1K 1 b b.zbs > /dev/null
cat a b a > expected
cat a.zbx b.zbs a.zbx > members
cat members | "$program" d - - > restored 2> /dev/null || fail "members through a pipe: status $?"
cmp -s restored expected || fail "members through a pipe: the data differ"
"$program" d members restored2 > /dev/null || fail "members by name: status $?"
cmp -s restored2 expected || fail "members by name: the data differ"
# Anything after an archive that begins none stays an error.
for form in a.zbx b.zbs; do
    { cat "$form"; printf 'x'; } > trailing
    status=0
    "$program" d trailing restored3 > messages 2>&1 || status=$?
    [ "$status" -eq 1 ] || fail "$form followed by garbage: status $status"
    [ ! -e restored3 ] || fail "$form followed by garbage: an output was left"
    status=0
    "$program" d - - < trailing > /dev/null 2> messages || status=$?
    [ "$status" -eq 1 ] || fail "$form followed by garbage through a pipe: status $status"
done
echo "pipe flow and concatenated archives: as expected"
