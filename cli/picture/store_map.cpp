/*
 * Walks a store from its first record to the write cursor and gives each span a kind, then follows
 * the update chains to settle which data-only records still count, and last derives the list of
 * problems. The order matters: the chain pass needs the index the walk builds, and FindProblems
 * reads the flags both passes leave. MapAreaRecords is the way in for a raw image: it sets up a
 * descriptor over the picked area and hands it to the same walk. The map holds offsets and
 * strings, no pointers, so it outlives the bytes it came from.
 */
#include "cli/picture/store_map.h"

#include <map>

#include "cli/tool/output.h"
#include "cli/picture/store_report.h"
#include "cli/tool/values.h"
#include "flash/nvram_layout.h"
#include "store/store_access.h"
#include "store/store.h"
#include "store/writer.h"

namespace cli {
namespace {

// What repairs a problem: a compaction, which copies only the live
// variables. The writer compacts an inconsistent store before its next
// write; harmless garbage waits for 'smmvar compact' or a full store.
const char kBlockingRepair[] =
    "the next write compacts the store first, which leaves it out; 'smmvar compact' does it now";
const char kGarbageRepair[] =
    "harmless until then, a compaction leaves it out: 'smmvar compact', or the compaction of a "
    "full store";

bool AllErased(const UINT8 *bytes, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i)
    if (bytes[i] != 0xFF) return false;
  return true;
}

// A signature on its way to "NVAR": programming only clears bits, so a
// commit cut off leaves every 1 bit of the signature still set. Erased
// bytes are such a signature too.
bool SignatureOnItsWay(const NvarHeader *record) {
  // With a target byte of 0x4E, both 0xFF and 0x6E pass, for they still hold each of its 1 bits.
  // 0x4C fails: a bit the signature needs is already cleared, and programming cannot set it again.
  const UINT8 target[4] = {NVAR_SIGNATURE_0, NVAR_SIGNATURE_1, NVAR_SIGNATURE_2, NVAR_SIGNATURE_3};
  for (int i = 0; i < 4; ++i)
    if ((record->Signature[i] & target[i]) != target[i]) return false;
  return true;
}

std::string StoredName(const NvarHeader *record) {
  UINTN characters = 0;
  const UINT8 *name = RecordName(record, nullptr, &characters);
  // A name that cannot be located gives an empty string; MapRecords makes its own test of the name
  // before it calls a head live.
  if (name == nullptr) return {};
  std::u16string text;
  for (UINTN i = 0; i < characters; ++i)
    text += static_cast<char16_t>(StoredNameChar(record, name, i));
  return Utf16ToUtf8(text);
}

// The records a live or deleted head's chain reaches, as ChainTail follows
// it: valid records below the write cursor, linked forward.
std::vector<const UINT8 *> ChainOf(const NvarHeader *head, const StoreDescriptor &store) {
  std::vector<const UINT8 *> chain;
  const NvarHeader *link = head;
  // Each link moves forward by a record at least: the store bounds the walk.
  for (size_t steps = 0; steps <= store.StoreSize / RECORD_MIN_SIZE; ++steps) {
    UINT32 next = RecordNext(link);
    // The link counts from the record's own start, so 0 would lead back to the same record; it
    // ends the chain as the unset value does.
    if (next == RECORD_NEXT_NONE || next == 0) break;
    // Compared as a distance before the pointer is formed, so a torn link never yields an address
    // beyond the cursor. MapRecords sets torn_link by the same bound.
    if (next > static_cast<uint64_t>(store.WriteCursor - reinterpret_cast<const UINT8 *>(link)))
      break;
    const NvarHeader *target =
        reinterpret_cast<const NvarHeader *>(reinterpret_cast<const UINT8 *>(link) + next);
    if (!RecordIsValid(target, &store)) break;
    chain.push_back(reinterpret_cast<const UINT8 *>(target));
    link = target;
  }
  return chain;
}

void FindProblems(const StoreDescriptor &store, StoreMap *map) {
  // One problem a record at most, and the order of the tests matters: an unlocatable head has the
  // kind kCorrupt as well, so it must be caught before the general corrupt case or it would get
  // the wrong detail and repair. Records without a fault leave through the continue.
  for (const RecordSpan &record : map->records) {
    StoreProblem problem;
    problem.offset = record.offset;
    problem.size = record.size;
    if (record.kind == RecordKind::kUncommitted) {
      problem.kind = "uncommitted record";
      problem.detail =
          "a write cut off before its commit (the expected trace of a power cut, "
          "not corruption); readers step over it and the value before it reads";
    } else if (record.unlocatable) {
      problem.kind = "corrupt record";
      problem.detail = "the variable \"" + record.name +
                       "\": its value cannot be located (a "
                       "trailer larger than the record, or a name without its end); it alone "
                       "cannot be read, the other variables read as before, and it keeps its "
                       "place (a PK, KEK or dbx keeps its effect)";
      problem.repair =
          "every compaction carries it as it stands; writing it again replaces it, and "
          "'smmvar compact --drop " +
          record.name + "' drops it (for PK: setup mode follows, for dbx: its revocations go)";
    } else if (record.kind == RecordKind::kCorrupt) {
      problem.kind = "corrupt record";
      problem.detail =
          "fails the record validity test (signature, flags, size or link); readers "
          "step over it, and whatever it held is lost";
      problem.repair = "'smmvar compact' rewrites the store without it";
    } else if (record.unlinked) {
      problem.kind = "unlinked update";
      problem.detail =
          "an update committed but never linked (a write cut off before its link); "
          "it carries no value";
    } else if (record.torn_link) {
      problem.kind = "torn link";
      problem.detail =
          "its link to the next update was cut off while it was programmed; the "
          "record keeps its value, but the link cannot be programmed again";
      problem.blocks_writes = true;
    } else {
      continue;
    }
    // A branch that wrote its own repair keeps it; for the others the text follows from whether
    // the problem blocks the writer.
    if (problem.repair.empty())
      problem.repair = problem.blocks_writes ? kBlockingRepair : kGarbageRepair;
    map->problems.push_back(problem);
  }

  // The GuidTable grows down from the top end of the store. A store of 0x10000 bytes with three
  // entries of 16 bytes has its table bottom at 0xFFD0.
  const uint64_t guid_bottom = store.StoreSize - GUID_TABLE_ENTRY_SIZE * map->guid_count;
  if (map->write_cursor < guid_bottom) {
    // Free space runs from the cursor to the GuidTable and must be erased.
    const UINT8 *free = store.StoreBase + map->write_cursor;
    uint64_t first = 0, last = 0;
    bool found = false;
    // One problem covers the stretch from the first programmed byte to the last, erased bytes
    // between them included: programmed bytes at 5 and 9 give an offset of the cursor plus 5 and a
    // size of 5.
    for (uint64_t i = 0; i < guid_bottom - map->write_cursor; ++i) {
      if (free[i] == 0xFF) continue;
      if (!found) first = i;
      found = true;
      last = i;
    }
    if (found) {
      StoreProblem problem;
      problem.offset = map->write_cursor + first;
      problem.size = last - first + 1;
      problem.kind = "programmed free space";
      problem.detail =
          "bytes above the last record that are not erased; no record can be "
          "appended over them";
      problem.repair = kBlockingRepair;
      problem.blocks_writes = true;
      map->problems.push_back(problem);
    }
  }
  if (map->guid_count < GUID_TABLE_MAX_ENTRIES) {
    uint64_t depth = GUID_TABLE_ENTRY_SIZE * (map->guid_count + 1);
    if (depth <= store.StoreSize &&
        !AllErased(store.StoreBase + store.StoreSize - depth, GUID_TABLE_ENTRY_SIZE)) {
      StoreProblem problem;
      problem.offset = store.StoreSize - depth;
      problem.size = GUID_TABLE_ENTRY_SIZE;
      problem.kind = "torn GUID entry";
      problem.detail = "the next GuidTable entry is partly programmed (a GUID write cut off)";
      problem.repair = kBlockingRepair;
      problem.blocks_writes = true;
      map->problems.push_back(problem);
    }
  }
  bool explained = false;
  // The fallback for a store that IsStoreConsistent refuses while no problem found so far blocks
  // writes. It makes sure that an inconsistent map lists at least one blocking problem; this one
  // has size 0 and stands at the write cursor.
  for (const StoreProblem &problem : map->problems) explained |= problem.blocks_writes;
  if (!map->consistent && !explained) {
    StoreProblem problem;
    problem.offset = map->write_cursor;
    problem.kind = "inconsistent end";
    problem.detail = "the records do not end as the writer leaves them";
    problem.repair = kBlockingRepair;
    problem.blocks_writes = true;
    map->problems.push_back(problem);
  }
}

}  // namespace

