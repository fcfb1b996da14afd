#include "cli/lib/store_report.h"

#include <set>

#include "flash/nvram_layout.h"
#include "flash/store_access.h"
#include "store/store.h"
#include "store/writer.h"

namespace cli {
namespace {

// The caller must have checked that offset and size lie within the image, since subspan does not
// check them.
AreaReport InspectArea(std::span<const uint8_t> image, uint64_t offset, uint64_t size) {
  AreaReport report;
  report.offset = offset;
  std::span<const uint8_t> area = image.subspan(offset, size);
  UINT32 state_offset = 0;
  report.header_valid = FvHeaderValidFor(area.data(), area.size());
  report.state = ImageAreaState(area.data(), area.size(), &state_offset);
  // Without a valid header and a state byte the area counts as having no file, whatever
  // ImageAreaState returned; usable is derived afterwards and so follows this override.
  if (report.header_valid && state_offset != 0) report.stored = area[state_offset];
  else report.state = AREA_STATE_NO_FILE;
  report.usable = AreaUsable(report.state);
  report.meaning = report.header_valid ? AreaMeaning(report.stored) : "no volume";
  return report;
}

}  // namespace

// Takes the byte as stored in flash, not the driver's complemented state; a value without a name
// of its own is converted first and then judged by the driver's usable rule.
std::string AreaMeaning(std::optional<uint8_t> stored) {
  if (!stored) return "no volume";
  switch (*stored) {
    case 0xFF:
      return "no file";
    case AREA_STORED_FILLING:
      return "being filled";
    case AREA_STORED_COMPLETE:
      return "complete, not yet in use";
    case AREA_STORED_IN_USE:
      return "in use";
    case AREA_STORED_RETIRED:
      return "retired";
  }
  return AreaUsable(AreaStateFromStored(*stored)) ? "usable (unusual state)" : "unusable";
}

ImageReport InspectAreas(std::span<const uint8_t> image, const AreaLayout &layout) {
  ImageReport report;
  report.main = InspectArea(image, layout.offset, layout.size);
  // A layout without a spare enters the load rule as a spare with no file.
  uint8_t spare_state = AREA_STATE_NO_FILE;
  if (layout.spare_offset) {
    report.spare = InspectArea(image, *layout.spare_offset, layout.size);
    spare_state = report.spare->state;
  }
  BOOLEAN spare_usable = FALSE;
  BOOLEAN main_preferred = ChooseMainArea(report.main.state, spare_state, &spare_usable);
  report.spare_picked = !main_preferred && spare_usable;
  report.any_usable = report.main.usable || (report.spare && report.spare->usable);
  return report;
}

StoreCensus CountRecords(const StoreDescriptor &store) {
  StoreCensus census;
  census.size = store.StoreSize;
  census.header_length = store.HeaderLength;
  census.record_bytes = store.WriteCursor - store.FirstRecord;
  census.free_bytes = StoreFreeSpace(&store);
  census.guid_count = store.GuidCount;
  census.consistent = IsStoreConsistent(&store);
  if (const UINT8 *unerased = FirstUnerasedFreeByte(&store))
    census.unerased_free = static_cast<uint64_t>(unerased - store.StoreBase);

  std::set<const UINT8 *> data_only, reached;
  const UINT8 *cursor = store.FirstRecord;
  while (cursor < store.WriteCursor &&
         static_cast<uint64_t>(store.WriteCursor - cursor) >= sizeof(NvarHeader)) {
    const NvarHeader *record = reinterpret_cast<const NvarHeader *>(cursor);
    UINT16 size = RecordSize(record);
    bool fits = size >= RECORD_MIN_SIZE && size != RECORD_SIZE_ERASED &&
                size <= static_cast<uint64_t>(store.WriteCursor - cursor);
    if (RecordIsValid(record, &store)) {
      ++census.valid;
      if (record->Flags & RECORD_FLAG_DATA_ONLY) {
        ++census.data_only;
        data_only.insert(cursor);
      } else {
        if (RecordIsLiveHead(record)) {
          ++census.live;
        } else {
          ++census.deleted;
        }
        // Every record this head's chain reaches counts as linked.
        const NvarHeader *link = record;
        for (size_t steps = 0; steps < 0x10000; ++steps) {
          UINT32 next = RecordNext(link);
          if (next == RECORD_NEXT_NONE || next == 0) break;
          const UINT8 *target = reinterpret_cast<const UINT8 *>(link) + next;
          if (target >= store.WriteCursor) break;
          reached.insert(target);
          link = reinterpret_cast<const NvarHeader *>(target);
        }
      }
    } else if (fits && record->Signature[0] == 0xFF && record->Signature[1] == 0xFF &&
               record->Signature[2] == 0xFF && record->Signature[3] == 0xFF) {
      ++census.uncommitted;
    } else {
      ++census.corrupt;
    }
    if (!fits) break;  // nothing tells where the next record starts
    cursor += size;
  }
  for (const UINT8 *record : data_only)
    if (reached.count(record) == 0) ++census.unlinked;
  return census;
}

std::optional<StoreCensus> CountAreaRecords(std::span<const uint8_t> image,
                                            const AreaLayout &layout) {
  ImageReport areas = InspectAreas(image, layout);
  if (!areas.any_usable) return std::nullopt;
  uint64_t offset = areas.spare_picked ? *layout.spare_offset : layout.offset;
  std::vector<uint8_t> copy(image.begin() + offset, image.begin() + offset + layout.size);
  StoreDescriptor store{};
  store.StoreBase = copy.data();
  store.StoreSize = copy.size();
  store.HeaderLength = FvFirstFileOffset(copy.data(), copy.size()) + FFS_FILE_HEADER_SIZE;
  store.StoreFlags = STORE_FLAG_NON_VOLATILE;
  store.AccessOps = &MemoryStoreAccess;
  ResetStoreView(&store);
  ScanStoreTail(&store);
  StoreCensus census = CountRecords(store);
  if (census.unerased_free) *census.unerased_free += offset;
  return census;
}

}  // namespace cli
