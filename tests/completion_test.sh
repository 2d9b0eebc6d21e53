#!/usr/bin/env bash
# The bash completion in a plain non-interactive bash, the way bash calls it: COMP_WORDS split at
# "=" as with bash's default COMP_WORDBREAKS ("split"), or not ("joined").
#   completion_test.sh cases COMPLETION_FILE
#       a table of command lines and the replies and completion options they must give
#   completion_test.sh options COMPLETION_FILE SERVERLIST
#       every long option that SERVERLIST --help names is completed, with "=" where it shows one
mode=$1
# The replies are compared sorted, in one order whatever the locale.
export LC_ALL=C
source "$2" || exit 1

# compopt works only while bash itself completes; here it records what it was asked for.
compopt() {
  flags+=("${@:2}")
}

# complete_line split|joined WORDS: COMPREPLY and flags for "serverlist WORDS", the cursor at
# its end.
complete_line() {
  local split=$1
  COMP_LINE="serverlist $2"
  COMP_POINT=${#COMP_LINE}
  local word words=()
  read -ra words <<<"$COMP_LINE"
  [[ $COMP_LINE == *' ' ]] && words+=('')
  COMP_WORDS=()
  for word in "${words[@]}"; do
    if [[ $split == split && $word == *=* ]]; then
      while [[ $word == *=* ]]; do
        [[ -n ${word%%=*} ]] && COMP_WORDS+=("${word%%=*}")
        COMP_WORDS+=('=')
        word=${word#*=}
      done
      [[ -n $word ]] && COMP_WORDS+=("$word")
    else
      COMP_WORDS+=("$word")
    fi
  done
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  flags=()
  COMPREPLY=()
  _serverlist
}

sorted() {
  [[ $# -gt 0 ]] && printf '%s\n' "$@" | sort | paste -sd ' '
}

failures=0
case $mode in
  cases)
    files=$(mktemp -d) && cd "$files" || exit 1
    trap 'rm -rf "$files"' EXIT
    mkdir lists
    touch list.txt other.txt
    # words of the line | replies | completion options
    cases=(
      'split|--ti|--timeout=|nospace'
      'split|--js|--json|'
      'split|--ht|--html|'
      'split|--c|--color --color= --csv|'
      'split|--col|--color --color=|'
      'split|--serv|--server-file= --server=|'
      'split|--brief --no|--not-empty --not-full|'
      'split|--sort=|name ping players|'
      'split|--sort=p|ping players|'
      'split|--so=n|name|'
      'split|--sort p|ping players|'
      'split|--sort= ||'
      'split|--color=a|always auto|'
      'split|--color a||'
      'split|--json=||'
      'split|--match=||'
      'split|--match -||'
      'split|--timeout=||'
      'split|--server-file li|list.txt lists|filenames'
      'split|--server-file=li|list.txt lists|filenames'
      'split|-- --j||'
      'split|127.0.0.1 --unan|--unanswered|'
      'joined|--sort=pl|--sort=players|'
      'joined|--server-f=lists|--server-f=lists/|filenames nospace'
    )
    for row in "${cases[@]}"; do
      IFS='|' read -r split line want want_flags <<<"$row"
      complete_line "$split" "$line"
      got=$(sorted "${COMPREPLY[@]}")
      got_flags=$(sorted "${flags[@]}")
      if [[ $got != "$want" || $got_flags != "$want_flags" ]]; then
        echo "$split 'serverlist $line': replies '$got' (want '$want')," \
          "options '$got_flags' (want '$want_flags')"
        failures=$((failures + 1))
      fi
    done
    ;;
  options)
    help=$("$3" --help) || exit 1
    mapfile -t shown < <(grep -oE -- '--[a-z][a-z0-9-]*(\[?=)?' <<<"$help" | sort -u)
    if [[ ${#shown[@]} == 0 ]]; then
      echo "no option in the output of $3 --help"
      exit 1
    fi
    complete_line split '--'
    offered=" ${COMPREPLY[*]} "
    for option in "${shown[@]}"; do
      case $option in
        # An optional value: offered alone and with "=".
        *'[=') need=("${option%[=}" "${option%[=}=") ;;
        *=) need=("$option") ;;
        # Named in passing, where it may also take a value.
        *) [[ $offered == *" $option= "* ]] && continue; need=("$option") ;;
      esac
      for name in "${need[@]}"; do
        if [[ $offered != *" $name "* ]]; then
          echo "--help shows $option, the completion does not offer $name"
          failures=$((failures + 1))
        fi
      done
    done
    ;;
  *)
    echo "usage: $0 cases|options COMPLETION_FILE [SERVERLIST]"
    exit 2
    ;;
esac
exit $((failures > 0))
