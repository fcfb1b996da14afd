// The SMM core: the SMM system table over an SMRAM arena, the SMM protocol
// database, the SMM configuration table, SMI handler registration and the
// dispatch of one SMI to the handlers of its GUID, and
// EFI_SMM_BASE2_PROTOCOL for the boot-services side.
//
// The table's services reach the core through one process-wide pointer:
// only one core is live at a time.
#pragma once

#include <list>

#include "platform/protocol_db.h"
#include "platform/smram.h"

namespace platform {

class SmmCore {
 public:
  explicit SmmCore(SmramArena &smram);
  ~SmmCore();
  SmmCore(const SmmCore &) = delete;
  SmmCore &operator=(const SmmCore &) = delete;

  EFI_SMM_SYSTEM_TABLE2 *Smst() { return &smst_; }
  EFI_SMM_BASE2_PROTOCOL *Base2() { return &base2_; }
  ProtocolDatabase &Protocols() { return protocols_; }
  ConfigurationTableList &Tables() { return tables_; }
  SmramArena &Smram() { return smram_; }

  // One SMI for the handlers registered under `handler_type`, in
  // registration order, each called with (dispatch handle, no context,
  // buffer, size), as the core's SmiManage does: EFI_SUCCESS or
  // EFI_INTERRUPT_PENDING from a handler ends the dispatch with that
  // status; the quiesced and pending warnings go on to the next handler.
  // EFI_NOT_FOUND when no handler is registered; otherwise
  // EFI_WARN_INTERRUPT_SOURCE_QUIESCED if a handler quiesced the source, else
  // the last handler's answer.
  EFI_STATUS RaiseSmi(const EFI_GUID &handler_type, VOID *buffer, UINTN *size);
  size_t HandlerCount(const EFI_GUID &handler_type) const;
  // Calls that entered SMM so far (SMIs raised).
  size_t SmiCount() const { return smi_count_; }

 private:
  struct Handler {
    EFI_SMM_HANDLER_ENTRY_POINT2 entry;
    bool root;  // registered with no handler type
    EFI_GUID type;
  };

  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2 *SystemTable,
                                                     const EFI_GUID *Guid, VOID *Table,
                                                     UINTN TableSize);
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI FreePool(VOID *Buffer);
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                         UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                    EFI_INTERFACE_TYPE InterfaceType,
                                                    VOID *Interface);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                          VOID **Interface);
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *Protocol,
                                                  EFI_SMM_NOTIFY_FN Function, VOID **Registration);
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                          VOID **Interface);
  static EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                              const EFI_GUID *HandlerType,
                                              EFI_HANDLE *DispatchHandle);
  static EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE DispatchHandle);
  static EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
  static EFI_STATUS EFIAPI GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *This,
                                           EFI_SMM_SYSTEM_TABLE2 **Smst);

  bool IsDispatchHandle(EFI_HANDLE handle) const;

  SmramArena &smram_;
  EFI_SMM_SYSTEM_TABLE2 smst_{};
  EFI_SMM_BASE2_PROTOCOL base2_{};
  UINTN save_state_size_ = 0;
  VOID *save_state_ = nullptr;
  ProtocolDatabase protocols_;
  ConfigurationTableList tables_;
  std::list<Handler> handlers_;  // a dispatch handle is a Handler's address
  size_t smi_count_ = 0;
};

}  // namespace platform
