/*
 * Builds the byte layouts of the variable service's requests, sends them by SMI and unpacks the
 * answers. Each VariableClient call makes a buffer with a request builder and passes it to
 * Exchange, which goes through Send and RaiseAt and replaces the buffer with the reply. A reply
 * has the length of its request, so room for returned data must be part of what is sent. The first
 * word carries the command on the way in and the status on the way out.
 */
#include "platform/variable_client.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SMMVAR_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SMMVAR_ASAN 1
#endif
#if defined(SMMVAR_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace platform {
namespace {

constexpr size_t kAccessHeader = sizeof(SMM_VARIABLE_ACCESS_HEADER);
constexpr size_t kNameHeader = sizeof(SMM_VARIABLE_NAME_HEADER);
constexpr size_t kPropertyHeader = sizeof(SMM_VARIABLE_PROPERTY_HEADER);

// Copies bytes instead of casting, so offset needs no alignment; the caller must make sure that
// the value fits.
template <typename T>
void Store(Bytes &bytes, size_t offset, const T &value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}
template <typename T>
T Load(const Bytes &bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

void Append(Bytes &bytes, std::span<const uint8_t> tail) {
  bytes.insert(bytes.end(), tail.begin(), tail.end());
}

std::span<const uint8_t> AsBytes(const void *data, size_t size) {
  // A null pointer gives an empty span whatever the size, so Append never reads through it.
  return {static_cast<const uint8_t *>(data), data == nullptr ? 0 : size};
}

void Poison(const void *address, size_t size) {
#if defined(SMMVAR_ASAN)
  ASAN_POISON_MEMORY_REGION(address, size);
#endif
}
void Unpoison(const void *address, size_t size) {
#if defined(SMMVAR_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(address, size);
#endif
}

}  // namespace

namespace request {

Bytes Name(std::u16string_view name) {
  // One more character than the name is allocated and left zero as terminator: a name of 4
  // characters takes 10 bytes, and an empty one 2.
  Bytes bytes((name.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(bytes.data(), name.data(), name.size() * sizeof(char16_t));
  return bytes;
}

// The name follows the header directly and the data follows the name, without padding. Both sizes
// come from the spans, so header and contents agree; the name's terminator is counted if the
// caller included it.
Bytes Access(UINT64 command, const EFI_GUID &guid, UINT32 attributes, std::span<const uint8_t> name,
             std::span<const uint8_t> data) {
  SMM_VARIABLE_ACCESS_HEADER header{};
  header.Command = command;
  header.VendorGuid = guid;
  header.Attributes = attributes;
  header.NameSize = name.size();
  header.DataSize = data.size();
  Bytes bytes(kAccessHeader);
  Store(bytes, 0, header);
  Append(bytes, name);
  Append(bytes, data);
  return bytes;
}

Bytes NameArea(UINT64 command, const EFI_GUID &guid, std::span<const uint8_t> name) {
  SMM_VARIABLE_NAME_HEADER header{};
  header.Command = command;
  header.NameSize = name.size();
  header.VendorGuid = guid;
  Bytes bytes(kNameHeader);
  Store(bytes, 0, header);
  Append(bytes, name);
  return bytes;
}

Bytes Query(UINT32 attributes) {
  SMM_VARIABLE_QUERY_INFO query{};
  query.Command = SMM_VARIABLE_CMD_QUERY_VARIABLE_INFO;
  query.Attributes = attributes;
  Bytes bytes(sizeof(query));
  Store(bytes, 0, query);
  return bytes;
}

Bytes Command(UINT64 command) {
  Bytes bytes(sizeof(command));
  Store(bytes, 0, command);
  return bytes;
}

// The property travels inside the header, so a get and a set have the same layout and the reply
// can be read at the same offset.
Bytes Property(UINT64 command, const EFI_GUID &guid, const VAR_CHECK_VARIABLE_PROPERTY &property,
               std::span<const uint8_t> name) {
  SMM_VARIABLE_PROPERTY_HEADER header{};
  header.Command = command;
  header.VendorGuid = guid;
  header.NameSize = name.size();
  header.Property = property;
  Bytes bytes(kPropertyHeader);
  Store(bytes, 0, header);
  Append(bytes, name);
  return bytes;
}

}  // namespace request

UINT64 RawReply::Word(size_t offset) const {
  // Subtracting after the first test avoids an overflow of offset + 8. In a reply of 12 bytes,
  // offset 4 is the last that works.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(UINT64))
    throw std::out_of_range("no word there");
  return Load<UINT64>(bytes, offset);
}

// Copies the request into a fresh pool block, raises the SMI on it and copies the same number of
// bytes back. A misalign of 1 to 7 shifts the buffer off its 8-byte boundary.
RawReply VariableClient::Send(std::span<const uint8_t> request, size_t misalign) {
  if (misalign > 7) throw std::invalid_argument("misalign is 0-7");
  // Boot-services pool blocks are at least 8-byte aligned; the bytes skipped
  // in front are poisoned so that touching them is an error.
  BootPool &pool = machine_.Services().Pool();
  VOID *block = nullptr;
  if (EFI_ERROR(pool.Allocate(EfiRuntimeServicesData, misalign + request.size(), &block)))
    throw std::runtime_error("no boot-services memory for the communication buffer");
  // Without an aligned block, misalign would not be the buffer's real offset from an 8-byte
  // boundary.
  if (reinterpret_cast<uintptr_t>(block) % 8 != 0) throw std::logic_error("pool block misaligned");
  uint8_t *buffer = static_cast<uint8_t *>(block) + misalign;
  if (!request.empty()) std::memcpy(buffer, request.data(), request.size());
  Poison(block, misalign);

  RawReply reply;
  reply.smi = RaiseAt(buffer, request.size());
  reply.bytes.assign(buffer, buffer + request.size());
  // The marks must go before the block returns to the pool, which may write to it or hand it out
  // again.
  Unpoison(block, misalign);
  pool.Free(block);
  return reply;
}

EFI_STATUS VariableClient::RaiseAt(void *buffer, UINTN size) {
  if (observer_) observer_(static_cast<uint8_t *>(buffer), size);
  // RaiseSmi gets the address of a copy, so a size it writes back is dropped and the caller still
  // works with the size sent.
  UINTN told = size;
  return machine_.RaiseSmi(kVariableServiceGuid, buffer, &told);
}

// The request must hold at least the 8 bytes of its first word. If that word still equals the
// command afterwards, no status was written, and the result is EFI_NO_RESPONSE.
EFI_STATUS VariableClient::Exchange(Bytes &request) {
  const UINT64 command = Load<UINT64>(request, 0);
  RawReply reply = Send(request);
  request = std::move(reply.bytes);
  const UINT64 status = Load<UINT64>(request, 0);
  return status == command ? EFI_NO_RESPONSE : static_cast<EFI_STATUS>(status);
}

EFI_STATUS VariableClient::GetVariable(std::u16string_view name, const EFI_GUID &guid,
                                       UINT32 *attributes, UINTN *data_size, void *data) {
  // Size 0 with a null pointer is allowed: it asks for the size and attributes alone, as Read
  // does.
  if (data_size == nullptr || (*data_size != 0 && data == nullptr)) return EFI_INVALID_PARAMETER;
  const Bytes name_bytes = request::Name(name);
  // The zeros only reserve space in the message for the value to come back in.
  const Bytes room(*data_size, 0);
  Bytes buffer = request::Access(SMM_VARIABLE_CMD_GET_VARIABLE, guid, 0, name_bytes, room);
  const EFI_STATUS status = Exchange(buffer);
  if (status == EFI_NO_RESPONSE) return status;
  const UINT64 reported = Load<UINT64>(buffer, offsetof(SMM_VARIABLE_ACCESS_HEADER, DataSize));
  if (attributes != nullptr && (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL))
    *attributes = Load<UINT32>(buffer, offsetof(SMM_VARIABLE_ACCESS_HEADER, Attributes));
  // The data sits behind the name as it was sent. Taking the smaller of the two sizes keeps the
  // copy within both the caller's buffer and the reply, even if the reported size is larger.
  if (status == EFI_SUCCESS && *data_size != 0)
    std::memcpy(data, buffer.data() + kAccessHeader + name_bytes.size(),
                std::min<UINT64>(reported, *data_size));
  *data_size = reported;
  return status;
}

// The caller's whole buffer goes out, not just the name in it, since the next name comes back in
// the same space. Name and GUID change only on success, so after EFI_BUFFER_TOO_SMALL the caller
// can repeat the step from the same position with more room.
EFI_STATUS VariableClient::GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid) {
  if (name_size == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN room = *name_size;
  Bytes buffer =
      request::NameArea(SMM_VARIABLE_CMD_GET_NEXT_VARIABLE_NAME, *guid, AsBytes(name, room));
  const EFI_STATUS status = Exchange(buffer);
  if (status == EFI_NO_RESPONSE) return status;
  const UINT64 reported = Load<UINT64>(buffer, offsetof(SMM_VARIABLE_NAME_HEADER, NameSize));
  if (status == EFI_SUCCESS) {
    // The reported size is capped at the room sent, because the reply holds no more name bytes
    // than that.
    std::memcpy(name, buffer.data() + kNameHeader, std::min<UINT64>(reported, room));
    *guid = Load<EFI_GUID>(buffer, offsetof(SMM_VARIABLE_NAME_HEADER, VendorGuid));
  }
  *name_size = reported;
  return status;
}

EFI_STATUS VariableClient::SetVariable(std::u16string_view name, const EFI_GUID &guid,
                                       UINT32 attributes, UINTN data_size, const void *data) {
  if (data_size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  Bytes buffer = request::Access(SMM_VARIABLE_CMD_SET_VARIABLE, guid, attributes,
                                 request::Name(name), AsBytes(data, data_size));
  return Exchange(buffer);
}

EFI_STATUS VariableClient::QueryVariableInfo(UINT32 attributes, UINT64 *maximum_storage,
                                             UINT64 *remaining_storage, UINT64 *maximum_size) {
  Bytes buffer = request::Query(attributes);
  const EFI_STATUS status = Exchange(buffer);
  // Without an answer the buffer still holds the request's zeros, so the outputs are left alone.
  // With any other status they are written, each one only if its pointer is not null.
  if (status == EFI_NO_RESPONSE) return status;
  if (maximum_storage != nullptr)
    *maximum_storage =
        Load<UINT64>(buffer, offsetof(SMM_VARIABLE_QUERY_INFO, MaximumVariableStorageSize));
  if (remaining_storage != nullptr)
    *remaining_storage =
        Load<UINT64>(buffer, offsetof(SMM_VARIABLE_QUERY_INFO, RemainingVariableStorageSize));
  if (maximum_size != nullptr)
    *maximum_size = Load<UINT64>(buffer, offsetof(SMM_VARIABLE_QUERY_INFO, MaximumVariableSize));
  return status;
}

EFI_STATUS VariableClient::RequestLock(std::u16string_view name, const EFI_GUID &guid) {
  Bytes buffer = request::NameArea(SMM_VARIABLE_CMD_REQUEST_LOCK, guid, request::Name(name));
  return Exchange(buffer);
}

EFI_STATUS VariableClient::EnterRuntime() {
  Bytes buffer = request::Command(SMM_VARIABLE_CMD_ENTER_RUNTIME);
  return Exchange(buffer);
}

EFI_STATUS VariableClient::ArmWriteGuard() {
  Bytes buffer = request::Command(SMM_VARIABLE_CMD_ARM_WRITE_GUARD);
  return Exchange(buffer);
}

EFI_STATUS VariableClient::PropertySet(std::u16string_view name, const EFI_GUID &guid,
                                       const VAR_CHECK_VARIABLE_PROPERTY &property) {
  Bytes buffer =
      request::Property(SMM_VARIABLE_CMD_PROPERTY_SET, guid, property, request::Name(name));
  return Exchange(buffer);
}

EFI_STATUS VariableClient::PropertyGet(std::u16string_view name, const EFI_GUID &guid,
                                       VAR_CHECK_VARIABLE_PROPERTY *property) {
  if (property == nullptr) return EFI_INVALID_PARAMETER;
  // An empty property goes out as the place for the answer, which is copied to the caller only on
  // success.
  Bytes buffer = request::Property(SMM_VARIABLE_CMD_PROPERTY_GET, guid,
                                   VAR_CHECK_VARIABLE_PROPERTY{}, request::Name(name));
  const EFI_STATUS status = Exchange(buffer);
  if (status == EFI_SUCCESS)
    *property =
        Load<VAR_CHECK_VARIABLE_PROPERTY>(buffer, offsetof(SMM_VARIABLE_PROPERTY_HEADER, Property));
  return status;
}

// Reads in two calls: the first, with no room, learns the size, and the second fetches the data. A
// value of 12 bytes makes the first call answer EFI_BUFFER_TOO_SMALL with size 12.
VariableClient::Value VariableClient::Read(std::u16string_view name, const EFI_GUID &guid) {
  Value value{EFI_SUCCESS, 0, {}};
  UINTN size = 0;
  value.status = GetVariable(name, guid, &value.attributes, &size, nullptr);
  // Any other status is final: an error, or a success that needed no room.
  if (value.status != EFI_BUFFER_TOO_SMALL) return value;
  value.data.resize(size);
  value.status = GetVariable(name, guid, &value.attributes, &size, value.data.data());
  // The second call may report another size, so the vector is fitted to it; after a failure it is
  // emptied rather than left with zeros.
  value.data.resize(value.status == EFI_SUCCESS ? size : 0);
  return value;
}

// Walks the store from an empty name and a zero GUID, feeding each answer into the next call. On
// an error, names keeps what was collected so far.
EFI_STATUS VariableClient::List(std::vector<Name> *names) {
  names->clear();
  std::u16string current(1, u'\0');  // the buffer, terminator included
  EFI_GUID guid{};
  // A store holds far fewer variables than this; more means the walk
  // does not end.
  for (size_t steps = 0; steps < 0x10000; ++steps) {
    UINTN size = current.size() * sizeof(char16_t);
    EFI_STATUS status =
        GetNextVariableName(&size, reinterpret_cast<CHAR16 *>(current.data()), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      // A size that is no larger than the present buffer would repeat the same call without
      // progress.
      if (size <= current.size() * sizeof(char16_t)) return EFI_DEVICE_ERROR;
      // Sizes are in bytes and are rounded up to whole characters: 9 bytes give 5. Resizing keeps
      // the current name, so the retry continues from the same variable.
      current.resize((size + 1) / sizeof(char16_t), u'\0');
      continue;
    }
    // This is the normal end of the walk; on the first step it means an empty store.
    if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(status)) return status;
    // The buffer never shrinks, so a short name can be followed by the rest of a longer earlier
    // one. The name is therefore cut at its terminator.
    const size_t length = std::char_traits<char16_t>::length(current.c_str());
    names->push_back(Name{std::u16string(current.data(), length), guid});
  }
  // Retries for a larger buffer count as steps too, so the walk ends here after 65536 calls at the
  // latest.
  return EFI_DEVICE_ERROR;
}

}  // namespace platform
