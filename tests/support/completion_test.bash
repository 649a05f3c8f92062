#!/usr/bin/env bash
# Drives the bash completion of corvel-run and corvel-check through bash, as
# bash itself calls it: COMP_LINE and COMP_POINT hold the line up to the
# cursor, COMP_WORDS its words split as bash splits them (at '=' too).
# Usage: completion_test.bash COMPLETION-FILE BIN-FOLDER FOLDER TEST-PLUGIN
#   TRANSFORM-PLUGIN
# (FOLDER holds input.txt; TEST-PLUGIN registers TextSource; TRANSFORM-PLUGIN
# registers transforms, node types with an input and an output).
set -euo pipefail
export LC_ALL=C
completion=$(realpath "$1") bin=$(realpath "$2") files=$3 plugin=$(realpath "$4")
transforms=$(realpath "$5")
# shellcheck source=/dev/null
source "$completion"
cd "$files"
failures=0

# complete LINE WORD...: COMPREPLY for LINE, whose words bash split as WORDS.
complete_line() {
  COMP_LINE=$1
  COMP_POINT=${#COMP_LINE}
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _corvel_complete
  ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

# expect LINE EXPECTED WORD...: the replies, sorted and joined by spaces.
expect() {
  local line=$1 expected=$2
  shift 2
  local got
  got=$(complete_line "$line" "$@")
  if [[ $got != "$expected" ]]; then
    echo "completing '$line': got '$got', expected '$expected'" >&2
    failures=$((failures + 1))
  fi
}

run=$bin/corvel-run
check=$bin/corvel-check
expect "$run --sta" "--stats " "$run" --sta
expect "$run --pro" "--progress " "$run" --pro
expect "$check --sched" "--schedule --schedules-under-failures " "$check" --sched
expect "$run --plugin inp" "input.txt " "$run" --plugin inp
expect "$run Fi" "FileStreamer " "$run" Fi
expect "$run " "Discard FileStreamer Printer " "$run" ""
expect "$run FileStreamer b" "blocksize= " "$run" FileStreamer b
expect "$run FileStreamer " "! Discard FileStreamer Printer blocksize= filename= name= " "$run" FileStreamer ""
# Every node takes name=.
expect "$run FileStreamer n" "name= " "$run" FileStreamer n
expect "$run FileStreamer blocksize=4 ! Printer na" "name= " "$run" FileStreamer blocksize = 4 '!' Printer na
expect "$run FileStreamer filename=inp" "input.txt " "$run" FileStreamer filename = inp
expect "$run FileStreamer filename=" "=input.txt " "$run" FileStreamer filename =
expect "$run FileStreamer blocksize=" "" "$run" FileStreamer blocksize =
expect "$run FileStreamer name=src filename=input.txt ! Printer s" "src. " \
  "$run" FileStreamer name = src filename = input.txt '!' Printer s
expect "$run FileStreamer ! P" "Printer " "$run" FileStreamer '!' P
expect "$run FileStreamer ! Printer " "! Discard FileStreamer Printer name= " "$run" FileStreamer '!' Printer ""
# After "!", only what it can feed: node types with an input, and named nodes.
expect "$run FileStreamer ! " "Discard Printer " "$run" FileStreamer '!' ""
expect "$run FileStreamer ! F" "" "$run" FileStreamer '!' F
expect "$run FileStreamer name=src filename=input.txt ! Printer src. ! " "Discard Printer src. " \
  "$run" FileStreamer name = src filename = input.txt '!' Printer src. '!' ""
expect "$check FileStreamer f" "filename= " "$check" FileStreamer f
expect "$run --window 4" "" "$run" --window 4
expect "$run --threads " "" "$run" --threads ""
# Node types and settings of a plugin the line names.
expect "$run --plugin $plugin Tex" "TextSource " "$run" --plugin "$plugin" Tex
expect "$run --plugin $plugin TextSource r" "repeat= " "$run" --plugin "$plugin" TextSource r
expect "$run --plugin $plugin TextSource ! " "Discard FailingSink Printer ThrowingSink " \
  "$run" --plugin "$plugin" TextSource '!' ""
# After "!", transforms too, which have an input; and after a transform.
expect "$run --plugin $transforms FileStreamer ! " "Dedupe Discard FailureAsEnd Faulty Head Identity Last LeakyUpper Printer Upper Zip " \
  "$run" --plugin "$transforms" FileStreamer '!' ""
expect "$run --plugin $transforms FileStreamer ! Identity ! U" "Upper " \
  "$run" --plugin "$transforms" FileStreamer '!' Identity '!' U
exit $((failures != 0))
