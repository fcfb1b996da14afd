#include "cli/service/store_reader.h"

#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "cli/service/session.h"
#include "cli/service/store_snapshot.h"
#include "cli/tool/attributes.h"
#include "cli/tool/status.h"
#include "cli/tool/values.h"
#include "services/set_variable.h"
#include "platform/nvram_flash.h"
#include "store/census.h"
#include "store/compaction.h"
#include "store/copy_filters.h"
#include "store/name_cache.h"
#include "store/store.h"
#include "store/store_access.h"
#include "store/store_write.h"
#include "store/writer.h"

namespace cli {

namespace {

// The name a store of the set is shown under.
std::string StoreLabel(UINT32 index) {
  const StoreDescriptor *store = &gStoreSet.Stores[index];
  if (store == gStoreSet.MainStore) return "main";
  if (store == gStoreSet.VolatileStore) return "volatile";
  if (const CHAR16 *defaults = gStoreSet.DefaultsName[index]; defaults != nullptr)
    return Utf16ToUtf8(std::u16string(defaults));
  return "store " + std::to_string(index);
}

// A descriptor over an NVRAM area image; HeaderLength 0 when it has none.
StoreDescriptor AreaStore(std::vector<uint8_t> &area) {
  StoreDescriptor store{};
  store.StoreBase = area.data();
  store.StoreSize = area.size();
  store.HeaderLength = static_cast<UINT32>(platform::AreaHeaderLength(area));
  store.StoreFlags = STORE_FLAG_NON_VOLATILE;
  if (store.HeaderLength == 0 || store.HeaderLength + 16 > area.size()) {
    store.HeaderLength = 0;
    return store;
  }
  ResetStoreView(&store);
  ScanStoreTail(&store);
  return store;
}

}  // namespace

EFI_STATUS StoreReader::Compact() {
  if (!session_.Started()) return EFI_NOT_STARTED;
  StoreDescriptor *main = gStoreSet.MainStore;
  if (main == nullptr) return EFI_UNSUPPORTED;
  // As a write that finds the store full: the image is brought in line
  // with its flash, then rewritten through the spare.
  EFI_STATUS status = StoreCompact(main);
  SyncSharedImages(TRUE, FALSE);
  session_.Trace("compaction of the main store: " + DescribeStatus(status));
  return status;
}

EFI_STATUS StoreReader::DropUnreadable(const VariableId &id) {
  if (!session_.Started()) return EFI_NOT_STARTED;
  StoreDescriptor *main = gStoreSet.MainStore;
  if (main == nullptr) return EFI_NOT_FOUND;
  const CHAR16 *name = reinterpret_cast<const CHAR16 *>(id.name.c_str());
  UINTN length = 0;
  NvarHeader *head = LookupVariableInStore(name, &id.guid, &length, main);
  if (head == nullptr) return EFI_NOT_FOUND;
  if (LatestDataOf(head, length, main, nullptr) != nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = DeleteVariableRecord(head, main);
  ForgetCensus(main);
  if (!EFI_ERROR(status)) status = StoreCompact(main);
  CacheRebuild();
  SyncSharedImages(TRUE, FALSE);
  session_.Trace("drop of " + Utf16ToUtf8(id.name) + ": " + DescribeStatus(status));
  return status;
}

EFI_STATUS StoreReader::MeasureCompacted(uint64_t *record_bytes, uint64_t *guid_count) const {
  if (!session_.Started()) return EFI_NOT_STARTED;
  StoreDescriptor *main = gStoreSet.MainStore;
  if (main == nullptr) return EFI_NOT_FOUND;
  CompactionMeasure measure{};
  EFI_STATUS status = MeasureCompaction(main, &measure);
  if (EFI_ERROR(status)) return status;
  *record_bytes = measure.RecordBytes;
  *guid_count = measure.GuidCount;
  return EFI_SUCCESS;
}

std::string StoreReader::StoreOf(const std::u16string &name, const EFI_GUID &guid) const {
  if (!session_.Started()) return {};
  for (UINT32 index = 0; index < gStoreSet.Count && index < STORE_SET_CAPACITY; ++index) {
    UINTN length = 0;
    if (LookupVariableInStore(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, &length,
                              &gStoreSet.Stores[index]) != nullptr)
      return StoreLabel(index);
  }
  return {};
}

std::string StoreReader::StoreKey(const std::u16string &name, const EFI_GUID &guid) {
  std::string key(reinterpret_cast<const char *>(&guid), sizeof(guid));
  key.append(reinterpret_cast<const char *>(name.data()), name.size() * sizeof(char16_t));
  return key;
}

std::string StoreReader::RecordKey(const NvarHeader *record, const StoreDescriptor *store) {
  UINTN characters = 0;
  const UINT8 *stored = RecordName(record, nullptr, &characters);
  const UINT8 *guid = RecordGuid(record, store);
  if (stored == nullptr || guid == nullptr) return {};
  std::u16string name(characters, u'\0');
  for (UINTN i = 0; i < characters; ++i) name[i] = StoredNameChar(record, stored, i);
  EFI_GUID id;
  std::memcpy(&id, guid, sizeof(id));
  return StoreKey(name, id);
}

std::map<std::string, std::string> StoreReader::StoresOfAll() const {
  std::map<std::string, std::string> stores;
  if (!session_.Started()) return stores;
  // In set order, the first store that holds a live record of a name keeps
  // it, as a lookup finds it.
  for (UINT32 index = 0; index < gStoreSet.Count && index < STORE_SET_CAPACITY; ++index) {
    const StoreDescriptor *store = &gStoreSet.Stores[index];
    const std::string label = StoreLabel(index);
    for (const NvarHeader *record = FirstLiveVariable(store); record != nullptr;
         record = NextLiveVariable(record, store)) {
      std::string key = RecordKey(record, store);
      if (!key.empty()) stores.emplace(std::move(key), label);
    }
  }
  return stores;
}

bool StoreReader::AuthData(const std::u16string &name, const EFI_GUID &guid, uint64_t *stamp,
                           std::vector<uint8_t> *digest) const {
  if (!session_.Started()) return false;
  UINTN length = 0;
  StoreDescriptor *visible = nullptr, *writable_store = nullptr;
  NvarHeader *head = nullptr, *tail = nullptr, *writable_head = nullptr, *writable_tail = nullptr;
  if (!LookupVariableInSet(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, &length, &visible,
                           &head, &tail, &writable_head, &writable_tail, &writable_store) ||
      head == nullptr || (head->Flags & RECORD_FLAG_AUTH_WRITE) == 0)
    return false;
  TrailerInfo info{};
  CollectTrailerInfo(head, visible, &info);
  *stamp = info.AuthStamp;
  digest->assign(info.AuthDigest, info.AuthDigest + sizeof info.AuthDigest);
  return true;
}

std::optional<uint64_t> StoreReader::AuthStamp(const std::u16string &name,
                                               const EFI_GUID &guid) const {
  uint64_t stamp = 0;
  std::vector<uint8_t> digest;
  if (!AuthData(name, guid, &stamp, &digest)) return std::nullopt;
  return stamp;
}

std::optional<std::vector<uint8_t>> StoreReader::AuthDigest(const std::u16string &name,
                                                            const EFI_GUID &guid) const {
  uint64_t stamp = 0;
  std::vector<uint8_t> digest;
  if (!AuthData(name, guid, &stamp, &digest)) return std::nullopt;
  return digest;
}

const StoreDescriptor *StoreReader::MainStore() const {
  return session_.Started() ? gStoreSet.MainStore : nullptr;
}

const CHAR16 *const kStdDefaultsName = gStdDefaultsName;
const EFI_GUID &kDefaultsVariableGuid = gDefaultsVariableGuid;

std::vector<uint8_t> RecordStoreImage(const std::vector<ImageRecord> &records) {
  size_t payload = 0;
  for (const ImageRecord &record : records) payload += record.data->size() + 128;
  for (size_t size = 64; size <= payload + 64 + 16 * records.size(); size += 16) {
    std::vector<uint8_t> image(size, 0xFF);
    StoreDescriptor store{};
    store.StoreBase = image.data();
    store.StoreSize = image.size();
    store.StoreFlags = STORE_FLAG_NON_VOLATILE;
    store.HeaderLength = 0;
    store.AccessOps = &MemoryStoreAccess;
    ResetStoreView(&store);
    bool fits = true;
    for (const ImageRecord &record : records) {
      EFI_STATUS status =
          CreateVariableRecord(record.name, record.guid, record.attributes, record.data->size(),
                               record.data->data(), &store, nullptr, nullptr, nullptr, 0);
      if (status == EFI_OUT_OF_RESOURCES) {
        fits = false;
        break;
      }
      if (EFI_ERROR(status)) throw std::logic_error("the record writer refused a default");
    }
    if (fits) return image;
  }
  throw std::logic_error("the defaults do not fit their image");
}

// The value of a variable in an area image (empty when absent).
std::vector<uint8_t> AreaImageValue(std::vector<uint8_t> &area, const VariableId &id) {
  StoreDescriptor store = AreaStore(area);
  std::vector<uint8_t> data(0x10000);
  UINTN size = data.size();
  if (store.HeaderLength == 0 || LookupAndReadVariable(id.name.c_str(), &id.guid, nullptr, &size,
                                                       data.data(), &store, nullptr) != EFI_SUCCESS)
    return {};
  data.resize(size);
  return data;
}

// The live variables of an NVRAM area image.
std::vector<VariableId> AreaImageVariables(std::vector<uint8_t> &area) {
  std::vector<VariableId> out;
  StoreDescriptor store = AreaStore(area);
  if (store.HeaderLength == 0) return out;
  for (const NvarHeader *record = FirstLiveVariable(&store); record != nullptr;
       record = NextLiveVariable(record, &store)) {
    UINTN characters = 0;
    const UINT8 *name = RecordName(record, nullptr, &characters);
    const UINT8 *guid = RecordGuid(record, &store);
    if (name == nullptr || guid == nullptr) continue;
    VariableId id;
    for (UINTN i = 0; i < characters; ++i) id.name.push_back(StoredNameChar(record, name, i));
    std::memcpy(&id.guid, guid, sizeof(EFI_GUID));
    out.push_back(id);
  }
  return out;
}

EFI_STATUS StoreReader::WriteRecords(const std::vector<VariableValue> &values, size_t *failed) {
  StoreDescriptor *main = session_.Started() ? gStoreSet.MainStore : nullptr;
  if (main == nullptr) return EFI_NOT_STARTED;
  EFI_STATUS status = EFI_SUCCESS;
  // The live head of each variable of the store, the first of a name as a
  // lookup finds it: those the start-up made, then those written here.
  std::unordered_map<std::string, NvarHeader *> heads;
  for (NvarHeader *record = FirstLiveVariable(main); record != nullptr;
       record = NextLiveVariable(record, main)) {
    std::string key = StoreReader::RecordKey(record, main);
    if (!key.empty()) heads.emplace(std::move(key), record);
  }
  for (size_t index = 0; index < values.size(); ++index) {
    const VariableValue &value = values[index];
    TrailerInfo info{};
    info.InfoFlags =
        static_cast<UINT8>(TRAILER_INFO_NON_VOLATILE | (value.attributes & kAuthBits));
    info.AuthStamp = value.auth_stamp.value_or(0);
    if (!value.auth_digest.empty())
      std::memcpy(info.AuthDigest, value.auth_digest.data(),
                  std::min<size_t>(value.auth_digest.size(), sizeof info.AuthDigest));
    std::u16string name = value.id.name;
    // The start-up makes the variables the service owns (HwErrRecSupport):
    // the file's value takes their place.
    const std::string key = StoreReader::StoreKey(name, value.id.guid);
    auto made = heads.find(key);
    if (made != heads.end()) {
      status = DeleteVariableRecord(made->second, main);
      heads.erase(made);
    }
    NvarHeader *record = reinterpret_cast<NvarHeader *>(main->WriteCursor);
    if (!EFI_ERROR(status))
      status = CreateVariableRecord(reinterpret_cast<const CHAR16 *>(name.c_str()),
                                    &value.id.guid, value.attributes & ~0x40u, value.data.size(),
                                    value.data.empty() ? nullptr : value.data.data(), main,
                                    nullptr, &info, nullptr, 0);
    if (!EFI_ERROR(status)) heads.emplace(key, record);
    if (EFI_ERROR(status)) {
      *failed = index;
      return status;
    }
  }
  return EFI_SUCCESS;
}

std::optional<UINTN> StoreReader::MainStoreSize() const {
  const StoreDescriptor *store = MainStore();
  if (store == nullptr) return std::nullopt;
  return store->StoreSize;
}

bool EssentialVariable(const VariableId &id) {
  return PreservedListedFilter(id.name.c_str(), &id.guid);
}

bool BootOptionVariable(const VariableId &id) { return IsBootOption(id.name.c_str(), &id.guid); }

}  // namespace cli
