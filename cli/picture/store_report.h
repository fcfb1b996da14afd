// Read-only views of an image and of a store, through the driver's own
// header and record rules: which state each area is in, which one the load
// rule picks, and what the records of a store amount to.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/image/areas.h"

struct StoreDescriptor;

namespace cli {

struct AreaReport {
  uint64_t offset = 0;
  bool header_valid = false;      // a volume header valid for the area size
  std::optional<uint8_t> stored;  // the State byte, when the header is valid
  uint8_t state = 0x20;           // as the driver reads it (the complement)
  bool usable = false;
  std::string meaning;  // "in use", "retired", ...
  // Neither usable nor erased beside the area the load picks: a cut
  // stopped its rewrite (or its erase), and the next compaction writes it
  // again.
  bool being_rewritten = false;
};

struct ImageReport {
  AreaReport main;
  std::optional<AreaReport> spare;
  bool spare_picked = false;  // the load rule takes the spare
  bool any_usable = false;
};

ImageReport InspectAreas(std::span<const uint8_t> image, const AreaLayout &layout);

struct StoreCensus {
  uint64_t size = 0;
  uint64_t header_length = 0;
  uint64_t record_bytes = 0;  // from the first record to the write cursor
  uint64_t free_bytes = 0;    // between the write cursor and the GuidTable
  uint64_t guid_count = 0;
  uint64_t valid = 0;          // valid records of every kind
  uint64_t live = 0;           // live variables (valid, undeleted head records)
  uint64_t deleted = 0;        // valid head records of deleted variables
  uint64_t data_only = 0;      // valid data-only records
  uint64_t unlinked = 0;       // ... that no chain reaches
  uint64_t uncommitted = 0;    // records begun but never committed
  uint64_t corrupt = 0;        // anything else below the write cursor
  bool consistent = false;     // the writer can append as the store stands
  uint64_t live_bytes = 0;     // in live heads and the updates holding current values
  uint64_t garbage_bytes = 0;  // in every other record below the write cursor
};

struct StoreMap;
StoreCensus CensusOf(const StoreMap &map);

// The census of a store the driver describes (read only).
StoreCensus CountRecords(const StoreDescriptor &store);

// The census of the area the load rule picks in an image, as the driver
// would see it after loading: nullopt when no area is usable.
std::optional<StoreCensus> CountAreaRecords(std::span<const uint8_t> image,
                                            const AreaLayout &layout);

// "in use" for 0xF0 and so on.
std::string AreaMeaning(std::optional<uint8_t> stored);

}  // namespace cli
