#!/usr/bin/env bash
# The man page and the bash completion that the build makes from the
# tool's command table: the page renders without warnings and documents
# every command the tool's help lists and is the copy kept in docs/, the
# completion completes commands, options and their values, and both install
# with the tool. Uses the build
# of build/cli/smmvar when it exists, else that of ./smmvar (build-cli/);
# SMMVAR_TOOL overrides.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${SMMVAR_TOOL:-$root/build/cli/smmvar}
[ -x "$tool" ] || { "$root/smmvar" --version >/dev/null; tool="$root/build-cli/cli/smmvar"; }
tool=$(readlink -f "$tool")
docs=$(dirname "$tool")
build=$(dirname "$docs")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

echo "-- the man page"
[ -s "$docs/smmvar.1" ] || fail "the build made no $docs/smmvar.1"
warnings=$(groff -man -ww -z "$docs/smmvar.1" 2>&1) || true
[ -z "$warnings" ] || fail "groff warns about smmvar.1: $warnings"
MANWIDTH=100 man -l "$docs/smmvar.1" >"$work/page" 2>/dev/null || fail "man -l smmvar.1 failed"
grep -q "$("$tool" --version)" "$work/page" || fail "the man page is not of $("$tool" --version)"
commands=$("$tool" help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[ -n "$commands" ] || fail "smmvar help lists no commands"
for command in $commands; do
  grep -qE "^   $command( |$)" "$work/page" || fail "the man page has no section for $command"
  example=$("$tool" "$command" --help | sed -n '/^Example:/{n;s/^  //;p}')
  grep -qF -- "$example" "$work/page" || fail "the man page lacks the example of $command: $example"
done

grep -q "SMMVAR_LOCK_TIMEOUT" "$work/page" || fail "the man page's ENVIRONMENT lacks SMMVAR_LOCK_TIMEOUT"
# The page is also kept in docs/ for readers without a build; it must be
# the one the build makes.
cmp -s "$docs/smmvar.1" "$root/docs/smmvar.1" ||
  fail "docs/smmvar.1 is not the page the build makes: cp $docs/smmvar.1 docs/smmvar.1"

echo "-- the bash completion"
complete_words() {  # complete_words WORD...: the completions of the last word
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
           _smmvar; printf "%s\n" "${COMPREPLY[@]}"' _ "$docs/smmvar.bash" "$@"
}
mkdir "$work/efi-dir"
cd "$work"
while IFS='|' read -r line expected; do
  read -ra words <<<"$line"
  [ "${line: -1}" = " " ] && words+=("")
  got=$(complete_words "${words[@]}" | sort | tr '\n' ' ')
  [ "$got" = "$expected" ] || fail "completing '$line': '$got', not '$expected'"
done <<'EOF'
smmvar se|set 
smmvar --json --image x.img co|compact 
smmvar get Timeout --g|--guid 
smmvar get Timeout --guid mo|mor mor-lock 
smmvar --phase |dxe locked ready-to-boot runtime 
smmvar map --s|--svg 
smmvar help ch|check 
smmvar export efi-|efi-dir 
EOF
complete_words smmvar set Boot0001 --data-file "" | grep -qx efi-dir || fail "--data-file does not complete files"
for line in "smmvar " "smmvar list " "smmvar --json "; do
  read -ra words <<<"$line"
  twice=$(complete_words "${words[@]}" "" | sort | uniq -d | tr '\n' ' ')
  [ -z "$twice" ] || fail "completing '$line' offers twice: $twice"
done

echo "-- both install with the tool"
cmake --install "$build" --prefix "$work/prefix" >/dev/null || fail "cmake --install failed"
for file in bin/smmvar share/man/man1/smmvar.1 share/bash-completion/completions/smmvar; do
  [ -s "$work/prefix/$file" ] || fail "cmake --install did not install $file"
done
MANPATH="$work/prefix/share/man" MANWIDTH=100 man smmvar 2>/dev/null | grep -q "SHELL SESSIONS" ||
  fail "the installed page does not open with 'man smmvar'"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "docs tests passed"
