#!/usr/bin/env bash
# Checks that the driver stays firmware code:
#  1. its files include only <stdint.h>, <stddef.h>, <stdarg.h> (or their
#     <c...> forms) and driver headers;
#  2. (with a built library) it has no writable data outside the driver-state
#     section, so that a power cycle resets every piece of it.
# Usage: tools/check-driver.sh [path/to/libsmmvar_driver.a]
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
fail=0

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
      if [ -f "$root/driver/$inc" ] || [ -f "$(dirname "$file")/$inc" ]; then continue; fi ;;
  esac
  echo "driver check: ${file#$root/}:$num includes $header, which is not a driver header or <stdint.h>/<stddef.h>/<stdarg.h>" >&2
  fail=1
done < <(grep -rn -E '^[[:space:]]*#[[:space:]]*include' "$root/driver" --include='*.h' --include='*.cpp' --include='*.hpp' --include='*.inc')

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
