#include "platform/protocol_db.h"

#include <algorithm>

#include "platform/guid.h"

namespace platform {

bool ProtocolDatabase::IsHandle(EFI_HANDLE handle) const {
  return handle != nullptr &&
         std::any_of(handles_.begin(), handles_.end(),
                     [handle](const auto &record) { return record.get() == handle; });
}

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                     EFI_INTERFACE_TYPE type, VOID *interface) {
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE)
    return EFI_INVALID_PARAMETER;
  if (*handle != nullptr) {
    if (!IsHandle(*handle)) return EFI_INVALID_PARAMETER;
    // Only the same protocol on the same handle is refused; other handles may carry it too, and
    // Locate without a key then finds the earliest.
    for (const Entry &entry : entries_)
      if (entry.handle == *handle && SameGuid(entry.protocol, *protocol))
        return EFI_INVALID_PARAMETER;
  } else {
    handles_.push_back(std::make_unique<HandleRecord>());
    *handle = handles_.back().get();
  }
  // Local copies, because a callback may change what the caller's pointers refer to while the loop
  // below still needs the values.
  EFI_HANDLE target = *handle;
  const EFI_GUID guid = *protocol;
  entries_.push_back(Entry{guid, interface, target});

  // A notification may install, register or cancel in turn: walk a
  // snapshot and skip registrations cancelled meanwhile.
  std::vector<Registration *> due;
  // A registration made by a callback is not in this snapshot and misses the current install.
  for (Registration &registration : registrations_)
    if (SameGuid(registration.protocol, guid)) due.push_back(&registration);
  for (Registration *registration : due) {
    // Compares addresses only, since a cancelled registration is already destroyed and must not be
    // dereferenced. The list keeps the remaining addresses stable as it grows or shrinks.
    bool live = std::any_of(registrations_.begin(), registrations_.end(),
                            [registration](const Registration &r) { return &r == registration; });
    if (!live) continue;
    // Queued before the call so that the callback can fetch this interface with Locate and its
    // key. The registration is not touched after the call, as the callback may cancel it.
    registration->unseen.push_back(interface);
    registration->function(&guid, interface, target);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Locate(const EFI_GUID *protocol, VOID *registration,
                                    VOID **interface) {
  if (interface == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (registration != nullptr) {
    // The key is matched against stored addresses before use, so an unknown one gives
    // EFI_NOT_FOUND. Each success removes one interface: after two installs, the third Locate
    // fails.
    for (Registration &r : registrations_) {
      if (&r != registration) continue;
      if (r.unseen.empty()) return EFI_NOT_FOUND;
      *interface = r.unseen.front();
      r.unseen.pop_front();
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  for (const Entry &entry : entries_) {
    if (SameGuid(entry.protocol, *protocol)) {
      *interface = entry.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol,
                                            VOID **interface) {
  if (interface == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (!IsHandle(handle)) return EFI_INVALID_PARAMETER;
  for (const Entry &entry : entries_) {
    if (entry.handle == handle && SameGuid(entry.protocol, *protocol)) {
      *interface = entry.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS ProtocolDatabase::RegisterNotify(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function,
                                            VOID **registration) {
  if (protocol == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  if (function == nullptr) {
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
      if (&*it == *registration && SameGuid(it->protocol, *protocol)) {
        registrations_.erase(it);
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  registrations_.push_back(Registration{*protocol, function, {}});
  *registration = &registrations_.back();
  return EFI_SUCCESS;
}

std::vector<EFI_HANDLE> ProtocolDatabase::HandlesWith(const EFI_GUID &protocol) const {
  std::vector<EFI_HANDLE> found;
  for (const Entry &entry : entries_)
    if (SameGuid(entry.protocol, protocol)) found.push_back(entry.handle);
  return found;
}

std::vector<EFI_HANDLE> ProtocolDatabase::AllHandles() const {
  std::vector<EFI_HANDLE> all;
  for (const auto &record : handles_) all.push_back(record.get());
  return all;
}

ConfigurationTableList::ConfigurationTableList(UINTN *count, EFI_CONFIGURATION_TABLE **array)
    : count_(count), array_(array) {
  Publish();
}

EFI_STATUS ConfigurationTableList::Install(const EFI_GUID *guid, VOID *table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [guid](const auto &entry) { return SameGuid(entry.VendorGuid, *guid); });
  if (table == nullptr) {
    if (it == entries_.end()) return EFI_NOT_FOUND;
    entries_.erase(it);
  } else if (it != entries_.end()) {
    it->VendorTable = table;
  } else {
    entries_.push_back(EFI_CONFIGURATION_TABLE{*guid, table});
  }
  Publish();
  return EFI_SUCCESS;
}

VOID *ConfigurationTableList::Find(const EFI_GUID &guid) const {
  for (const auto &entry : entries_)
    if (SameGuid(entry.VendorGuid, guid)) return entry.VendorTable;
  return nullptr;
}

// Must run after each change: growing the vector may move its storage, which would leave the
// published pointer dangling.
void ConfigurationTableList::Publish() {
  *count_ = entries_.size();
  *array_ = entries_.empty() ? nullptr : entries_.data();
}

}  // namespace platform
