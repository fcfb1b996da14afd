// A handle and protocol database, and a configuration-table list. The SMM
// core and the boot services each keep their own of both.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "uefi/smm.h"

namespace platform {

class ProtocolDatabase {
 public:
  ProtocolDatabase() = default;
  ProtocolDatabase(const ProtocolDatabase &) = delete;
  ProtocolDatabase &operator=(const ProtocolDatabase &) = delete;

  // EFI_NATIVE_INTERFACE only. A null *handle makes a new handle and stores
  // it there; a non-null one must be a handle of this database. A protocol
  // already on the handle is refused. Every notification registered for the
  // protocol runs before the call returns.
  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                     VOID *interface);
  // The first installed interface of the protocol; with a registration key,
  // the next one installed since the registration that the key has not
  // returned yet. *interface is null on failure.
  EFI_STATUS Locate(const EFI_GUID *protocol, VOID *registration, VOID **interface);
  // The protocol's interface on the handle: EFI_UNSUPPORTED when the handle
  // does not carry it, EFI_INVALID_PARAMETER for an unknown handle.
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface);
  // Calls `function` with (protocol, interface, handle) for every later
  // install of the protocol; never for one installed before. A null
  // function cancels the registration that *registration holds.
  EFI_STATUS RegisterNotify(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function,
                            VOID **registration);

  // Handles carrying the protocol, in the order the protocol was installed
  // on them; AllHandles in creation order.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &protocol) const;
  std::vector<EFI_HANDLE> AllHandles() const;
  bool IsHandle(EFI_HANDLE handle) const;

 private:
  struct Entry {
    EFI_GUID protocol;
    VOID *interface;
    EFI_HANDLE handle;
  };
  struct Registration {
    EFI_GUID protocol;
    EFI_SMM_NOTIFY_FN function;
    std::list<VOID *> unseen;  // interfaces for Locate with this key
  };

  struct HandleRecord {
    int unused;
  };

  std::vector<std::unique_ptr<HandleRecord>> handles_;  // a handle is a record's address
  std::vector<Entry> entries_;                          // in install order
  std::list<Registration> registrations_;
};

// A configuration-table list that keeps a table's count and array members
// current after every change.
class ConfigurationTableList {
 public:
  ConfigurationTableList(UINTN *count, EFI_CONFIGURATION_TABLE **array);
  ConfigurationTableList(const ConfigurationTableList &) = delete;
  ConfigurationTableList &operator=(const ConfigurationTableList &) = delete;

  // Adds or replaces the entry for the GUID; a null table removes it
  // (EFI_NOT_FOUND when there is none).
  EFI_STATUS Install(const EFI_GUID *guid, VOID *table);
  VOID *Find(const EFI_GUID &guid) const;
  size_t Count() const { return entries_.size(); }

 private:
  void Publish();
  std::vector<EFI_CONFIGURATION_TABLE> entries_;
  UINTN *count_;
  EFI_CONFIGURATION_TABLE **array_;
};

}  // namespace platform
