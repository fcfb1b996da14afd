// What the driver's stores hold, read straight from SMRAM beside the
// requests of a session: which store answers for a variable, the
// authentication data kept with it, the main store itself, and what a
// compaction would leave. Compact is the one change the tool makes to a
// store outside the communication buffer.
//
//   cli::StoreReader stores(session);
//   std::string where = stores.StoreOf(u"Lang", global);  // "StdDefaults"
//
// Every answer is empty (or an error) before the session has started.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "uefi/base.h"

struct StoreDescriptor;
struct NvarHeader;

namespace cli {

class Session;
struct VariableId;
struct VariableValue;

class StoreReader {
 public:
  explicit StoreReader(Session &session) : session_(session) {}

  // The store of the set that answers for the variable: "main", "volatile",
  // "StdDefaults", "MfgDefaults", or empty when none holds it.
  std::string StoreOf(const std::u16string &name, const EFI_GUID &guid) const;
  // StoreOf for every variable of the set at once, from one walk of each
  // store; keyed by StoreKey.
  std::map<std::string, std::string> StoresOfAll() const;
  static std::string StoreKey(const std::u16string &name, const EFI_GUID &guid);
  // The StoreKey of a record's name and GUID in Store; empty when either
  // cannot be read.
  static std::string RecordKey(const NvarHeader *record, const StoreDescriptor *store);
  // The driver's main store; null before a good start.
  const StoreDescriptor *MainStore() const;
  // Writes each value as a record of the main store straight through the
  // record writer, in place of the record the start-up made of the same
  // variable: init --from-json lays a store this way, so that a later boot
  // finds the values as given. Stops at the first refusal, with the index
  // of the value refused in *failed; EFI_NOT_STARTED without a main store.
  EFI_STATUS WriteRecords(const std::vector<VariableValue> &values, size_t *failed);
  // The size of the main store, nullopt before the session has started.
  std::optional<UINTN> MainStoreSize() const;

  // The authentication time stamp stored with the variable (seconds since
  // 1970 for a time-based one), when it has one.
  std::optional<uint64_t> AuthStamp(const std::u16string &name, const EFI_GUID &guid) const;
  // The 32-byte signer or key identity stored with an authenticated
  // variable, when it has one.
  std::optional<std::vector<uint8_t>> AuthDigest(const std::u16string &name,
                                                 const EFI_GUID &guid) const;

  // Compacts the main store now, the way a write that finds it full does.
  EFI_STATUS Compact();
  // The owner's offline repair of a variable whose value cannot be read,
  // which every compaction carries as it stands: deletes its records and
  // compacts the main store. EFI_NOT_FOUND when the main store does not
  // hold it, EFI_INVALID_PARAMETER when its value can be read (a plain
  // delete or write is the way), else the compaction's status.
  EFI_STATUS DropUnreadable(const VariableId &id);
  // What a compaction would leave of the main store, measured on a fresh
  // copy as QueryVariableInfo measures it: bytes in records and GuidTable
  // entries.
  EFI_STATUS MeasureCompacted(uint64_t *record_bytes, uint64_t *guid_count) const;

 private:
  // The authentication data of a stored authenticated variable.
  bool AuthData(const std::u16string &name, const EFI_GUID &guid, uint64_t *stamp,
                std::vector<uint8_t> *digest) const;

  Session &session_;
};

// The name and GUID of a defaults store's variable ("StdDefaults").
extern const CHAR16 *const kStdDefaultsName;
extern const EFI_GUID &kDefaultsVariableGuid;

// A record of a store image RecordStoreImage writes.
struct ImageRecord {
  const CHAR16 *name;
  const EFI_GUID *guid;
  uint32_t attributes;
  const std::vector<uint8_t> *data;
};

// A store image of header length 0 holding the records, written by the
// driver's record writer into a memory-backed store, at the smallest size
// (in steps of 16 bytes) that holds them with the writer's margin. Throws
// std::logic_error when the writer refuses a record.
std::vector<uint8_t> RecordStoreImage(const std::vector<ImageRecord> &records);

// The value of a variable in an NVRAM area image (empty when absent), and
// the live variables of one; an area without a store header holds none.
std::vector<uint8_t> AreaImageValue(std::vector<uint8_t> &area, const VariableId &id);
std::vector<VariableId> AreaImageVariables(std::vector<uint8_t> &area);

// Whether a firmware update carries the variable as an essential one, and
// whether it is a boot option ("BootOrder", "Boot####").
bool EssentialVariable(const VariableId &id);
bool BootOptionVariable(const VariableId &id);

}  // namespace cli
