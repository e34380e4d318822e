#!/usr/bin/env bash
# The manual page renders without warnings and names every command and every
# option that qln's help lists: a page fallen behind the program fails here.
#   manual_test.sh QLN PAGE
set -euo pipefail
qln="$1"
page="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

MANWIDTH=200 LC_ALL=C.UTF-8 man --warnings -l "$page" >"$work/page.txt" 2>"$work/warnings.txt"
if [ -s "$work/warnings.txt" ]; then
  echo "FAIL: man reports:" >&2
  cat "$work/warnings.txt" >&2
  exit 1
fi
grep -q '^NAME' "$work/page.txt" || { echo "FAIL: the page did not render" >&2; exit 1; }

missing=()
checked=0
for command in "" info encode decode compare; do
  [ -z "$command" ] || grep -qF "qln $command" "$work/page.txt" || missing+=("the command $command")
  # Options in the help: words that start with - or -- after a space or a comma.
  options="$("$qln" $command --help | grep -oE '(^|[ ,])--?[a-z][a-z0-9-]*' | tr -d ' ,' | sort -u)"
  for option in $options; do
    checked=$((checked + 1))
    grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)" "$work/page.txt" ||
      missing+=("qln ${command:+$command }$option")
  done
done
if [ "${#missing[@]}" -gt 0 ]; then
  printf 'FAIL: the manual page does not mention %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "the page names all $checked options of qln's help"
