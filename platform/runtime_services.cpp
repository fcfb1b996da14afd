#include "platform/runtime_services.h"

#include <cstring>
#include <stdexcept>

#include "platform/guid.h"

namespace platform {
namespace {

RuntimeServices *g_runtime = nullptr;

// A two-character name takes 6 bytes: the characters and the terminator, two bytes each.
size_t NameBytes(std::u16string_view name) { return (name.size() + 1) * sizeof(CHAR16); }

}  // namespace

// Does not look at capacity_; SetVariable does that before it calls here. An overwritten entry
// keeps its place, so the enumeration order stays the same.
void HostVariables::Put(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
                        const void *data, size_t size) {
  const UINT8 *bytes = static_cast<const UINT8 *>(data);
  // Copied before the entry is changed, so data may point into the value being replaced.
  std::vector<UINT8> value(bytes, bytes + size);
  auto it = Lookup(name, guid);
  if (it != variables_.end()) {
    it->attributes = attributes;
    it->data = std::move(value);
  } else {
    variables_.push_back(Variable{std::u16string(name), guid, attributes, std::move(value)});
  }
}

// The pointer aims into the vector and is good only until variables_ next changes.
const HostVariables::Variable *HostVariables::Find(std::u16string_view name,
                                                   const EFI_GUID &guid) const {
  for (const Variable &v : variables_)
    if (v.name == name && SameGuid(v.guid, guid)) return &v;
  return nullptr;
}

std::vector<HostVariables::Variable>::iterator HostVariables::Lookup(std::u16string_view name,
                                                                     const EFI_GUID &guid) {
  for (auto it = variables_.begin(); it != variables_.end(); ++it)
    if (it->name == name && SameGuid(it->guid, guid)) return it;
  return variables_.end();
}

size_t HostVariables::Used() const {
  size_t used = 0;
  for (const Variable &v : variables_) used += NameBytes(v.name) + v.data.size();
  return used;
}

EFI_STATUS HostVariables::GetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                      VOID *data) {
  if (name == nullptr || guid == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  const Variable *v = Find(name, *guid);
  if (v == nullptr) return EFI_NOT_FOUND;
  if (attributes != nullptr) *attributes = v->attributes;
  if (*size < v->data.size()) {
    *size = v->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr && !v->data.empty()) return EFI_INVALID_PARAMETER;
  if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
  *size = v->data.size();
  return EFI_SUCCESS;
}

EFI_STATUS HostVariables::GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid) {
  if (name_size == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The name given must end within the size given.
  size_t units = *name_size / sizeof(CHAR16);
  size_t length = 0;
  while (length < units && name[length] != 0) ++length;
  // No terminator was found within the buffer; a size of 0 or 1 byte ends here too.
  if (length == units) return EFI_INVALID_PARAMETER;

  size_t next = 0;
  // An empty name starts at the first variable. Otherwise the name and GUID given must still be
  // stored, so deleting the variable last returned makes the next call of a walk fail.
  if (length != 0) {
    auto it = Lookup(std::u16string_view(name, length), *guid);
    if (it == variables_.end()) return EFI_INVALID_PARAMETER;
    next = static_cast<size_t>(it - variables_.begin()) + 1;
  }
  if (next >= variables_.size()) return EFI_NOT_FOUND;
  const Variable &v = variables_[next];
  size_t needed = NameBytes(v.name);
  // Name and GUID are left as they were, so the caller can repeat the call with a larger buffer:
  // an 8-character name needs 18 bytes.
  if (*name_size < needed) {
    *name_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, v.name.c_str(), needed);
  *guid = v.guid;
  *name_size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS HostVariables::SetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN size,
                                      VOID *data) {
  if (name == nullptr || name[0] == 0 || guid == nullptr || (size != 0 && data == nullptr))
    return EFI_INVALID_PARAMETER;
  std::u16string_view key(name);
  auto it = Lookup(key, *guid);
  const UINT8 *bytes = static_cast<const UINT8 *>(data);
  const UINT32 access =
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

  if (attributes & EFI_VARIABLE_APPEND_WRITE) {
    if (Used() + size + (it == variables_.end() ? NameBytes(key) : 0) > capacity_)
      return EFI_OUT_OF_RESOURCES;
    if (it == variables_.end()) {
      if (size == 0) return EFI_SUCCESS;
      variables_.push_back(
          Variable{std::u16string(key), *guid, attributes & ~EFI_VARIABLE_APPEND_WRITE, {}});
      it = variables_.end() - 1;
    }
    it->data.insert(it->data.end(), bytes, bytes + size);
    return EFI_SUCCESS;
  }
  if (size == 0 || (attributes & access) == 0) {
    if (it == variables_.end()) return EFI_NOT_FOUND;
    variables_.erase(it);
    return EFI_SUCCESS;
  }
  size_t others = Used() - (it == variables_.end() ? 0 : NameBytes(key) + it->data.size());
  if (others + NameBytes(key) + size > capacity_) return EFI_OUT_OF_RESOURCES;
  Put(key, *guid, attributes, data, size);
  return EFI_SUCCESS;
}

EFI_STATUS HostVariables::QueryVariableInfo(UINT32 attributes, UINT64 *maximum_storage,
                                            UINT64 *remaining_storage, UINT64 *maximum_size) {
  if (attributes == 0 || maximum_storage == nullptr || remaining_storage == nullptr ||
      maximum_size == nullptr)
    return EFI_INVALID_PARAMETER;
  *maximum_storage = capacity_;
  *remaining_storage = capacity_ - Used();
  *maximum_size = capacity_;
  return EFI_SUCCESS;
}

RuntimeServices::RuntimeServices() {
  // A throw here means this object's destructor never runs, so the first instance stays registered
  // in g_runtime.
  if (g_runtime != nullptr) throw std::logic_error("runtime services are already running");
  table_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  table_.Hdr.Revision = EFI_SPECIFICATION_REVISION;
  table_.Hdr.HeaderSize = sizeof(table_);
  table_.ConvertPointer = ConvertPointer;
  table_.GetVariable = GetVariable;
  table_.GetNextVariableName = GetNextVariableName;
  table_.SetVariable = SetVariable;
  table_.QueryVariableInfo = QueryVariableInfo;
  g_runtime = this;
}

RuntimeServices::~RuntimeServices() { g_runtime = nullptr; }

// backend_ is read on each call and not bound into the table, so a changed backend takes effect at
// once. The table works only while its instance is alive, because the destructor clears g_runtime.
EFI_STATUS EFIAPI RuntimeServices::GetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid,
                                               UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  return g_runtime->backend_->GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI RuntimeServices::GetNextVariableName(UINTN *VariableNameSize,
                                                       CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  return g_runtime->backend_->GetNextVariableName(VariableNameSize, VariableName, VendorGuid);
}

EFI_STATUS EFIAPI RuntimeServices::SetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid,
                                               UINT32 Attributes, UINTN DataSize, VOID *Data) {
  return g_runtime->backend_->SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI RuntimeServices::QueryVariableInfo(UINT32 Attributes,
                                                     UINT64 *MaximumVariableStorageSize,
                                                     UINT64 *RemainingVariableStorageSize,
                                                     UINT64 *MaximumVariableSize) {
  return g_runtime->backend_->QueryVariableInfo(Attributes, MaximumVariableStorageSize,
                                                RemainingVariableStorageSize, MaximumVariableSize);
}

EFI_STATUS EFIAPI RuntimeServices::ConvertPointer(UINTN DebugDisposition, VOID **Address) {
  if (Address == nullptr) return EFI_INVALID_PARAMETER;
  ++g_runtime->converted_;
  // A null pointer stays null but still counts as converted. Others move by the offset: 0x1000
  // with an offset of 0x2000 becomes 0x3000.
  if (*Address != nullptr)
    *Address = reinterpret_cast<VOID *>(reinterpret_cast<UINTN>(*Address) +
                                        static_cast<UINTN>(g_runtime->convert_offset_));
  return EFI_SUCCESS;
}

}  // namespace platform
