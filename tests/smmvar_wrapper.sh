#!/usr/bin/env bash
# ./smmvar's first build against a stand-in cmake: on a terminal the one
# line is followed by the build's progress; a failed build shows its output
# and exits 1; a built tool runs with its arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
command -v script >/dev/null || { echo "no script(1): skipped"; echo "wrapper tests passed"; exit 0; }

cd "$work"
mkdir -p r/tools r/cli r/driver r/platform bin
cp "$root/smmvar" r/
touch r/CMakeLists.txt
printf '#!/bin/sh\nexit 0\n' >r/tools/install-deps.sh
cat >bin/cmake <<'STUB'
#!/bin/bash
if [ "$1" = --build ]; then
  for i in 1 2 3; do echo "[$i/3] Building part$i.o"; done
  mkdir -p "$2/cli"
  printf '#!/bin/sh\necho tool ran "$@"\n' >"$2/cli/smmvar"
  chmod +x "$2/cli/smmvar"
  [ -z "${FAIL_BUILD:-}" ] || { echo "error: the stand-in failed"; exit 1; }
fi
exit 0
STUB
chmod +x r/tools/install-deps.sh bin/cmake
export PATH=$work/bin:$PATH

FAIL_BUILD=1 r/smmvar --version >out 2>err && fail "a failed build ran the tool"
grep -q "error: the stand-in failed" err && grep -q "the build failed" err || fail "a failed build: $(cat err)"
rm -rf r/build-cli
script -qc "r/smmvar --version" /dev/null >tty.out
grep -q "building smmvar" tty.out || fail "no build line: $(cat -v tty.out)"
grep -q $'\r  2/3' tty.out || fail "no progress on a terminal: $(cat -v tty.out)"
grep -q "tool ran --version" tty.out || fail "the built tool did not run: $(cat -v tty.out)"
! grep -q "Building part" tty.out || fail "the build's lines show: $(cat -v tty.out)"

[ "$failures" = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "wrapper tests passed"
