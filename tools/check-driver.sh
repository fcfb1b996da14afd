#!/usr/bin/env bash
# Checks that the driver stays firmware code:
#  1. its files include only <stdint.h>, <stddef.h>, <stdarg.h> (or their
#     <c...> forms) and driver headers;
#  2. its folders include only downward, in the order
#       uefi -> support -> store -> flash -> policy -> services -> auth -> board -> smm
#     (no folder includes one above it, and every folder is in the order):
#     the services know nothing of Secure Boot or of the board, which hang
#     on them from above, and no two folders include each other in a circle
#     (each circle is named, whatever the order says);
#  3. (with a built library) it has no writable data outside the driver-state
#     section, so that a power cycle resets every piece of it.
# Usage: tools/check-driver.sh [path/to/libsmmvar_driver.a]
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
fail=0
order="uefi -> support -> store -> flash -> policy -> services -> auth -> board -> smm"

# The level of a driver folder in the order, or nothing for a folder that
# is not in it.
level() {
  case "$1" in
    uefi) echo 0 ;;
    support) echo 1 ;;
    store) echo 2 ;;
    flash) echo 3 ;;
    policy) echo 4 ;;
    services) echo 5 ;;
    auth) echo 6 ;;
    board) echo 7 ;;
    smm) echo 8 ;;
  esac
}

# The folder order: a driver header named by its folder ("store/x.h") must
# not lie above the including file's folder.
check_order() {  # file line header
  local rel=${1#$root/driver/}
  local own=${rel%%/*}
  local inc
  inc=$(printf '%s' "$3" | sed -E 's/^"([^"]*)".*/\1/')
  [ "$inc" = "${inc#*/}" ] && return 0  # beside the file
  local to=${inc%%/*}
  [ "$to" = "$own" ] && return 0
  echo "$own $to" >>"$edges"
  local from_level to_level
  from_level=$(level "$own")
  to_level=$(level "$to")
  if [ -z "$from_level" ]; then
    echo "driver check: driver/$rel:$2 lies in driver/$own/, which is not in the folder order ($order)" >&2
    return 1
  fi
  if [ -z "$to_level" ]; then
    echo "driver check: driver/$rel:$2 includes $3 from driver/$to/, which is not in the folder order ($order)" >&2
    return 1
  fi
  if [ "$to_level" -gt "$from_level" ]; then
    echo "driver check: driver/$rel:$2 includes $3: $own/ may not include $to/, which lies above it ($order)" >&2
    return 1
  fi
  return 0
}

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}
  num=${rest%%:*}
  text=${rest#*:}
  header=$(printf '%s' "$text" | sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*//')
  case "$header" in
    "<stdint.h>"*|"<stddef.h>"*|"<stdarg.h>"*|"<cstdint>"*|"<cstddef>"*|"<cstdarg>"*) continue ;;
    \"*)
      inc=$(printf '%s' "$header" | sed -E 's/^"([^"]*)".*/\1/')
      if [ -f "$root/driver/$inc" ] || [ -f "$(dirname "$file")/$inc" ]; then
        check_order "$file" "$num" "$header" || fail=1
        continue
      fi ;;
  esac
  echo "driver check: ${file#$root/}:$num includes $header, which is not a driver header or <stdint.h>/<stddef.h>/<stdarg.h>" >&2
  fail=1
done < <(grep -rn -E '^[[:space:]]*#[[:space:]]*include' "$root/driver" --include='*.h' --include='*.cpp' --include='*.hpp' --include='*.inc')

# Folder circles: the folders that include each other, directly or through
# others, named whatever the order says of them.
circles=$(sort -u "$edges" | awk '
  { to[$1] = to[$1] " " $2; seen[$1]; seen[$2] }
  function reach(from, at,    n, i, list) {
    if (at in visited) return
    visited[at]
    n = split(to[at], list, " ")
    for (i = 1; i <= n; i++) {
      if (list[i] == from) { found = 1; return }
      reach(from, list[i])
    }
  }
  END {
    for (f in seen) {
      delete visited; found = 0
      reach(f, f)
      if (found) print f
    }
  }' | sort | tr '\n' ' ')
if [ -n "$circles" ]; then
  echo "driver check: these folders include each other in a circle: $circles" >&2
  fail=1
fi

lib=${1:-}
if [ -n "$lib" ] && [ -f "$lib" ]; then
  # Writable data of the driver must sit in the smmvar_state section.
  bad=$(objdump -t "$lib" 2>/dev/null | awk '
    /^In archive/ { next }
    /file format/ { obj=$1; next }
    # Constant tables that hold addresses (function-pointer tables) live in
    # .data.rel.ro: read-only once relocated, nothing to reset.
    / \.data\.rel\.ro(\.[^ ]*)?[ \t]/ { next }
    $0 ~ / (\.data|\.bss|\.tbss|\.tdata)(\.[^ ]*)?[ \t]/ {
      for (i = 1; i <= NF; i++) if ($i ~ /^\.(data|bss|tdata|tbss)/) sec=$i
      name=$NF
      if (name ~ /^\./ || name == sec) next
      print obj " " name " in " sec
    }')
  if [ -n "$bad" ]; then
    echo "driver check: writable data outside DRIVER_STATE (a power cycle would not reset it):" >&2
    printf '%s\n' "$bad" | sed 's/^/  /' >&2
    fail=1
  fi
fi
exit $fail
