# Sourced by the end-to-end scripts of the smmvar tool: finds the tool
# (build/cli/smmvar when it exists, else ./smmvar; SMMVAR_TOOL overrides),
# moves into a temporary directory removed at exit, and defines the checks.
# Failures are counted in $failures; finish() reports them.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tool=${SMMVAR_TOOL:-$root/build/cli/smmvar}
[ -x "$tool" ] || tool="$root/smmvar"
tool=$(readlink -f "$tool")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
unset SMMVAR_IMAGE

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# run ARGS...: runs the tool; $status, files out and err hold what it did.
run() {
  set +e
  "$tool" "$@" >out 2>err
  status=$?
  set -e
}
# expect STATUS ARGS...: runs the tool and checks its exit status.
expect() {
  local want=$1
  shift
  run "$@"
  [ "$status" = "$want" ] || fail "smmvar $* exited $status, not $want: $(head -c 400 err)"
}
contains() {  # contains FILE TEXT
  grep -qF -- "$2" "$1" || fail "$1 of the last command lacks '$2': $(head -c 400 "$1")"
}
json_field() {  # json_field EXPRESSION: evaluates it over the JSON object in out
  python3 -c "import json,sys; d=json.load(open('out')); print($1)"
}
same_file() {  # same_file A B WHAT
  cmp -s "$1" "$2" || fail "$3"
}
# value NAME [ARGS...]: the raw value of a variable, as hex.
value() {
  local name=$1
  shift
  rm -f value.bin
  "$tool" get "$name" "$@" --out value.bin >/dev/null && od -An -tx1 -v value.bin | tr -d ' \n'
}
# finish NAME: the exit of a script, after its checks.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
  fi
  echo "$1 passed"
}
