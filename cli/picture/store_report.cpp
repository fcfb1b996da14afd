#include "cli/picture/store_report.h"

#include <algorithm>

#include "cli/picture/store_map.h"

namespace cli {
namespace {

AreaReport InspectArea(std::span<const uint8_t> image, uint64_t offset, uint64_t size) {
  AreaReport report;
  report.offset = offset;
  const AreaHead head = ReadAreaHead(image.subspan(offset, size));
  report.header_valid = head.header_valid;
  report.stored = head.stored;
  report.state = head.state;
  report.usable = head.usable;
  report.meaning = report.header_valid ? AreaMeaning(report.stored) : "no volume";
  return report;
}

}  // namespace

std::string AreaMeaning(std::optional<uint8_t> stored) {
  if (!stored) return "no volume";
  return StoredStateMeaning(*stored);
}

ImageReport InspectAreas(std::span<const uint8_t> image, const AreaLayout &layout) {
  ImageReport report;
  report.main = InspectArea(image, layout.offset, layout.size);
  std::optional<uint8_t> spare_state;
  if (layout.spare_offset) {
    report.spare = InspectArea(image, *layout.spare_offset, layout.size);
    spare_state = report.spare->state;
  }
  report.spare_picked = LoadPicksSpare(report.main.state, spare_state);
  report.any_usable = report.main.usable || (report.spare && report.spare->usable);
  if (report.spare) {
    AreaReport &idle = report.spare_picked ? report.main : *report.spare;
    const AreaReport &picked = report.spare_picked ? *report.spare : report.main;
    const std::span<const uint8_t> bytes = image.subspan(idle.offset, layout.size);
    idle.being_rewritten =
        picked.usable && !idle.usable &&
        !std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0xFF; });
  }
  return report;
}

StoreCensus CensusOf(const StoreMap &map) {
  StoreCensus census;
  census.size = map.size;
  census.header_length = map.header_length;
  census.record_bytes = map.record_bytes();
  census.free_bytes = map.free_bytes;
  census.guid_count = map.guid_count;
  census.consistent = map.consistent;
  census.live_bytes = map.live_bytes();
  census.garbage_bytes = map.garbage_bytes();
  for (const RecordSpan &record : map.records) {
    if (record.valid) ++census.valid;
    if (record.valid && record.data_only) ++census.data_only;
    if (record.unlinked) ++census.unlinked;
    if (record.kind == RecordKind::kLiveHead) ++census.live;
    if (record.kind == RecordKind::kDeleted && !record.data_only) ++census.deleted;
    if (record.kind == RecordKind::kUncommitted) ++census.uncommitted;
    if (record.kind == RecordKind::kCorrupt) ++census.corrupt;
  }
  return census;
}

StoreCensus CountRecords(const StoreDescriptor &store) { return CensusOf(MapRecords(store)); }

std::optional<StoreCensus> CountAreaRecords(std::span<const uint8_t> image,
                                            const AreaLayout &layout) {
  std::optional<AreaMap> map = MapAreaRecords(image, layout);
  if (!map) return std::nullopt;
  return CensusOf(map->store);
}

}  // namespace cli
