// The runtime-services table of one boot. Its variable services answer from
// a pluggable backing; until the boot-time half of the variable service
// takes over, that is a host-side map the tests fill. ConvertPointer is the
// identity, or adds a chosen offset (a stand-in for a virtual address map).
//
// The table's services reach this object through one process-wide pointer:
// only one is live at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "uefi/system_table.h"

namespace platform {

// What the runtime variable services are served by.
class VariableBackend {
 public:
  virtual ~VariableBackend() = default;
  virtual EFI_STATUS GetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                 VOID *data) = 0;
  virtual EFI_STATUS GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid) = 0;
  virtual EFI_STATUS SetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN size,
                                 VOID *data) = 0;
  virtual EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64 *maximum_storage,
                                       UINT64 *remaining_storage, UINT64 *maximum_size) = 0;
};

// A plain map of variables with the UEFI argument rules and no others: no
// attribute, authentication or runtime checks. Names are kept in creation
// order, which is the order GetNextVariableName walks.
class HostVariables : public VariableBackend {
 public:
  struct Variable {
    std::u16string name;
    EFI_GUID guid;
    UINT32 attributes;
    std::vector<UINT8> data;
  };

  // `capacity`: bytes of names (with terminators) and data the map holds.
  explicit HostVariables(size_t capacity = 0x10000) : capacity_(capacity) {}

  // Host-side access, outside the rules.
  void Put(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes, const void *data,
           size_t size);
  const Variable *Find(std::u16string_view name, const EFI_GUID &guid) const;
  const std::vector<Variable> &All() const { return variables_; }
  void Clear() { variables_.clear(); }

  EFI_STATUS GetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                         VOID *data) override;
  EFI_STATUS GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid) override;
  EFI_STATUS SetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN size,
                         VOID *data) override;
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64 *maximum_storage,
                               UINT64 *remaining_storage, UINT64 *maximum_size) override;

 private:
  size_t Used() const;
  std::vector<Variable>::iterator Lookup(std::u16string_view name, const EFI_GUID &guid);

  size_t capacity_;
  std::vector<Variable> variables_;
};

class RuntimeServices {
 public:
  RuntimeServices();
  ~RuntimeServices();
  RuntimeServices(const RuntimeServices &) = delete;
  RuntimeServices &operator=(const RuntimeServices &) = delete;

  EFI_RUNTIME_SERVICES *Table() { return &table_; }
  HostVariables &Variables() { return variables_; }
  // Serves the variable slots from `backend` (not owned); null returns to
  // the host map.
  void SetBackend(VariableBackend *backend) { backend_ = backend ? backend : &variables_; }
  // ConvertPointer adds `offset` to every non-null pointer it is given.
  void SetConvertOffset(INTN offset) { convert_offset_ = offset; }
  size_t ConvertedPointers() const { return converted_; }

 private:
  static EFI_STATUS EFIAPI GetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid,
                                       UINT32 *Attributes, UINTN *DataSize, VOID *Data);
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName,
                                               EFI_GUID *VendorGuid);
  static EFI_STATUS EFIAPI SetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid,
                                       UINT32 Attributes, UINTN DataSize, VOID *Data);
  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                             UINT64 *RemainingVariableStorageSize,
                                             UINT64 *MaximumVariableSize);
  static EFI_STATUS EFIAPI ConvertPointer(UINTN DebugDisposition, VOID **Address);

  EFI_RUNTIME_SERVICES table_{};
  HostVariables variables_;
  VariableBackend *backend_ = &variables_;
  INTN convert_offset_ = 0;
  size_t converted_ = 0;
};

}  // namespace platform