// There is no default case, so a compiler can warn when a new kind has no name here; "?" is left
// for a value outside the enum.
const char *RecordKindName(RecordKind kind) {
  switch (kind) {
    case RecordKind::kLiveHead:
      return "live head";
    case RecordKind::kUpdate:
      return "data update";
    case RecordKind::kStale:
      return "stale";
    case RecordKind::kDeleted:
      return "deleted";
    case RecordKind::kUncommitted:
      return "uncommitted";
    case RecordKind::kCorrupt:
      return "corrupt";
  }
  return "?";
}

bool IsLive(RecordKind kind) {
  // live_bytes() adds up the same two kinds: a new live kind has to go into both.
  return kind == RecordKind::kLiveHead || kind == RecordKind::kUpdate;
}

uint64_t StoreMap::BytesOf(RecordKind kind) const {
  uint64_t bytes = 0;
  for (const RecordSpan &record : records)
    if (record.kind == kind) bytes += record.size;
  return bytes;
}

uint64_t StoreMap::CountOf(RecordKind kind) const {
  uint64_t count = 0;
  for (const RecordSpan &record : records)
    if (record.kind == kind) ++count;
  return count;
}

uint64_t StoreMap::live_bytes() const {
  return BytesOf(RecordKind::kLiveHead) + BytesOf(RecordKind::kUpdate);
}

