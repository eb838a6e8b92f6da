#!/bin/bash
# The bash completion: which words each line is completed with, in a folder
# holding a text file, two archives and a folder. Needs bash-completion.
# Usage: completion_test.sh COMPLETION_FILE
set -u
library=/usr/share/bash-completion/bash_completion
[ -r "$library" ] || { echo "bash-completion is not installed"; exit 77; }
. "$library"
. "$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" && touch notes.txt a.zbx b.tzbx && mkdir sub

# The words the completion offers for the end of `line`, sorted, on one line.
completed() {
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    read -ra COMP_WORDS <<< "$COMP_LINE"
    [[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _zubrix "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' '
}

all="a.zbx b.tzbx notes.txt sub"
archives="a.zbx b.tzbx sub"
status=0
while IFS='|' read -r line expected; do
    [ -n "$line" ] || continue
    got=$(completed "$line")
    if [ "$got" != "$expected" ]; then
        echo "FAIL: '$line' completes to '$got', not '$expected'"
        status=1
    fi
done <<CASES
zubrix |$all
zubrix -d |$archives
zubrix --test a.zbx |$archives
unzubrix |$archives
zubrixcat |$archives
zubrix -dz |$all
zubrix -zd |$archives
zubrix -ofoo.d |$all
zubrix -do |$all
zubrix -o x.d -d |$archives
zubrix -T 2 d |$archives
zubrix d a.zbx |$all
zubrix 6 |$all
zubrix -T |
zubrix -9T |
zubrix --be|--best
CASES
exit $status
