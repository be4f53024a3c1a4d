# bash completion for msgkit: its commands and options, and for NAME the
# names attached in the name directories, as `msgkit list` shows them: in
# the scope that --user or --system chose, else in both.
_msgkit() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="list send stop pulse watch ping status wait help"
    local with_value="--timeout --reply-size --count -n --type"
    case " $with_value " in *" $prev "*) return ;; esac

    # The scope, wherever it was chosen on the line.
    local i scope=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        case " $with_value " in *" ${COMP_WORDS[i]} "*) ((i++)); continue ;; esac
        [[ ${COMP_WORDS[i]} == --user || ${COMP_WORDS[i]} == --system ]] && scope=("${COMP_WORDS[i]}")
    done

    # The command is the first word that is neither an option nor its value.
    local command=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        case " $with_value " in *" ${COMP_WORDS[i]} "*) ((i++)); continue ;; esac
        [[ ${COMP_WORDS[i]} == -* ]] && continue
        command=${COMP_WORDS[i]}
        break
    done
    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--help --version --quiet --json --timeout --user --system" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local options="--help"
    case $command in
    send) options+=" --reply-size" ;;
    stop) options+=" --pulse" ;;
    watch) options+=" --count" ;;
    ping) options+=" -n --type" ;;
    help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
    list) COMPREPLY=($(compgen -W "$options" -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    # NAME is the command's first operand.
    local operands=0
    for ((i = i + 1; i < COMP_CWORD; i++)); do
        case " $with_value " in *" ${COMP_WORDS[i]} "*) ((i++)); continue ;; esac
        [[ ${COMP_WORDS[i]} == -* ]] || ((operands++))
    done
    if ((operands == 0)); then
        local names
        names=$("${COMP_WORDS[0]}" "${scope[@]}" list 2>/dev/null | awk 'NR > 1 { print $1 }')
        COMPREPLY=($(compgen -W "$names" -- "$cur"))
    fi
}
complete -F _msgkit msgkit
