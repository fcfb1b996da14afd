// Every record of a store with what it is (a live variable's head, its
// current value, a superseded or deleted one, a write cut off before its
// commit, damage), and the problems that keep the writer from appending,
// read through the driver's own record rules. The census, the map and the
// check of the tool are made from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/image/areas.h"

struct StoreDescriptor;

namespace cli {

enum class RecordKind {
  kLiveHead,     // the head of a live variable: its name, GUID and first value
  kUpdate,       // a data-only record holding a live variable's current value
  kStale,        // a value since superseded, or an update no chain reaches
  kDeleted,      // a deleted variable's head and its updates
  kUncommitted,  // programmed with its signature still erased: a write cut off
  kCorrupt,      // anything else below the write cursor
};
inline constexpr RecordKind kRecordKinds[] = {RecordKind::kLiveHead,    RecordKind::kUpdate,
                                              RecordKind::kStale,       RecordKind::kDeleted,
                                              RecordKind::kUncommitted, RecordKind::kCorrupt};

// "live head", "data update", "stale", "deleted", "uncommitted", "corrupt".
const char *RecordKindName(RecordKind kind);
// Whether the kind holds live data (a compaction keeps it).
bool IsLive(RecordKind kind);

struct RecordSpan {
  uint64_t offset = 0;  // from the start of the store image
  uint64_t size = 0;    // a record whose Size cannot be trusted spans to the write cursor
  RecordKind kind = RecordKind::kCorrupt;
  bool valid = false;
  bool data_only = false;
  bool unlinked = false;     // a valid data-only record that no chain reaches
  bool torn_link = false;    // its Next reaches beyond the write cursor
  bool unlocatable = false;  // a live head whose current value cannot be located
  std::string name;          // of a head record, when its name is readable
};

// Something that keeps the store from taking the next write as it stands,
// or garbage a compaction leaves out.
struct StoreProblem {
  uint64_t offset = 0;  // from the start of the store image
  uint64_t size = 0;
  std::string kind;            // "uncommitted record", "corrupt record", "torn link", ...
  std::string detail;          // what it is
  std::string repair;          // what repairs it
  bool blocks_writes = false;  // the store is inconsistent because of it
};

struct StoreMap {
  uint64_t size = 0;
  uint64_t header_length = 0;
  uint64_t write_cursor = 0;  // offset of the first byte of free space
  uint64_t free_bytes = 0;
  uint64_t guid_count = 0;
  bool consistent = false;  // the writer can append as the store stands
  std::vector<RecordSpan> records;
  std::vector<StoreProblem> problems;

  uint64_t record_bytes() const { return write_cursor - header_length; }
  uint64_t BytesOf(RecordKind kind) const;
  uint64_t CountOf(RecordKind kind) const;
  uint64_t live_bytes() const;     // live heads and current updates
  uint64_t garbage_bytes() const;  // every other byte below the write cursor
};

// The map of a store the driver describes (read only).
StoreMap MapRecords(const StoreDescriptor &store);

// The map of the area the load rule picks in an image, as the driver would
// see it after loading, with the offset of that area in the image: nullopt
// when no area is usable.
struct AreaMap {
  uint64_t area_offset = 0;
  StoreMap store;
};
std::optional<AreaMap> MapAreaRecords(std::span<const uint8_t> image, const AreaLayout &layout);

}  // namespace cli
