# bash completion for corvane                                -*- shell-script -*-
# Installed as share/bash-completion/completions/corvane; for a build tree:
#   source scripts/completion/corvane.bash

_corvane_conn_opts='--host --port --user --domain --key --password --use-stored --service
  --timeout --no-fast-auth --json --jump --jump-password --legacy --host-key-policy --known-hosts'

# Options of each subcommand, and which of them take a value.
_corvane_opts() {
    case $1 in
        run | info) echo "$_corvane_conn_opts" ;;
        push | pull) echo "$_corvane_conn_opts --recursive" ;;
        stream) echo "$_corvane_conn_opts --match --save --stop-on-match" ;;
        multi) echo "${_corvane_conn_opts/--host /} --hosts --hosts-file --workers --verbose" ;;
        forward) echo "$_corvane_conn_opts -L -R" ;;
        copy-id) echo "$_corvane_conn_opts --pub" ;;
        keygen) echo "--bits --comment --passphrase" ;;
        store-credential) echo "--user --domain --service" ;;
        list-serial) echo "" ;;
        serial-monitor) echo "--port --baud --match --save --stop-on-match --timeout" ;;
        setup-server) echo "--install-toolkit --port" ;;
    esac
}

_corvane_takes_value() {
    case $1 in
        --host | --port | --user | --domain | --key | --service | --timeout | --jump | \
            --host-key-policy | --known-hosts | --match | --save | --hosts | --hosts-file | \
            --workers | -L | -R | --pub | --bits | --comment | --baud)
            return 0 ;;
    esac
    return 1
}

_corvane() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion -n : || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local subcommands='store-credential run push pull info stream multi forward keygen copy-id
      list-serial serial-monitor setup-server'

    # The subcommand is the first word after the program name.
    local sub=${words[1]:-}
    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "$subcommands --help --version" -- "$cur"))
        return
    fi

    # Values of the options that take one.
    case $prev in
        --key | --save | --known-hosts | --hosts-file | --pub)
            COMPREPLY=($(compgen -f -- "$cur"))
            compopt -o filenames 2>/dev/null
            return ;;
        --host-key-policy)
            COMPREPLY=($(compgen -W 'auto reject warn ignore' -- "$cur"))
            return ;;
        --host | --jump)
            if declare -F _known_hosts_real >/dev/null; then
                _known_hosts_real -- "$cur"
            else
                COMPREPLY=($(compgen -A hostname -- "$cur"))
            fi
            return ;;
        --port)
            if [[ $sub == serial-monitor ]]; then
                COMPREPLY=($(compgen -W "$(printf '%s\n' /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/pts/[0-9]* 2>/dev/null)" -- "$cur"))
            fi
            return ;;
        --baud)
            COMPREPLY=($(compgen -W '9600 19200 38400 57600 115200 230400 460800 921600' -- "$cur"))
            return ;;
    esac
    if _corvane_takes_value "$prev"; then
        return
    fi

    # setup-server hands its words to the setup script unparsed.
    if [[ $sub == setup-server ]]; then
        COMPREPLY=($(compgen -W "$(_corvane_opts setup-server)" -- "$cur"))
        return
    fi

    # run and stream: everything from the first command word on is the remote
    # command, so options stop being offered there.
    local i first_word=0
    if [[ $sub == run || $sub == stream ]]; then
        for ((i = 2; i < cword; i++)); do
            if [[ ${words[i]} != -* ]] && ! _corvane_takes_value "${words[i - 1]}"; then
                first_word=$i
                break
            fi
        done
        if ((first_word)); then
            COMPREPLY=($(compgen -f -- "$cur"))
            compopt -o filenames 2>/dev/null
            return
        fi
    fi
    # multi: its own run, push and pull come after its options.
    if [[ $sub == multi ]]; then
        for ((i = 2; i < cword; i++)); do
            if [[ ${words[i]} =~ ^(run|push|pull)$ ]] && ! _corvane_takes_value "${words[i - 1]}"; then
                if [[ $cur == -* && ${words[i]} != run ]]; then
                    COMPREPLY=($(compgen -W '--recursive --help' -- "$cur"))
                else
                    COMPREPLY=($(compgen -f -- "$cur"))
                    compopt -o filenames 2>/dev/null
                fi
                return
            fi
        done
    fi

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_corvane_opts "$sub") --help" -- "$cur"))
        return
    fi
    case $sub in
        push | pull | keygen)
            COMPREPLY=($(compgen -f -- "$cur"))
            compopt -o filenames 2>/dev/null ;;
        multi)
            COMPREPLY=($(compgen -W 'run push pull' -- "$cur")) ;;
    esac
}

complete -F _corvane corvane
