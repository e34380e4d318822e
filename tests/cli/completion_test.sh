#!/usr/bin/env bash
# bash completion for qln: sourced into a plain bash, asked as the shell asks
# it on Tab. Commands, one command's options, and every option the help
# lists offered for its command.
#   completion_test.sh QLN COMPLETION_FILE
set -euo pipefail
qln="$1"
source "$2"

complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _qln
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

failures=0
expect() {
  local expected="$1"
  shift
  local got
  got="$(complete_words "$@")"
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$*' completes to '$got', not '$expected'" >&2
    failures=$((failures + 1))
  fi
}

# (what the shell is given, what it must offer)
expect "encode" qln en
expect "--max-depth" qln encode --ma
expect "--max-depth" qln encode picture.png --ma
expect "--scale" qln decode picture.qln --sc
expect "--json" qln compare a.png b.png --j
expect "compare" qln -q com
expect "2" qln encode --scale 1 --format 2
expect "1 2 4 8" qln decode x.qln --scale ""

# Every option of every command's help, offered after that command's "--".
for command in info encode decode compare; do
  offered=" $(complete_words qln "$command" --) "
  for option in $("$qln" "$command" --help | grep -oE '(^|[ ,])--[a-z][a-z0-9-]*' | tr -d ' ,' |
                  sort -u); do
    case "$offered" in
      *" $option "*) ;;
      *) echo "FAIL: qln $command -- does not offer $option" >&2; failures=$((failures + 1)) ;;
    esac
  done
done
[ "$failures" -eq 0 ] || exit 1
echo "completion: all cases passed"
