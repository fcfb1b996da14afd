#!/usr/bin/env bash
# Checks that the tool speaks to the driver only through its readers: a file
# of cli/ may include the driver's base types and GUIDs (driver/uefi/), and
# any other driver header only when it is one of the readers named below.
# A refusal names the file, the line and the include.
#
# The readers:
#   the session over the booted driver   cli/service/session.cpp, service_owned.cpp
#   what the stores hold                 cli/service/store_reader.cpp
#   the area layout                      cli/image/areas.cpp, area_ranges.cpp, image_layout.cpp
#   the board's names and rules shown    cli/tool/board_names.cpp
# Files still waiting to go through a reader are listed in "pending"; each
# move takes one off, and nothing is added to it.
# Usage: tools/check-cli.sh
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

readers="
cli/service/session.cpp
cli/service/service_owned.cpp
cli/service/store_reader.cpp
cli/image/areas.cpp
cli/image/area_ranges.cpp
cli/image/image_layout.cpp
cli/tool/board_names.cpp
"
pending="
cli/picture/store_map.cpp
"

listed() {  # listed FILE LIST
  printf '%s\n' "$2" | grep -qxF "$1"
}

fail=0
[ -d cli ] || { echo "cli check: no cli/ under $root" >&2; exit 2; }
while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}
  num=${rest%%:*}
  inc=$(printf '%s' "${rest#*:}" | sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/')
  [ -f "driver/$inc" ] || continue
  case "$inc" in uefi/*) continue ;; esac
  listed "$file" "$readers" && continue
  listed "$file" "$pending" && continue
  echo "cli check: $file:$num includes \"$inc\": only the tool's readers include driver headers (tools/check-cli.sh names them)" >&2
  fail=1
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' cli --include='*.cpp' --include='*.h' | sort)
exit "$fail"
