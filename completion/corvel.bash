# Bash completion for corvel-run and corvel-check: their options (from
# --help), the node types of the pipeline (after "!", those that have an
# input) and their settings (with name=, which every node takes), and the
# "NAME." references of nodes named earlier on the line. Node types and
# settings come from `corvel-run --list`, with the line's --plugin options,
# so that plugins given there and those found by search all complete.
# Installed as completions/corvel-run and completions/corvel-check, where
# bash-completion loads it on first use.

# The corvel-run whose --list describes the line's plugins: the one typed,
# or, for corvel-check, the corvel-run beside it.
_corvel_lister() {
  local program=$1
  if [[ ${program##*/} == corvel-check ]]; then
    local found
    found=$(type -P -- "$program" 2>/dev/null) || found=$program
    printf '%s\n' "${found%/*}/corvel-run"
  else
    printf '%s\n' "$program"
  fi
}

# Completes in words split at spaces alone: bash also splits at the
# characters of COMP_WORDBREAKS ('=' among them), so the words are read
# again from the line, and the replies given back as bash split its word.
_corvel_complete() {
  local before=${COMP_LINE:0:COMP_POINT}
  local -a words=()
  read -ra words <<<"$before"
  [[ -z $before || $before == *[[:space:]] ]] && words+=("")
  local count=${#words[@]}
  local cur=${words[count - 1]}
  local previous=${words[count - 2]:-}
  local program=${words[0]}
  COMPREPLY=()
  _corvel_candidates
  # bash replaces only its own last word: what precedes it in ours goes.
  local own=${COMP_WORDS[COMP_CWORD]}
  if [[ $cur != "$own" && $cur == *"$own" ]]; then
    local lead=${cur%"$own"}
    COMPREPLY=("${COMPREPLY[@]#"$lead"}")
  fi
  # "key=" and "NAME." go on without a space.
  if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *[=.] ]] && type compopt &>/dev/null; then
    compopt -o nospace 2>/dev/null
  fi
  return 0
}

# COMPREPLY for `cur`, the last of `words`, after `previous`.
_corvel_candidates() {
  # The value of an option that takes one.
  case $previous in
    --plugin)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0
      ;;
    --window | --output-buffer | --threads | --switches | --code | --compare | --time-limit | --jobs | \
      --fail | --fail-allocation | --schedule)
      return 0
      ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$("$program" --help 2>/dev/null |
      sed -n 's/^ \{1,4\}\(--[a-z-]*\).*/\1/p')" -- "$cur")
    return 0
  fi

  # The line's plugins, then what they register.
  local -a plugins=()
  local i
  for ((i = 1; i < count - 1; i++)); do
    if [[ ${words[i]} == --plugin ]]; then
      plugins+=(--plugin "${words[i + 1]}")
    elif [[ ${words[i]} == --plugin=* ]]; then
      plugins+=("${words[i]}")
    fi
  done
  local lister
  lister=$(_corvel_lister "$program")
  local -a types=() fed=()
  local -A settings=() strings=()
  local line type=""
  while IFS= read -r line; do
    if [[ $line =~ ^\ \ ([A-Za-z0-9_-]+)( \(sink\))?$ ]]; then
      type=${BASH_REMATCH[1]}
      types+=("$type")
      settings[$type]="name= "
    elif [[ -n $type && $line =~ ^\ \ \ \ setting\ ([^:]+):\ ([a-z]+) ]]; then
      settings[$type]+="${BASH_REMATCH[1]}= "
      [[ ${BASH_REMATCH[2]} == string ]] && strings[$type.${BASH_REMATCH[1]}]=1
    elif [[ -n $type && $line == "    input 0: "* ]]; then
      fed+=("$type")  # "!" can feed it
    fi
  done < <("$lister" "${plugins[@]}" --list 2>/dev/null)

  # The node the word belongs to (the last node type since the last "!" or
  # reference), and the names given with name=NAME.
  local current="" word
  local -a references=()
  for ((i = 1; i < count - 1; i++)); do
    word=${words[i]}
    case $word in
      --plugin | --window | --output-buffer | --threads | --switches | --code | --compare | --time-limit | \
        --jobs | --fail | --fail-allocation | --schedule)
        ((i++))
        continue
        ;;
      -*) continue ;;
      '!' | *.) current="" ;;
      name=*) references+=("${word#name=}.") ;;
      *=*) ;;
      *) [[ -v settings[$word] ]] && current=$word ;;
    esac
  done

  # A string setting's value: file names, which most such values are.
  if [[ $cur == *=* ]]; then
    local key=${cur%%=*}
    if [[ -n $current && -v strings[$current.$key] ]]; then
      mapfile -t COMPREPLY < <(compgen -f -- "${cur#*=}")
      COMPREPLY=("${COMPREPLY[@]/#/$key=}")
    fi
    return 0
  fi

  # After "!", what it can feed: a node type that has an input, or a named
  # node, whose next free input it feeds.
  local candidates="${types[*]} ${references[*]}"
  [[ $previous == '!' ]] && candidates="${fed[*]} ${references[*]}"
  [[ -n $current ]] && candidates+=" ${settings[$current]} !"
  mapfile -t COMPREPLY < <(compgen -W "$candidates" -- "$cur")
}

complete -F _corvel_complete corvel-run corvel-check
