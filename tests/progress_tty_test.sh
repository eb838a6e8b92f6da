#!/bin/sh
# The progress line: shown on standard error only when that is a terminal,
# erased before the statistics line, and without effect on the archive; in
# MiB; the real fraction where the total is known (a file, a segmented
# archive from its framing), no percentage or time left where it is not (a
# pipe).
# Usage: progress_tty_test.sh PROGRAM
set -eu
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
command -v script >/dev/null 2>&1 || { echo "script(1) is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# About 1.3 MB of text: a run of about a second at digit 0.
seq 1 200000 > input

fail() { echo "FAIL: $*"; exit 1; }

"$program" 0 input plain.zbx > plain.out 2> plain.err || fail "compressing without a terminal"
[ -s plain.err ] && fail "progress written to standard error that is not a terminal: $(cat plain.err)"

for mode in 0 d; do
    if [ "$mode" = 0 ]; then from=input; to=tty.zbx; else from=tty.zbx; to=restored; fi
    script -q -e -c "'$program' $mode $from $to" /dev/null < /dev/null > tty.raw || fail "run $mode under a terminal"
    # The terminal turns each newline into CR LF.
    tr -d '\n' < tty.raw | tr '\r' '\n' > tty.lines
    grep -Eq '^ *[0-9]+%  [0-9]+\.[0-9] MiB of [0-9]+\.[0-9] MiB  [0-9]+\.[0-9] MiB/s  [0-9]+:[0-9][0-9] left$' tty.lines ||
        fail "no progress line in run $mode: $(cat -v tty.raw | head -c 400)"
    # The last progress line is overwritten with blanks and the cursor put
    # back at the start of the line before the statistics line.
    tail -n 2 tty.lines | head -n 1 | grep -Eq '^ +$' || fail "progress line not erased in run $mode"
    tail -n 1 tty.lines | grep -Eq '^[0-9]+ -> [0-9]+ in [0-9.]+ sec\. using 7 MB memory\.$' ||
        fail "statistics line in run $mode: $(tail -n 1 tty.lines | cat -v)"
done
cmp plain.zbx tty.zbx || fail "the archive made on a terminal differs"

# A terminal of 30 columns: the line keeps to 29, dropping its last figures.
script -q -e -c "stty cols 30; '$program' 0 input narrow.zbx" /dev/null < /dev/null > narrow.raw ||
    fail "run on a narrow terminal"
tr -d '\n' < narrow.raw | tr '\r' '\n' > narrow.lines
grep -Eq '^ *[0-9]+%  [0-9]+\.[0-9] MiB of [0-9]+\.[0-9] MiB *$' narrow.lines ||
    fail "no shortened progress line: $(cat -v narrow.raw | head -c 400)"
long=$(grep '%' narrow.lines | awk 'length($0) > 29' | head -n 1)
[ -z "$long" ] || fail "progress line wider than the terminal: '$long'"
cmp input restored || fail "restoring on a terminal"

# A segmented archive restored and tested: the total is the data's size,
# 1.2 MiB, from the archive's framing, and the line goes below 100%.
"$program" -S 128K 0 input segmented.zbx > /dev/null || fail "compressing segmented"
for run in "'$program' -T1 d segmented.zbx segmented.out" "'$program' -T1 -t segmented.zbx"; do
    script -q -e -c "$run" /dev/null < /dev/null > segmented.raw || fail "$run under a terminal"
    tr -d '\n' < segmented.raw | tr '\r' '\n' > segmented.lines
    grep -Eq '^ *[0-9]+%  [0-9]+\.[0-9] MiB of 1\.2 MiB' segmented.lines ||
        fail "$run: no line of the data's size: $(cat -v segmented.raw | head -c 400)"
    grep -Eq '^ *[0-9]{1,2}%  ' segmented.lines || fail "$run: no line below 100%: $(cat -v segmented.raw | head -c 400)"
done
cmp input segmented.out || fail "restoring the segmented archive"

# From a pipe the total is not known: bytes and speed alone.
script -q -e -c "cat input | '$program' -0 > piped.zbx" /dev/null < /dev/null > piped.raw || fail "compressing a pipe"
tr -d '\n' < piped.raw | tr '\r' '\n' > piped.lines
grep -Eq '^[0-9]+\.[0-9] MiB  [0-9]+\.[0-9] MiB/s *$' piped.lines ||
    fail "no line of bytes and speed from a pipe: $(cat -v piped.raw | head -c 400)"
grep -q '%\|left' piped.lines && fail "a percentage or a time left from a pipe: $(cat -v piped.raw | head -c 400)"

# Standard output on the terminal, standard error not: no progress.
script -q -e -c "'$program' 0 input redirected.zbx 2> redirected.err" /dev/null < /dev/null > redirected.raw ||
    fail "run with standard error redirected"
[ -s redirected.err ] && fail "progress written to a redirected standard error"
grep -q '%' redirected.raw && fail "progress written to standard output"
echo "progress line: $(grep -E '%' tty.lines | tail -n 1)"
