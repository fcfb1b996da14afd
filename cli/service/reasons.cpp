#include "cli/service/reasons.h"

#include <cstring>

#include "cli/tool/attributes.h"
#include "cli/tool/board_names.h"
#include "cli/tool/output.h"
#include "cli/service/store_reader.h"
#include "cli/tool/values.h"
#include "uefi/guids.h"

namespace cli {
namespace {

constexpr uint32_t kNv = EFI_VARIABLE_NON_VOLATILE;
constexpr uint32_t kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t kRt = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kHr = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr uint32_t kAuth =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t kAppend = EFI_VARIABLE_APPEND_WRITE;
constexpr size_t kLargestValue = 0xFFFF;

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool Same(const VariableId &a, const VariableId &b) {
  return a.name == b.name && SameGuid(a.guid, b.guid);
}

std::string Quoted(const VariableId &id) { return "\"" + Utf16ToUtf8(id.name) + "\""; }

bool IsDefaultsStore(const std::string &store) {
  return !store.empty() && store != "main" && store != "volatile";
}

// A request that writes data rather than deleting (the service's rule: a
// write without BS, or of no data and no append, deletes).
bool WritesData(const WriteRequest &request) {
  return (request.attributes & kBs) != 0 &&
         (request.data_size > 0 || (request.attributes & kAppend) != 0);
}

// The attribute word the global-variable rule takes for Name, if any.
std::optional<uint32_t> GlobalAttributesFor(const std::u16string &name) {
  for (uint32_t attributes = 1; attributes < kAppend; ++attributes)
    if (GlobalNameAccepted(reinterpret_cast<const CHAR16 *>(name.c_str()), attributes))
      return attributes;
  return std::nullopt;
}

std::string NameRule(const WriteRequest &request) {
  const uint32_t attributes = request.attributes & ~kAppend;
  const VariableId &id = request.id;
  if (SameGuid(id.guid, gEfiGlobalVariableGuid)) {
    if (GlobalNameAccepted(reinterpret_cast<const CHAR16 *>(id.name.c_str()), attributes))
      return {};
    if (std::optional<uint32_t> wanted = GlobalAttributesFor(id.name))
      return Quoted(id) + " under the global GUID is written with " + AttributeText(*wanted) +
             " only";
    return Quoted(id) +
           " is not one of the variables UEFI defines under the global GUID; give the "
           "variable a vendor GUID of its own with --guid";
  }
  if (SameGuid(id.guid, gEfiImageSecurityDatabaseGuid))
    return "under the security-db GUID only the signature databases db, dbx, dbt and dbr are "
           "written, as time-based authenticated variables (NV|BS|RT|AT)";
  if ((attributes & kHr) != 0) {
    std::string name = Utf16ToUtf8(id.name);
    bool form = name.size() == 12 && name.compare(0, 8, "HwErrRec") == 0 &&
                name.find_first_not_of("0123456789abcdefABCDEF", 8) == std::string::npos;
    if (!SameGuid(id.guid, gEfiHardwareErrorVariableGuid) || !form)
      return "a hardware error record (HR) is named HwErrRec and four hexadecimal digits, under "
             "the hardware-error GUID";
  }
  return {};
}

// The stored variable through the service, when it is visible.
struct Stored {
  bool found = false;
  uint32_t attributes = 0;
  size_t size = 0;
  std::string store;
};

Stored Lookup(Session &session, const VariableId &id) {
  Stored stored;
  std::vector<uint8_t> data;
  stored.found = session.Get(id.name, id.guid, &stored.attributes, &data) == EFI_SUCCESS;
  stored.size = data.size();
  if (stored.found) stored.store = StoreReader(session).StoreOf(id.name, id.guid);
  return stored;
}

// Bytes of the record a write of Request appends: a head record for a new
// variable, a data-only record for an update of one.
uint64_t RecordBytes(const WriteRequest &request, const Stored &stored) {
  bool auth = (request.attributes & kAuth) != 0;
  uint64_t data =
      request.data_size + ((request.attributes & kAppend) && stored.found ? stored.size : 0);
  if (stored.found && !IsDefaultsStore(stored.store)) return 10 + data + (auth ? 11 : 0);
  bool narrow = true;
  for (char16_t unit : request.id.name) narrow &= unit < 0x100;
  uint64_t name = (request.id.name.size() + 1) * (narrow ? 1 : 2);
  return 11 + name + data + (auth ? 43 : 0);
}

std::string NoRoom(Session &session, const WriteRequest &request, const Stored &stored) {
  if (request.data_size > kLargestValue)
    return "a value holds at most " + std::to_string(kLargestValue) + " bytes; this one has " +
           std::to_string(request.data_size);
  StorageInfo info;
  uint32_t query = (request.attributes & kNv) ? (kNv | kBs | kRt) : (kBs | kRt);
  if (session.Query(query, &info) != EFI_SUCCESS) return {};
  std::string store = (request.attributes & kNv) ? "the main store" : "the volatile store";
  if ((request.attributes & kNv) && session.CurrentPhase() >= Phase::kBooting)
    return "from ready-to-boot on a caller outside SMM may use " +
           std::to_string(info.remaining_storage) +
           " bytes of the main store for a variable of its own, and the record needs " +
           std::to_string(RecordBytes(request, stored)) + " (its own variables fill at most " +
           std::to_string(kOutsideSharePercent) + "% of the store, and what it writes "
           "leaves " + std::to_string(kKeyReservePercent) +
           "% free for key-database updates, and what of " +
           std::to_string(kBootReservePercent) +
           "% the boot options do not hold but for boot options and the board's variables); "
           "nothing was dropped";
  return store + " has " + std::to_string(info.remaining_storage) +
         " bytes free after a compaction (its largest variable now " +
         std::to_string(info.maximum_variable_size) + " bytes) and the record needs " +
         std::to_string(RecordBytes(request, stored));
}

std::string LockedHere(const VariableId &id, const LockList &locks, Phase phase) {
  for (const VariableId &locked : locks)
    if (Same(locked, id) && phase != Phase::kDxe)
      return Quoted(id) + " was locked by 'lock' in this session (in force since ready-to-lock)";
  return {};
}

std::string DefaultsOnly(const VariableId &id, const std::string &store, const std::string &what) {
  return Quoted(id) + " lives only in the read-only " + store + " store and cannot be " + what +
         "; 'set' gives it a value of the main store over its default";
}

bool IsBrowserState(const VariableId &id) {
  return (id.name == u"ZORUIBSetup" && SameGuid(id.guid, kSetupBrowserStateGuid)) ||
         (id.name == u"SaveZORUIBSetup" && SameGuid(id.guid, kSavedBrowserStateGuid));
}

const char kBrowserStateHidden[] =
    "the setup browser's state (it holds the stored passwords) is out of reach from outside "
    "SMM from ready-to-boot on";

bool HandedOver(Session &session) {
  return session.CurrentPhase() == Phase::kBooting || session.CurrentPhase() == Phase::kRuntime;
}

std::string RuntimeVisibility(Session &session, const VariableId &id) {
  if (HandedOver(session) && IsBrowserState(id)) return kBrowserStateHidden;
  if (session.CurrentPhase() != Phase::kRuntime) return {};
  return "at runtime only variables with RT are visible";
}

// Refusals of what the board trusts, from ready-to-boot on.
std::string SetupOutOfReach(Session &session, const VariableId &id, bool creates) {
  if (!HandedOver(session)) return {};
  if (IsBrowserState(id)) return kBrowserStateHidden;
  const CHAR16 *name = id.name.c_str();
  if (BoardControlVariable(name, &id.guid))
    return Quoted(id) + " steers how the board answers reads (or takes \"BootFlow\" writes): " +
           "from ready-to-boot on it cannot be written from outside SMM";
  if (DefaultsVariable(name, &id.guid))
    return "from ready-to-boot on the defaults stores cannot be written from outside SMM";
  if (id.name == u"NvLockMailbox" && SameGuid(id.guid, kNvLockMailboxGuid))
    return "from ready-to-boot on the lock mailbox takes only a lock (the 8-byte value 1, "
           "volatile): the installed password alone unlocks setup";
  if (id.name == u"Setup" && SameGuid(id.guid, kSetupVariableGuid))
    return "byte 3208 of \"Setup\" (password protection) can be neither changed nor deleted "
           "from outside SMM from ready-to-boot on";
  if (creates && !OutsideCallerMayCreateVariable(name, &id.guid))
    return Quoted(id) + " is a variable the firmware keeps, and there is none: from " +
           "ready-to-boot on it cannot be created from outside SMM";
  return {};
}

}  // namespace

std::string WriteRefusal(Session &session, const WriteRequest &request, EFI_STATUS status,
                         const LockList &locks) {
  const uint32_t attributes = request.attributes;
  const bool runtime = session.CurrentPhase() == Phase::kRuntime;
  Stored stored = Lookup(session, request.id);
  switch (status) {
    case EFI_INVALID_PARAMETER: {
      if (SameGuid(request.id.guid, kSetupPasswordGuid))
        return "under the password GUID only the requests $SETUPPASSWD, $SETUPPASSWDANY, "
               "$SETADMINPASSWD and $SETUSERPASSWD exist; nothing is stored under it";
      if ((attributes & ~0x7Fu) != 0) return "attribute bits above AP (0x40) are not defined";
      if ((attributes & kRt) && !(attributes & kBs))
        return "RT needs BS: a variable reachable at runtime is reachable at boot time too";
      if (runtime && attributes != 0 && !(attributes & kNv))
        return "at runtime only non-volatile variables (NV) can be written";
      if (runtime && attributes != 0 && !(attributes & kRt)) return "at runtime a write needs RT";
      if (WritesData(request))
        if (std::string rule = NameRule(request); !rule.empty()) return rule;
      if ((attributes & kAppend) && Same(request.id, {u"PK", gEfiGlobalVariableGuid}))
        return "PK holds one key and takes no append write (AP); write it whole (sbkeysync "
               "--pk appends: enroll PK with efi-updatevar, sign-efi-sig-list or smmvar enroll "
               "--pk)";
      if (stored.found && (attributes & kBs)) {
        uint32_t wanted = stored.attributes & ~kAppend, given = attributes & ~kAppend;
        if (IsDefaultsStore(stored.store) && !(given & kNv))
          return Quoted(request.id) + " has a non-volatile default in " + stored.store +
                 "; a volatile variable cannot take its place";
        if (wanted != given)
          return "the stored " + Quoted(request.id) + " has " + AttributeText(wanted) +
                 "; a write must carry the same attributes (delete it first to change them)";
      }
      if (runtime && !stored.found)
        return "at runtime a variable stored without RT can be neither seen nor written";
      return {};
    }
    case EFI_OUT_OF_RESOURCES:
      return NoRoom(session, request, stored);
    case EFI_NOT_FOUND:
      if (WritesData(request)) return {};
      if (stored.found && IsDefaultsStore(stored.store))
        return DefaultsOnly(request.id, stored.store, "deleted");
      return "a write without BS, or of no data, deletes, and there is no " + Quoted(request.id) +
             " to delete";
    case EFI_WRITE_PROTECTED:
      if (std::string reason = LockedHere(request.id, locks, session.CurrentPhase());
          !reason.empty())
        return reason;
      return SetupOutOfReach(
          session, request.id,
          StoreReader(session).StoreOf(request.id.name, request.id.guid).empty());
  }
  return {};
}

namespace {

// A key variable is deleted only by a write of no data signed as its
// updates are: PK with PK's key, KEK and the databases with a key of PK or
// KEK.
std::string SignedDeletion(const VariableId &id) {
  const bool pk = id.name == u"PK" && SameGuid(id.guid, gEfiGlobalVariableGuid);
  const bool kek = id.name == u"KEK" && SameGuid(id.guid, gEfiGlobalVariableGuid);
  const bool database = SameGuid(id.guid, gEfiImageSecurityDatabaseGuid);
  if (pk)
    return "outside setup mode PK is removed by a deletion signed with PK's key: 'smmvar enroll "
           "--delete-pk --sign-key PK.key --sign-cert PK.crt', or an .auth file of no data "
           "(sign-efi-sig-list -k PK.key -c PK.crt PK /dev/null del.auth) written with 'smmvar "
           "set PK --attrs NV|BS|RT|AT --data-file del.auth'";
  if (kek || database)
    return "outside setup mode " + Quoted(id) + " is removed by a deletion signed with a key of " +
           (kek ? "PK" : "KEK or PK") +
           ": an .auth file of no data (sign-efi-sig-list) written "
           "with 'smmvar set " +
           Utf16ToUtf8(id.name) + " --attrs NV|BS|RT|AT --data-file del.auth'";
  return {};
}

}  // namespace

std::string DeleteRefusal(Session &session, const VariableId &id, EFI_STATUS status,
                          const LockList &locks) {
  if (status == EFI_NOT_FOUND) {
    Stored stored = Lookup(session, id);
    if (stored.found && IsDefaultsStore(stored.store))
      return DefaultsOnly(id, stored.store, "deleted");
    if (!stored.found) return RuntimeVisibility(session, id);
  }
  if (status == EFI_WRITE_PROTECTED) {
    if (std::string reason = LockedHere(id, locks, session.CurrentPhase()); !reason.empty())
      return reason;
    return SetupOutOfReach(session, id, false);
  }
  if (status == EFI_INVALID_PARAMETER && session.CurrentPhase() == Phase::kRuntime)
    return "at runtime volatile variables cannot be deleted";
  if (status == EFI_SECURITY_VIOLATION) return SignedDeletion(id);
  return {};
}

std::string ReadRefusal(Session &session, const VariableId &id, EFI_STATUS status) {
  return status == EFI_NOT_FOUND ? RuntimeVisibility(session, id) : std::string();
}

std::string LockRefusal(Session &session, const VariableId &id, EFI_STATUS status) {
  if ((status == EFI_ACCESS_DENIED || status == EFI_WRITE_PROTECTED) &&
      session.CurrentPhase() != Phase::kDxe)
    return "lock requests are taken only before ready-to-lock";
  return {};
}

std::vector<std::string> WriteNotes(Session &session, const WriteRequest &request, bool in_shell) {
  std::vector<std::string> notes;
  const uint32_t attributes = request.attributes;
  if (!(attributes & kBs)) {
    notes.push_back("a write without BS deletes: " + VariableText(request.id) +
                    " is deleted, nothing is stored");
  } else if (!WritesData(request)) {
    notes.push_back("a write of no data deletes: " + VariableText(request.id) + " is deleted");
  } else {
    if (!(attributes & kNv))
      notes.push_back(VariableText(request.id) + " is volatile (no NV): it is gone when " +
                      (in_shell ? "the session ends or reboots" : "this run ends"));
    std::string store = StoreReader(session).StoreOf(request.id.name, request.id.guid);
    if (IsDefaultsStore(store))
      notes.push_back("the value equals the default in " + store + ": nothing was written");
  }
  return notes;
}

std::string LockNote(Session &session, const VariableId &id) {
  if (session.CurrentPhase() != Phase::kDxe) return {};
  return "the lock takes effect at ready-to-lock: until then " + VariableText(id) +
         " can still be written";
}

}  // namespace cli
