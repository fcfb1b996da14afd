#include "platform/smm_core.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/guid.h"

namespace platform {
namespace {

SmmCore *g_core = nullptr;

const CHAR16 kVendor[] = u"smmvar host SMM core";

}  // namespace

// The table list is given the addresses of the count and pointer fields inside smst_, which ties
// it to this very object.
SmmCore::SmmCore(SmramArena &smram)
    : smram_(smram), tables_(&smst_.NumberOfTableEntries, &smst_.SmmConfigurationTable) {
  // Checked before anything is published: a throwing constructor runs no destructor, so the core
  // already running keeps its g_core.
  if (g_core != nullptr) throw std::logic_error("an SMM core is already running");
  smst_.Hdr.Signature = SMM_SMST_SIGNATURE;
  smst_.Hdr.Revision = EFI_SPECIFICATION_REVISION;
  smst_.Hdr.HeaderSize = sizeof(smst_);
  smst_.SmmFirmwareVendor = const_cast<CHAR16 *>(kVendor);
  smst_.SmmFirmwareRevision = 1;
  smst_.SmmInstallConfigurationTable = InstallConfigurationTable;
  smst_.SmmAllocatePool = AllocatePool;
  smst_.SmmFreePool = FreePool;
  smst_.SmmAllocatePages = AllocatePages;
  smst_.SmmFreePages = FreePages;
  smst_.CurrentlyExecutingCpu = 0;
  smst_.NumberOfCpus = 1;
  // Both save state fields point at members of the core that hold zero and null, so the one CPU
  // shows an empty save state.
  smst_.CpuSaveStateSize = &save_state_size_;
  smst_.CpuSaveState = &save_state_;
  smst_.SmmInstallProtocolInterface = InstallProtocolInterface;
  smst_.SmmHandleProtocol = HandleProtocol;
  smst_.SmmRegisterProtocolNotify = RegisterProtocolNotify;
  smst_.SmmLocateProtocol = LocateProtocol;
  smst_.SmiHandlerRegister = SmiHandlerRegister;
  smst_.SmiHandlerUnRegister = SmiHandlerUnRegister;
  base2_.InSmm = InSmm;
  base2_.GetSmstLocation = GetSmstLocation;
  g_core = this;
}

// Runs only for a core whose constructor finished, so the pointer cleared here is its own.
SmmCore::~SmmCore() { g_core = nullptr; }

// Compares addresses and never dereferences the handle, so RaiseSmi can ask about a handler that
// has already been erased.
bool SmmCore::IsDispatchHandle(EFI_HANDLE handle) const {
  return std::any_of(handlers_.begin(), handlers_.end(),
                     [handle](const Handler &h) { return &h == handle; });
}

size_t SmmCore::HandlerCount(const EFI_GUID &handler_type) const {
  return std::count_if(handlers_.begin(), handlers_.end(),
                       [&](const Handler &h) { return !h.root && SameGuid(h.type, handler_type); });
}

EFI_STATUS SmmCore::RaiseSmi(const EFI_GUID &handler_type, VOID *buffer, UINTN *size) {
  ++smi_count_;
  // A handler may unregister itself or others: walk a snapshot and skip
  // the ones gone meanwhile.
  std::vector<Handler *> due;
  // Handlers registered during this dispatch are not in the snapshot and first run on the next
  // SMI.
  for (Handler &h : handlers_)
    if (!h.root && SameGuid(h.type, handler_type)) due.push_back(&h);
  if (due.empty()) return EFI_NOT_FOUND;
  bool quiesced = false;
  EFI_STATUS last = EFI_NOT_FOUND;
  for (Handler *h : due) {
    // Must come before the call through h, because an earlier handler may have erased this list
    // node.
    if (!IsDispatchHandle(h)) continue;
    last = h->entry(h, nullptr, buffer, size);
    if (last == EFI_SUCCESS || last == EFI_INTERRUPT_PENDING) return last;
    // Remembered apart from last, since a later answer overwrites that: quiesced followed by a
    // pending warning still returns quiesced.
    if (last == EFI_WARN_INTERRUPT_SOURCE_QUIESCED) quiesced = true;
  }
  return quiesced ? EFI_WARN_INTERRUPT_SOURCE_QUIESCED : last;
}

// SystemTable and TableSize are ignored; only the GUID and the table pointer reach the list.
EFI_STATUS EFIAPI SmmCore::InstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2 *SystemTable,
                                                     const EFI_GUID *Guid, VOID *Table,
                                                     UINTN TableSize) {
  return g_core->tables_.Install(Guid, Table);
}

EFI_STATUS EFIAPI SmmCore::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  return g_core->smram_.AllocatePool(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI SmmCore::FreePool(VOID *Buffer) { return g_core->smram_.FreePool(Buffer); }

EFI_STATUS EFIAPI SmmCore::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                         UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  return g_core->smram_.AllocatePages(Type, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI SmmCore::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  return g_core->smram_.FreePages(Memory, Pages);
}

EFI_STATUS EFIAPI SmmCore::InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                    EFI_INTERFACE_TYPE InterfaceType,
                                                    VOID *Interface) {
  return g_core->protocols_.Install(Handle, Protocol, InterfaceType, Interface);
}

EFI_STATUS EFIAPI SmmCore::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                          VOID **Interface) {
  return g_core->protocols_.HandleProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI SmmCore::RegisterProtocolNotify(const EFI_GUID *Protocol,
                                                  EFI_SMM_NOTIFY_FN Function, VOID **Registration) {
  return g_core->protocols_.RegisterNotify(Protocol, Function, Registration);
}

EFI_STATUS EFIAPI SmmCore::LocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                          VOID **Interface) {
  return g_core->protocols_.Locate(Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI SmmCore::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                              const EFI_GUID *HandlerType,
                                              EFI_HANDLE *DispatchHandle) {
  if (Handler == nullptr || DispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  // The handle given out is the address of the list node's element. A std::list never moves its
  // elements, so handles stay valid while others register or unregister; a vector would break them
  // on growth. A null HandlerType marks a root handler, which RaiseSmi does not call.
  g_core->handlers_.push_back(
      SmmCore::Handler{Handler, HandlerType == nullptr, HandlerType ? *HandlerType : EFI_GUID{}});
  *DispatchHandle = &g_core->handlers_.back();
  return EFI_SUCCESS;
}

// Finds the entry by address, so an unknown or already removed handle gets EFI_INVALID_PARAMETER
// without being read.
EFI_STATUS EFIAPI SmmCore::SmiHandlerUnRegister(EFI_HANDLE DispatchHandle) {
  auto &handlers = g_core->handlers_;
  for (auto it = handlers.begin(); it != handlers.end(); ++it) {
    if (&*it == DispatchHandle) {
      handlers.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// Reports TRUE on each valid call, whatever the caller is doing at the time.
EFI_STATUS EFIAPI SmmCore::InSmm(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram) {
  if (This == nullptr || InSmram == nullptr) return EFI_INVALID_PARAMETER;
  *InSmram = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmCore::GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *This,
                                           EFI_SMM_SYSTEM_TABLE2 **Smst) {
  if (This == nullptr || Smst == nullptr) return EFI_INVALID_PARAMETER;
  *Smst = &g_core->smst_;
  return EFI_SUCCESS;
}

}  // namespace platform
