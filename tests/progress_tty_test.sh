#!/bin/sh
# The progress line: shown on standard error only when that is a terminal,
# erased before the statistics line, and without effect on the archive.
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
    grep -Eq '^ *[0-9]+%  [0-9]+\.[0-9] MB of [0-9]+\.[0-9] MB  [0-9]+\.[0-9] MB/s  [0-9]+:[0-9][0-9] left$' tty.lines ||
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
grep -Eq '^ *[0-9]+%  [0-9]+\.[0-9] MB of [0-9]+\.[0-9] MB *$' narrow.lines ||
    fail "no shortened progress line: $(cat -v narrow.raw | head -c 400)"
long=$(grep '%' narrow.lines | awk 'length($0) > 29' | head -n 1)
[ -z "$long" ] || fail "progress line wider than the terminal: '$long'"
cmp input restored || fail "restoring on a terminal"

# Standard output on the terminal, standard error not: no progress.
script -q -e -c "'$program' 0 input redirected.zbx 2> redirected.err" /dev/null < /dev/null > redirected.raw ||
    fail "run with standard error redirected"
[ -s redirected.err ] && fail "progress written to a redirected standard error"
grep -q '%' redirected.raw && fail "progress written to standard output"
echo "progress line: $(grep -E '%' tty.lines | tail -n 1)"