// Found by subtraction, not by summing the other kinds, so a remainder below the cursor too short
// for a record header, which gets no span, counts as garbage too. With 900 record bytes and 600 of
// them live, the garbage is 300.
uint64_t StoreMap::garbage_bytes() const { return record_bytes() - live_bytes(); }

// The descriptor must come with its first record, write cursor and GUID count already set, as
// MapAreaRecords arranges; the walk trusts the cursor as its end.
StoreMap MapRecords(const StoreDescriptor &store) {
  StoreMap map;
  map.size = store.StoreSize;
  map.header_length = store.HeaderLength;
  map.write_cursor = static_cast<uint64_t>(store.WriteCursor - store.StoreBase);
  map.free_bytes = StoreFreeSpace(&store);
  map.guid_count = store.GuidCount;
  map.consistent = IsStoreConsistent(&store);

  std::map<const UINT8 *, size_t> index;  // record start -> position in map.records
  const UINT8 *cursor = store.FirstRecord;
  // Room for a whole header is tested before any field of it is read.
  while (cursor < store.WriteCursor &&
         static_cast<uint64_t>(store.WriteCursor - cursor) >= sizeof(NvarHeader)) {
    const NvarHeader *record = reinterpret_cast<const NvarHeader *>(cursor);
    const uint64_t room = static_cast<uint64_t>(store.WriteCursor - cursor);
    UINT16 size = RecordSize(record);
    // The size is believed only when it is neither too small, nor the erased value, nor larger
    // than the room to the cursor. With 200 bytes of room a size of 300 does not fit, so the span
    // takes the 200 bytes and the walk ends after it.
    bool fits = size >= RECORD_MIN_SIZE && size != RECORD_SIZE_ERASED && size <= room;
    RecordSpan span;
    span.offset = static_cast<uint64_t>(cursor - store.StoreBase);
    span.size = fits ? size : room;
    if (RecordIsValid(record, &store)) {
      span.valid = true;
      span.data_only = (record->Flags & RECORD_FLAG_DATA_ONLY) != 0;
      UINT32 next = RecordNext(record);
      // Both numbers count from the record's start, so a link larger than the room points beyond
      // the cursor. The unset value is ruled out first, since it means no link, not a torn one.
      span.torn_link = next != RECORD_NEXT_NONE && next > room;
      if (span.data_only) {
        span.kind = RecordKind::kStale;  // until a chain reaches it
        span.unlinked = true;
      } else {
        span.kind = RecordIsLiveHead(record) ? RecordKind::kLiveHead : RecordKind::kDeleted;
        span.name = StoredName(record);
        UINTN name_length = 0, data_size = 0;
        // A live head must give both its name and its current value, or it turns corrupt. Its
        // valid flag stays set, so the chain pass still visits it and its updates are not reported
        // as unlinked.
        if (span.kind == RecordKind::kLiveHead &&
            (RecordName(record, &name_length, nullptr) == nullptr ||
             LatestDataOf(record, name_length, &store, &data_size) == nullptr)) {
          span.kind = RecordKind::kCorrupt;
          span.unlocatable = true;
        }
      }
    } else if (fits && SignatureOnItsWay(record)) {
      // The trace of a power cut during a write: the record was never
      // committed, and the value before it still reads.
      span.kind = RecordKind::kUncommitted;
    } else {
      span.kind = RecordKind::kCorrupt;
    }
    // Keyed by address, because ChainOf returns the addresses of the records it reaches.
    index[cursor] = map.records.size();
    map.records.push_back(span);
    if (!fits) break;  // nothing tells where the next record starts
    cursor += size;
  }

  // Each head's chain: a live one's tail holds the current value, the
  // updates before it are superseded; a deleted one's updates are deleted.
  for (const RecordSpan &head : std::vector<RecordSpan>(map.records)) {
    if (!head.valid || head.data_only) continue;
    const NvarHeader *record = reinterpret_cast<const NvarHeader *>(store.StoreBase + head.offset);
    std::vector<const UINT8 *> chain = ChainOf(record, store);
    for (size_t i = 0; i < chain.size(); ++i) {
      auto found = index.find(chain[i]);
      // A link may land on a spot the walk did not take as a record start, or on another head;
      // both are passed over, so only data-only records change here.
      if (found == index.end()) continue;
      RecordSpan &update = map.records[found->second];
      if (!update.data_only) continue;
      update.unlinked = false;
      // With three updates under a live head, i = 0 and 1 become stale and i = 2 holds the current
      // value; under a deleted head all three are deleted.
      if (head.kind == RecordKind::kDeleted)
        update.kind = RecordKind::kDeleted;
      else
        update.kind = i + 1 == chain.size() ? RecordKind::kUpdate : RecordKind::kStale;
    }
  }
  FindProblems(store, &map);
  return map;
}

