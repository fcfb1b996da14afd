/*
 * Fills in the system table, boot services and DXE services of one boot and backs them with state
 * held in the object. The table entries are static functions without a context argument, so they
 * go through g_services, which the constructor sets last and the destructor clears; they may be
 * called only in between. Pool blocks, events, protocols and memory ranges each have their own
 * container, and a handle or pointer from a caller is looked up there before it is used. Notify
 * functions run synchronously inside the signalling call and may themselves create or close
 * events.
 */
#include "platform/boot_services.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/guid.h"
#include "uefi/guids.h"

namespace platform {
namespace {

BootServices *g_services = nullptr;

const CHAR16 kVendor[] = u"smmvar host";

bool IsPoolType(EFI_MEMORY_TYPE type) {
  return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory;
}

}  // namespace

// Blocks the caller never freed are released here, so pool pointers do not outlive the boot.
BootPool::~BootPool() {
  for (auto &[block, size] : live_) std::free(block);
}

EFI_STATUS BootPool::Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  if (buffer == nullptr || !IsPoolType(type)) return EFI_INVALID_PARAMETER;
  // The parameter checks come first, so a request that is invalid anyway never reaches the fault
  // injection.
  if (faults_.Take()) return EFI_OUT_OF_RESOURCES;
  // malloc(0) may return null, which would look like exhaustion. One byte gives an empty block its
  // own address, while the books still record size 0.
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  // A non-zero fill keeps callers from relying by accident on zeroed pool memory.
  std::memset(block, 0xAF, size);
  live_.emplace(block, size);
  live_bytes_ += size;
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS BootPool::Free(VOID *buffer) {
  // Looking the pointer up first keeps foreign pointers, null and second frees away from
  // std::free; they are only counted.
  auto it = live_.find(buffer);
  if (it == live_.end()) {
    ++bad_frees_;
    return EFI_INVALID_PARAMETER;
  }
  live_bytes_ -= it->second;
  std::free(it->first);
  live_.erase(it);
  return EFI_SUCCESS;
}

// system_table_ is declared before tables_, so its two fields are already initialized when their
// addresses are handed over.
BootServices::BootServices(EFI_RUNTIME_SERVICES *runtime)
    : tables_(&system_table_.NumberOfTableEntries, &system_table_.ConfigurationTable) {
  if (g_services != nullptr) throw std::logic_error("boot services are already running");
  EFI_BOOT_SERVICES &bs = boot_services_;
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = EFI_SPECIFICATION_REVISION;
  bs.Hdr.HeaderSize = sizeof(bs);
  bs.AllocatePool = AllocatePool;
  bs.FreePool = FreePool;
  bs.SignalEvent = SignalEvent;
  bs.CloseEvent = CloseEvent;
  bs.HandleProtocol = HandleProtocol;
  bs.InstallConfigurationTable = InstallConfigurationTable;
  bs.LocateHandleBuffer = LocateHandleBuffer;
  bs.LocateProtocol = LocateProtocol;
  bs.CreateEventEx = CreateEventEx;

  EFI_SYSTEM_TABLE &st = system_table_;
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = EFI_SPECIFICATION_REVISION;
  st.Hdr.HeaderSize = sizeof(st);
  st.FirmwareVendor = const_cast<CHAR16 *>(kVendor);
  st.FirmwareRevision = 1;
  st.RuntimeServices = runtime;
  st.BootServices = &bs;

  dxe_services_.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  dxe_services_.Hdr.Revision = EFI_SPECIFICATION_REVISION;
  dxe_services_.Hdr.HeaderSize = sizeof(dxe_services_);
  dxe_services_.GetMemorySpaceDescriptor = GetMemorySpaceDescriptor;
  // Goes to the list directly, since the static InstallConfigurationTable would need g_services,
  // which is not set yet.
  tables_.Install(&gEfiDxeServicesTableGuid, &dxe_services_);
  g_services = this;
}

BootServices::~BootServices() { g_services = nullptr; }

BootServices::Event *BootServices::FindEvent(EFI_EVENT event) {
  // Compares addresses without dereferencing the handle, so a closed or made-up event is simply
  // not found.
  for (const auto &e : events_)
    if (e.get() == event) return e.get();
  return nullptr;
}

void BootServices::Notify(const std::vector<Event *> &events) {
  std::vector<Event *> due = events;
  // The sort reads the events while all are still live, before a notify function can close one.
  // Being stable, it keeps creation order among equals: TPLs 8, 16, 8 run as 16, then the first 8,
  // then the second.
  std::stable_sort(due.begin(), due.end(),
                   [](const Event *a, const Event *b) { return a->tpl > b->tpl; });
  // A notify function may close events: skip the ones gone meanwhile.
  for (Event *event : due) {
    if (FindEvent(event) == nullptr) continue;
    // Events of type 0 may have no function; they can be signalled, but nothing runs.
    if (event->type & EVT_NOTIFY_SIGNAL) event->function(event, const_cast<VOID *>(event->context));
  }
}

void BootServices::SignalEventGroup(const EFI_GUID &group) {
  // The members are gathered before the first one runs, because a notify function that creates or
  // closes events changes events_ and would break this loop.
  std::vector<Event *> members;
  for (const auto &e : events_)
    if (e->grouped && SameGuid(e->group, group)) members.push_back(e.get());
  Notify(members);
}

void BootServices::AddMemoryRange(const MemoryRange &range) {
  // Working with the last byte, not the end, admits a range that touches the top of the address
  // space: base 0xFFFFFFFFFFFFF000 with length 0x1000 ends at 0xFFFFFFFFFFFFFFFF and does not
  // wrap.
  if (range.length == 0 || range.base + (range.length - 1) < range.base)
    throw std::invalid_argument("memory range is empty or wraps");
  for (const MemoryRange &other : memory_) {
    // Both ends are inclusive, so neighbours such as 0x1000-0x1FFF and 0x2000-0x2FFF do not
    // overlap.
    if (range.base <= other.base + (other.length - 1) &&
        other.base <= range.base + (range.length - 1))
      throw std::invalid_argument("memory range overlaps another");
  }
  memory_.push_back(range);
}

bool BootServices::SetMemoryAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 attributes) {
  for (MemoryRange &range : memory_) {
    // Only the exact start matches; an address in the middle of a range finds nothing.
    if (range.base == base) {
      range.attributes = attributes;
      return true;
    }
  }
  return false;
}

