// The boot-services side of one boot: the EFI system table, the boot
// services (their own protocol database, events and event groups, the
// system configuration table, a malloc-backed pool outside SMRAM) and the
// DXE services' memory-space descriptors.
//
// The tables' services reach this object through one process-wide pointer:
// only one is live at a time.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "platform/protocol_db.h"
#include "platform/smram.h"

namespace platform {

// Boot-services pool memory: host heap blocks, so never in SMRAM.
class BootPool {
 public:
  BootPool() = default;
  ~BootPool();  // releases what is still live
  BootPool(const BootPool &) = delete;
  BootPool &operator=(const BootPool &) = delete;

  // Any memory type below EfiMaxMemoryType other than conventional memory
  // and persistent memory; contents undefined. A free of anything not
  // handed out answers EFI_INVALID_PARAMETER and is counted.
  EFI_STATUS Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  EFI_STATUS Free(VOID *buffer);

  size_t LiveBlocks() const { return live_.size(); }
  size_t LiveBytes() const { return live_bytes_; }
  size_t BadFrees() const { return bad_frees_; }
  void FailAllocationAfter(uint64_t n) { faults_.FailAllocationAfter(n); }
  void ClearFaults() { faults_.Clear(); }

 private:
  std::map<void *, size_t> live_;
  size_t live_bytes_ = 0;
  size_t bad_frees_ = 0;
  AllocationFaults faults_;
};

// One range the DXE services answer GetMemorySpaceDescriptor for.
struct MemoryRange {
  EFI_PHYSICAL_ADDRESS base;
  UINT64 length;
  EFI_GCD_MEMORY_TYPE type;
  UINT64 attributes;  // e.g. EFI_MEMORY_RUNTIME
};

class BootServices {
 public:
  explicit BootServices(EFI_RUNTIME_SERVICES *runtime);
  ~BootServices();
  BootServices(const BootServices &) = delete;
  BootServices &operator=(const BootServices &) = delete;

  EFI_SYSTEM_TABLE *SystemTable() { return &system_table_; }
  EFI_BOOT_SERVICES *Table() { return &boot_services_; }
  EFI_DXE_SERVICES *DxeServices() { return &dxe_services_; }
  ProtocolDatabase &Protocols() { return protocols_; }
  ConfigurationTableList &Tables() { return tables_; }
  BootPool &Pool() { return pool_; }

  // Signals every event of the group, as signalling one of them does; the
  // notify functions run before the call returns, higher TPL first, then
  // in creation order.
  void SignalEventGroup(const EFI_GUID &group);
  size_t LiveEvents() const { return events_.size(); }

  // Ranges of the memory space. Adding one that is empty, wraps or
  // overlaps another throws std::invalid_argument.
  void AddMemoryRange(const MemoryRange &range);
  // Sets the attributes of the range that starts at `base`; false if none.
  bool SetMemoryAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 attributes);

 private:
  struct Event {
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY function;
    const VOID *context;
    bool grouped;
    EFI_GUID group;
  };

  void Notify(const std::vector<Event *> &events);
  Event *FindEvent(EFI_EVENT event);

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI FreePool(VOID *Buffer);
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl,
                                         EFI_EVENT_NOTIFY NotifyFunction, const VOID *NotifyContext,
                                         const EFI_GUID *EventGroup, EFI_EVENT *Event);
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event);
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                          VOID **Interface);
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType,
                                              const EFI_GUID *Protocol, VOID *SearchKey,
                                              UINTN *NoHandles, EFI_HANDLE **Buffer);
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                          VOID **Interface);
  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table);
  static EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                    EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);

  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  EFI_DXE_SERVICES dxe_services_{};
  ProtocolDatabase protocols_;
  ConfigurationTableList tables_;
  BootPool pool_;
  std::vector<std::unique_ptr<Event>> events_;  // an EFI_EVENT is an Event's address
  std::vector<MemoryRange> memory_;
};

}  // namespace platform
