#!/usr/bin/env bash
# Instruction counts of the driver's requests and of the tool's commands at
# 1,000, 10,000 and 80,000 variables and over a full largest area, under
# callgrind (deterministic, unlike times), and the gates on them.
#
#   tools/cost.sh [--light]
#
# Builds the probes (bench/cost_probe.cpp, bench/auth_cost_probe.cpp) and
# the tool in build-cost, without the invariant checks of the test build,
# and counts for each request the instructions the driver runs (the
# communication handler, or the entry point for start-up), per request,
# and for the tool's commands over images of the store the instructions of
# the whole process. Fails when
#   - a request grows by more than 1.5x from 1,000 to 10,000 variables, or
#     a whole-store one (a walk, a compaction, start-up, a command of the
#     tool) by more than 12x;
#   - a cached or absent-name GetVariable, an update or a deletion grows by
#     more than 1.5x from 10,000 to 80,000 variables, or the tool's list,
#     export, init --from-json or import by more than 9.6x;
#   - a cached GetVariable of a 100-byte variable costs more than 2,700
#     instructions, or an update more than 40,000, at any size;
#   - start-up with the write cursor 5 bytes past an 8-aligned address
#     costs more than 1.1x start-up with it aligned (1,000 variables in the
#     largest area, nearly all of it free space to check);
#   - the driver does not start over a full largest area (0xFFF000);
#   - a signed db append (an efitools .auth, signed with the KEK key) costs
#     more than 1.5x OpenSSL's d2i_PKCS7 + PKCS7_verify of its signature.
# --light (./test.sh) leaves out the tool's commands at 80,000 variables,
# the slowest counts; the rest is as above.
# SMMVAR_COST_BUILD=DIR uses a build made already; SMMVAR_COST_JOBS=N
# runs N counts at once (default 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
light=0
[ "${1:-}" = --light ] && light=1
build=${SMMVAR_COST_BUILD:-build-cost}
jobs=${SMMVAR_COST_JOBS:-5}
if [ -z "${SMMVAR_COST_BUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DSMMVAR_TESTS=OFF -DSMMVAR_COST=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$jobs" \
    --target smmvar_cost_probe smmvar_auth_cost_probe smmvar >/dev/null
fi
case $build in /*) ;; *) build="$root/$build" ;; esac
probe="$build/smmvar_cost_probe"
auth_probe="$build/smmvar_auth_cost_probe"
tool="$build/cli/smmvar"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# callgrind_count DIR TOGGLE COMMAND...: the instructions per measured
# request (every dump marked "measured", summed, over the number of
# requests the command prints).
callgrind_count() {
  local dir=$1 toggle=$2 out requests total
  shift 2
  mkdir -p "$dir"
  out=$(valgrind --tool=callgrind --collect-atstart=no --toggle-collect="$toggle" \
    --callgrind-out-file="$dir/callgrind.out.%p" "$@" 2>"$dir/valgrind.log") ||
    { cat "$dir/valgrind.log" >&2; return 1; }
  requests=${out#requests=}
  requests=${requests%% *}
  total=$(grep -l '^desc: Trigger: Client Request: measured' "$dir"/callgrind.out.* |
    xargs grep -h '^totals:' | awk '{ sum += $2 } END { printf "%.0f\n", sum }')
  echo $((total / requests))
}

# count REQUEST VARIABLES: instructions per measured request of the probe.
count() {
  local toggle='VariableSmiHandler*'
  case $1 in startup*) toggle='VariableServiceEntryPoint*' ;; esac
  callgrind_count "$work/probe-$1-$2" "$toggle" "$probe" "$1" "$2"
}

# firmware_json N FILE: N variables as the probe's (twenty name prefixes and
# vendor GUIDs, 16-byte values), as a firmware JSON file.
firmware_json() {
  awk -v n="$1" 'BEGIN {
    split("Boot Setup DriverHealth PciBus UsbPort MemoryTraining _FastBoot TcgState SaConfig " \
          "PchConfig CpuFeature MeState Key NetBoot HddPassword Lan AmtConfig WdtState Xhci Orom", p, " ")
    printf "{\"version\": 2, \"variables\": ["
    for (i = 0; i < n; i++) {
      k = i % 20
      data = ""
      for (b = 0; b < 16; b++) data = data sprintf("%02x", (i + b) % 256)
      printf "%s{\"name\": \"%s%05X\", \"guid\": \"%08x-%04x-4d2e-9a%02x-710bc355a017\", \"attr\": 7, \"data\": \"%s\"}", \
        (i ? ", " : ""), p[k + 1], i, 1511718912 + k * 4369, 15360 + k, k, data
    }
    print "]}"
  }' >"$2"
}

# tool_setup N: the JSON file, the image init makes of it (outside any
# count) and its export, in $work/toolN.
tool_setup() {
  local n=$1 dir="$work/tool$1" size=0x100000
  [ "$n" -gt 10000 ] && size=0x800000
  mkdir -p "$dir"
  firmware_json "$n" "$dir/vars.json"
  echo "$size" >"$dir/size"
  "$tool" --image "$dir/nvram.img" init --force --size "$size" --from-json "$dir/vars.json" \
    >/dev/null 2>&1
  "$tool" --image "$dir/nvram.img" export "$dir/efi" >/dev/null
}

# tool_count N COMMAND: instructions of one run of the tool's COMMAND over
# the image of N variables.
tool_count() {
  local n=$1 command=$2 dir="$work/tool$1" run
  run="$dir/$command"
  mkdir -p "$run"
  case $command in
    init) set -- --image "$run/nvram.img" init --force --size "$(cat "$dir/size")" \
            --from-json "$dir/vars.json" ;;
    list) set -- --image "$dir/nvram.img" list ;;
    info) set -- --image "$dir/nvram.img" info ;;
    export) set -- --image "$dir/nvram.img" export "$run/efi" ;;
    import) cp "$dir/nvram.img" "$run/copy.img"; set -- --image "$run/copy.img" import "$dir/efi" ;;
  esac
  valgrind --tool=callgrind --callgrind-out-file="$run/callgrind.out" "$tool" "$@" \
    >/dev/null 2>"$run/valgrind.log" || { cat "$run/valgrind.log" >&2; return 1; }
  grep -h '^totals:' "$run/callgrind.out" | awk '{ print $2 }'
}

# auth_setup: keys and the .auth of a db append, made with OpenSSL and
# efitools, for the signed append and OpenSSL's check of its signature.
auth_setup() {
  local dir="$work/keys"
  mkdir -p "$dir"
  for key in PK KEK db; do
    openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=cost $key/" \
      -keyout "$dir/$key.key" -out "$dir/$key.crt" >/dev/null 2>&1
  done
  cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 "$dir/db.crt" "$dir/db.esl"
  sign-efi-sig-list -a -t "2030-01-01 00:00:00" -k "$dir/KEK.key" -c "$dir/KEK.crt" db \
    "$dir/db.esl" "$dir/db.auth" >/dev/null
}

# What is counted: KEY and the command that prints its count.
tasks=()
sizes=(1000 10000 80000)
probe_requests=(update delete get-cached get-absent query get-uncached compaction essential startup)
tool_commands=(init list info export import)
for n in "${sizes[@]}"; do
  for request in "${probe_requests[@]}"; do tasks+=("$request@$n|count $request $n"); done
  if [ "$n" -le 10000 ] || [ "$light" = 0 ]; then
    for command in "${tool_commands[@]}"; do tasks+=("tool:$command@$n|tool_count $n $command"); done
  fi
done
tasks+=("startup@sparse|count startup sparse")
tasks+=("startup-unaligned@sparse|count startup-unaligned sparse")
tasks+=("startup@full|count startup full")
auth=0
if command -v sign-efi-sig-list >/dev/null && command -v cert-to-efi-sig-list >/dev/null; then
  auth=1
  tasks+=("signed-append|callgrind_count $work/append 'VariableSmiHandler*' $auth_probe append \
$work/keys/PK.key $work/keys/PK.crt $work/keys/KEK.key $work/keys/KEK.crt $work/keys/db.auth")
  tasks+=("openssl-verify|callgrind_count $work/openssl '*MeasuredVerify*' $auth_probe openssl \
$work/keys/KEK.crt $work/keys/db.auth")
fi

for n in "${sizes[@]}"; do
  if [ "$n" -le 10000 ] || [ "$light" = 0 ]; then tool_setup "$n"; fi
done
[ "$auth" = 1 ] && auth_setup

# Runs the tasks, $jobs at a time; each count lands in $work/result.KEY.
running=0
for task in "${tasks[@]}"; do
  key=${task%%|*}
  command=${task#*|}
  (eval "$command" >"$work/result.$key" 2>"$work/error.$key" || echo failed >"$work/result.$key") &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
result() {  # result KEY: the count, or empty when it failed
  local value
  value=$(cat "$work/result.$1" 2>/dev/null || true)
  case $value in '' | *[!0-9]*) echo "" ;; *) echo "$value" ;; esac
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b != "") printf "%.2f", b / a; else print "-" }'; }
shown() { [ "$1" = - ] && echo - || echo "$1x"; }
over() { awk -v r="$1" -v l="$2" 'BEGIN { exit !(r != "-" && r > l) }'; }
failed() {  # failed KEY: says that a count did not run
  echo "FAIL: $1 did not run: $(head -c 400 "$work/error.$1")" >&2
  status=1
}

# request, what it is, the limit 1,000 -> 10,000, the limit 10,000 -> 80,000
# (- when not gated)
checks=(
  "update|update of an existing variable|1.5|1.5"
  "delete|deletion of an existing variable|1.5|1.5"
  "get-cached|GetVariable, cached (100-byte value)|1.5|1.5"
  "get-absent|GetVariable of an absent name|1.5|1.5"
  "query|QueryVariableInfo|1.5|-"
  "get-uncached|GetVariable, cache off (walks the store)|12|-"
  "compaction|compaction|12|-"
  "essential|compaction keeping only the essential|12|-"
  "startup|start-up|12|-"
  "tool:init|smmvar init --from-json|12|9.6"
  "tool:list|smmvar list|12|9.6"
  "tool:info|smmvar info|12|-"
  "tool:export|smmvar export|12|9.6"
  "tool:import|smmvar import (of that export)|12|9.6"
)
printf '%-40s %12s %12s %12s %7s %7s\n' "instructions" 1,000 10,000 80,000 "10k/1k" "80k/10k"
for check in "${checks[@]}"; do
  IFS='|' read -r request label small_limit large_limit <<<"$check"
  a=$(result "$request@1000")
  b=$(result "$request@10000")
  c=$(result "$request@80000")
  verdict=""
  for key in "$request@1000" "$request@10000"; do [ -n "$(result "$key")" ] || failed "$key"; done
  if [ "$light" = 0 ] || [ "${request#tool:}" = "$request" ]; then
    [ -n "$c" ] || failed "$request@80000"
  fi
  r1=$(ratio "$a" "$b")
  r2=$(ratio "$b" "$c")
  if over "$r1" "$small_limit"; then verdict="$verdict  FAIL: 10k/1k above ${small_limit}x"; status=1; fi
  if [ "$large_limit" != - ] && over "$r2" "$large_limit"; then
    verdict="$verdict  FAIL: 80k/10k above ${large_limit}x"
    status=1
  fi
  for value in $a $b $c; do
    if [ "$request" = get-cached ] && [ "$value" -gt 2700 ]; then
      verdict="$verdict  FAIL: above 2,700"; status=1; break
    fi
    if [ "$request" = update ] && [ "$value" -gt 40000 ]; then
      verdict="$verdict  FAIL: above 40,000"; status=1; break
    fi
  done
  printf '%-40s %12s %12s %12s %7s %7s%s\n' "$label" "$a" "$b" "${c:--}" "$(shown "$r1")" \
    "$(shown "$r2")" "$verdict"
done

aligned=$(result startup@sparse)
unaligned=$(result startup-unaligned@sparse)
[ -n "$aligned" ] || failed startup@sparse
[ -n "$unaligned" ] || failed startup-unaligned@sparse
r=$(ratio "$aligned" "$unaligned")
verdict=""
if over "$r" 1.1; then verdict="  FAIL: above 1.1x"; status=1; fi
printf '%-40s %12s %12s %7s%s\n' "start-up, cursor aligned / unaligned" "$aligned" "$unaligned" \
  "$(shown "$r")" "$verdict"

full=$(result startup@full)
if [ -z "$full" ]; then
  failed startup@full
  printf '%-40s %12s  FAIL: the driver did not start\n' "start-up, full largest area" -
else
  printf '%-40s %12s\n' "start-up, full largest area" "$full"
fi

if [ "$auth" = 1 ]; then
  append=$(result signed-append)
  verify=$(result openssl-verify)
  [ -n "$append" ] || failed signed-append
  [ -n "$verify" ] || failed openssl-verify
  r=$(ratio "$verify" "$append")
  verdict=""
  if over "$r" 1.5; then verdict="  FAIL: above 1.5x"; status=1; fi
  printf '%-40s %12s %12s %7s%s\n' "signed db append / OpenSSL PKCS7_verify" "$append" "$verify" \
    "$(shown "$r")" "$verdict"
else
  echo "signed db append: not counted (efitools is not installed; tools/install-deps.sh installs it)"
fi
exit $status
