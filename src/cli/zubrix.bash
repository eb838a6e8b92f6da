# bash completion for zubrix, unzubrix and zubrixcat                -*- shell-script -*-

_zubrix()
{
    local cur prev words cword
    _init_completion || return

    case $prev in
        -o | --output)
            _filedir
            return
            ;;
        -T | --threads | -S | --segment-size | -M | --memlimit | --offset | --length)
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
    local word restore=""
    [[ ${words[0]##*/} == unzubrix || ${words[0]##*/} == zubrixcat ]] && restore=1
    for word in "${words[@]:1:cword-1}"; do
        case $word in
            --decompress | --uncompress | --test | --list) restore=1 ;;
            --compress) restore="" ;;
            --*) ;;
            -*[dtl]*) restore=1 ;;
            -*z*) restore="" ;;
        esac
    done
    if [[ $restore ]]; then
        _filedir '@(zbx|tzbx)'
    else
        _filedir
    fi
} &&
    complete -F _zubrix zubrix unzubrix zubrixcat

# ex: filetype=sh
