# bash completion for zubrix, unzubrix and zubrixcat                -*- shell-script -*-

_zubrix()
{
    local cur prev words cword
    _init_completion || return

    # A short option that takes a value may end a group (-do FILE, -9T 4).
    case $prev in
        -o | --output | -[!-]*o)
            _filedir
            return
            ;;
        -T | --threads | -S | --segment-size | -M | --memlimit | --offset | --length | -[!-]*[TSM])
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-z --compress -d --decompress --uncompress
            -t --test -l --list -c --stdout -o --output -k --keep --rm -f --force
            -0 -1 -2 -3 -4 -5 -6 -7 -8 -9 --fast --best -v --verbose -q --quiet --single
            --segmented -S --segment-size -T --threads -M --memlimit -h --help
            -V --version --offset --length' -- "$cur"))
        return
    fi

    # Restoring, testing and listing take archives; compressing any file.
    # The last of -z, -d, -t and -l counts, as the program reads them; in a
    # group of short options the letters after one that takes a value are
    # that value (-ofoo.d). The N|d form: "zubrix d INPUT OUTPUT".
    local word letter i restore="" operands=0 first="" value=""
    [[ ${words[0]##*/} == unzubrix || ${words[0]##*/} == zubrixcat ]] && restore=1
    for word in "${words[@]:1:cword-1}"; do
        if [[ $value ]]; then
            value=""
            continue
        fi
        case $word in
            --decompress | --uncompress | --test | --list) restore=1 ;;
            --compress) restore="" ;;
            --output | --threads | --segment-size | --memlimit | --offset | --length) value=1 ;;
            --*) ;;
            -?*)
                for ((i = 1; i < ${#word}; i++)); do
                    letter=${word:i:1}
                    case $letter in
                        [dtl]) restore=1 ;;
                        z) restore="" ;;
                        [oTSM])
                            ((i == ${#word} - 1)) && value=1
                            break
                            ;;
                    esac
                done
                ;;
            *)
                ((operands++ == 0)) && first=$word
                ;;
        esac
    done
    if [[ $first == d ]]; then
        ((operands == 1)) && restore=1 || restore=""
    fi
    if [[ $restore ]]; then
        _filedir '@(zbx|tzbx)'
    else
        _filedir
    fi
} &&
    complete -F _zubrix zubrix unzubrix zubrixcat

# ex: filetype=sh