std::optional<AreaMap> MapAreaRecords(std::span<const uint8_t> image, const AreaLayout &layout) {
  ImageReport areas = InspectAreas(image, layout);
  if (!areas.any_usable) return std::nullopt;
  // Relies on the layout having a spare offset whenever the spare is picked, and on the picked
  // area lying wholly inside the image, for the copy below takes layout.size bytes from here.
  uint64_t offset = areas.spare_picked ? *layout.spare_offset : layout.offset;
  // The driver's functions get a private copy to work on, so the caller's image stays as it is.
  std::vector<uint8_t> copy(image.begin() + offset, image.begin() + offset + layout.size);
  StoreDescriptor store{};
  store.StoreBase = copy.data();
  store.StoreSize = copy.size();
  // The records start behind two headers: the volume's, up to its first file, and that file's own.
  store.HeaderLength = FvFirstFileOffset(copy.data(), copy.size()) + FFS_FILE_HEADER_SIZE;
  store.StoreFlags = STORE_FLAG_NON_VOLATILE;
  store.AccessOps = &MemoryStoreAccess;
  // Both calls need the base, size and header length set above, and both must run before
  // MapRecords, which reads the first record, write cursor and GUID count they leave in the zeroed
  // descriptor.
  ResetStoreView(&store);
  ScanStoreTail(&store);
  return AreaMap{offset, MapRecords(store)};
}

}  // namespace cli
