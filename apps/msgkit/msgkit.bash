# bash completion for msgkit: its commands and options, and for NAME the
# names attached in the name directories, as `msgkit list` shows them: in
# the scope that --user or --system chose, else in both.  For call, the
# messages and request fields of NAME, from what `msgkit describe NAME`
# prints.
_msgkit() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="list send stop pulse watch ping describe call monitor capture status wait help"
    local with_value="--timeout --reply-size --count -n --type --snaplen -w --write"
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
    send | call) options+=" --reply-size" ;;
    stop) options+=" --pulse" ;;
    watch) options+=" --count" ;;
    ping) options+=" -n --type" ;;
    monitor) options+=" --count --snaplen --type --no-connects" ;;
    capture)
        options+=" -w --write --count --snaplen --type --no-connects"
        # FILE after -w: files, as any command would.
        if [[ $prev == -w || $prev == --write ]]; then
            COMPREPLY=($(compgen -f -- "$cur"))
            return
        fi
        ;;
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
        return
    fi
    [[ $command == call ]] || return
    # call NAME MESSAGE FIELD=VALUE...: the operands after the command.
    local words=()
    local j seen=0
    for ((j = 1; j < COMP_CWORD; j++)); do
        case " $with_value " in *" ${COMP_WORDS[j]} "*) ((j++)); continue ;; esac
        [[ ${COMP_WORDS[j]} == -* ]] && continue
        ((seen++)) && words+=("${COMP_WORDS[j]}")
    done
    local description
    description=$("${COMP_WORDS[0]}" "${scope[@]}" describe "${words[0]}" 2>/dev/null) || return
    if ((operands == 1)); then
        COMPREPLY=($(compgen -W "$(awk '$1 == "message" { print $3 }' <<<"$description")" -- "$cur"))
        return
    fi
    # The fields of the message's request, but its type, each once.
    local fields
    fields=$(awk -v m="${words[1]}" '
        $1 == "message" { here = ($3 == m || $2 == m) ; request = 0; next }
        $1 == "request" { request = here; next }
        $1 == "reply" { request = 0; next }
        request && $1 ~ /^@/ && $3 != "type" { sub(/\[.*/, "", $3); print $3 "=" }' <<<"$description")
    compopt -o nospace 2>/dev/null
    COMPREPLY=($(compgen -W "$fields" -- "$cur"))
}
complete -F _msgkit msgkit
