# Bash completion for serverlist: option names, the values of --color and --sort, and file names
# for --server-file. Masters, servers, numbers and text get nothing. Only bash's own programmable
# completion is used, so it works with or without the bash-completion package loaded.

_serverlist() {
  # Options that need a value, given as --option=VALUE or as the next argument.
  local valued='--sort --match --server --master --server-file --retries --timeout --player --game --per-address'
  local plain='--json --brief --html --csv --color --not-empty --not-full --unanswered --wait --ipv4 --ipv6 --help --version'
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local line=${COMP_LINE:0:COMP_POINT}
  local option='' value='' prefix='' separate='' i o
  COMPREPLY=()

  for ((i = 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -- ]] && return 0
  done

  # With "=" in COMP_WORDBREAKS (bash's default) "--sort=p" arrives as "--sort" "=" "p"; the
  # line tells it from "--sort= p". Without, it is one word, and the reply keeps its "--sort=".
  if [[ $cur == = && $line == *"$prev=" ]]; then
    option=$prev
  elif [[ $prev == = && $line == *"=$cur" ]] && ((COMP_CWORD > 2)); then
    option=${COMP_WORDS[COMP_CWORD - 2]} value=$cur
  elif [[ $cur == --*=* ]]; then
    option=${cur%%=*} value=${cur#*=} prefix=${cur%%=*}=
  elif [[ $prev == --?* ]]; then
    option=$prev value=$cur separate=1
  fi

  # getopt_long takes an abbreviation while it names one option only: "--so=" is --sort.
  local name='' matches=()
  if [[ $option == --?* ]]; then
    for o in $plain $valued; do
      if [[ $o == "$option" ]]; then
        matches=("$o")
        break
      fi
      [[ $o == "$option"* ]] && matches+=("$o")
    done
    ((${#matches[@]} == 1)) && name=${matches[0]}
  fi
  # --color's value is optional, so it never takes the next argument.
  if [[ -n $separate && " $valued " != *" $name "* ]]; then
    name=''
  fi

  if [[ -n $name ]]; then
    case $name in
      --sort) mapfile -t COMPREPLY < <(compgen -W 'ping players name' -- "$value") ;;
      --color) mapfile -t COMPREPLY < <(compgen -W 'auto always never' -- "$value") ;;
      --server-file)
        compopt -o filenames
        mapfile -t COMPREPLY < <(compgen -f -- "$value")
        # Bash marks a directory only when the reply is its name alone.
        if [[ -n $prefix ]]; then
          for i in "${!COMPREPLY[@]}"; do
            [[ -d ${COMPREPLY[i]} ]] && COMPREPLY[i]+=/
          done
          [[ ${#COMPREPLY[@]} == 1 && $COMPREPLY == */ ]] && compopt -o nospace
        fi
        ;;
    esac
    if [[ -n $prefix ]]; then
      COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
    fi
    return 0
  fi
  # An "=" that names no option, or an argument's value: nothing to offer.
  if [[ -n $option && -z $separate ]]; then
    return 0
  fi

  if [[ $cur == -* ]]; then
    local names="-h $plain --color="
    for o in $valued; do
      names+=" $o="
    done
    mapfile -t COMPREPLY < <(compgen -W "$names" -- "$cur")
    # No space after "--sort=": its value follows.
    [[ ${#COMPREPLY[@]} == 1 && $COMPREPLY == *= ]] && compopt -o nospace
  fi
  return 0
}

complete -F _serverlist serverlist
