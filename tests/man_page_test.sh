#!/bin/sh
# The man page renders without warnings, carries the project's version and
# explains every message the program prints.
# Usage: man_page_test.sh MAN_PAGE VERSION
set -eu
page=$1 version=$2
command -v groff > /dev/null 2>&1 || { echo "groff is not installed"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns: $warnings"
head -n 1 "$page" | grep -q "\"zubrix $version\"" || fail "the title line does not give version $version: $(head -n 1 "$page")"

text=$(groff -man -Tascii -P-cbou "$page" 2> /dev/null | tr -s ' \n' '  ')
for message in "zubrix file compressor" "No such file or directory" "Is a directory" "input file too big" \
    "input and output are the same file" "input changed size while it was compressed" "Not a zubrix file" \
    "Bad memory option (not 0..9)" "Bad file size" "Archive error: x=X n=N at P" "out of memory" \
    "xargs -0 -P" "parallel zubrix" "1540 MB" "unknown option" "--segment-size=SIZE" "--memlimit=SIZE" "allows W of T workers" "needs X MB a worker"; do
    case "$text" in *"$message"*) ;; *) fail "the man page does not mention \"$message\"" ;; esac
done