EFI_STATUS EFIAPI BootServices::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  return g_services->pool_.Allocate(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI BootServices::FreePool(VOID *Buffer) { return g_services->pool_.Free(Buffer); }

EFI_STATUS EFIAPI BootServices::CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl,
                                              EFI_EVENT_NOTIFY NotifyFunction,
                                              const VOID *NotifyContext, const EFI_GUID *EventGroup,
                                              EFI_EVENT *Event) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  // Timer and wait events have no use on this host.
  if (Type != 0 && Type != EVT_NOTIFY_SIGNAL) return EFI_UNSUPPORTED;
  if (Type == EVT_NOTIFY_SIGNAL &&
      (NotifyFunction == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl > TPL_HIGH_LEVEL))
    return EFI_INVALID_PARAMETER;
  // The group GUID is copied, so the caller's need not outlive the call, whereas the context is
  // kept as a bare pointer. Membership is decided by the grouped flag and not by the GUID left in
  // an ungrouped event.
  auto event = std::make_unique<BootServices::Event>(
      BootServices::Event{Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup != nullptr,
                          EventGroup ? *EventGroup : EFI_GUID{}});
  *Event = event.get();
  // Moving the unique_ptr, or growing the vector later, does not move the Event, so the handle
  // already given out stays valid.
  g_services->events_.push_back(std::move(event));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootServices::SignalEvent(EFI_EVENT Event) {
  BootServices::Event *event = g_services->FindEvent(Event);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  if (event->grouped)
    g_services->SignalEventGroup(event->group);
  else
    g_services->Notify({event});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootServices::CloseEvent(EFI_EVENT Event) {
  auto &events = g_services->events_;
  auto it = std::find_if(events.begin(), events.end(),
                         [Event](const auto &e) { return e.get() == Event; });
  if (it == events.end()) return EFI_INVALID_PARAMETER;
  // This destroys the event. A notify function may close its own event, because Notify reads
  // nothing from it after the call.
  events.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootServices::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                               VOID **Interface) {
  return g_services->protocols_.HandleProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI BootServices::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                   const EFI_GUID *Protocol, VOID *SearchKey,
                                                   UINTN *NoHandles, EFI_HANDLE **Buffer) {
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  if (SearchType == ByProtocol) {
    if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
    // A handle that the database reports more than once is listed once, at its first position.
    for (EFI_HANDLE handle : g_services->protocols_.HandlesWith(*Protocol))
      if (std::find(found.begin(), found.end(), handle) == found.end()) found.push_back(handle);
  } else if (SearchType == AllHandles) {
    found = g_services->protocols_.AllHandles();
  } else {
    return EFI_INVALID_PARAMETER;
  }
  *NoHandles = 0;
  *Buffer = nullptr;
  // The outputs are cleared before this point, so a caller that ignores the status sees no handles
  // and a null buffer.
  if (found.empty()) return EFI_NOT_FOUND;
  VOID *block;
  // The array comes from the pool, so the caller owns it and releases it with FreePool. It counts
  // among the live blocks, and an injected allocation fault can hit it.
  EFI_STATUS status =
      g_services->pool_.Allocate(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &block);
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  std::memcpy(block, found.data(), found.size() * sizeof(EFI_HANDLE));
  *NoHandles = found.size();
  *Buffer = static_cast<EFI_HANDLE *>(block);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootServices::LocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                               VOID **Interface) {
  return g_services->protocols_.Locate(Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI BootServices::InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  return g_services->tables_.Install(Guid, Table);
}

EFI_STATUS EFIAPI BootServices::GetMemorySpaceDescriptor(
    EFI_PHYSICAL_ADDRESS BaseAddress, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor) {
  if (Descriptor == nullptr) return EFI_INVALID_PARAMETER;
  for (const MemoryRange &range : g_services->memory_) {
    // Subtracting after the lower-bound test avoids base + length, which wraps to 0 for a range
    // ending at the top of the address space. The reported capabilities add EFI_MEMORY_RUNTIME to
    // the current attributes, so a range can show as runtime-capable without being marked runtime.
    if (BaseAddress >= range.base && BaseAddress - range.base < range.length) {
      *Descriptor = EFI_GCD_MEMORY_SPACE_DESCRIPTOR{
          range.base,       range.length, range.attributes | EFI_MEMORY_RUNTIME,
          range.attributes, range.type,   nullptr,
          nullptr};
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace platform
