// The boot-time half's client of the variable service's communication
// buffer: one call per command, each laying its request out in a buffer of
// boot-services memory (never SMRAM), raising the SMI for the service's GUID
// through the Machine and reading the answer: the status from the command
// word, then the out fields of the command.
//
//   platform::VariableClient client(machine);
//   client.SetVariable(u"Lang", guid, 0x7, 3, "en");
//   UINTN size = sizeof(buffer);
//   client.GetVariable(u"Lang", guid, &attributes, &size, buffer);
//
// A request the handler leaves unanswered (the command word unchanged: no
// handler, or a buffer it refused) gives EFI_NO_RESPONSE. The raw entries
// send arbitrary bytes, for tests and the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"
#include "platform/variable_ids.h"
#include "smm/comm_buffer.h"

namespace platform {

using Bytes = std::vector<uint8_t>;

// Request layouts, for the raw entries. Each gives the request exactly as the
// command lays it out, with the sizes taken from the pieces given.
namespace request {
// A UTF-16 name with its terminator, as the buffer carries it.
Bytes Name(std::u16string_view name);
// GET_VARIABLE / SET_VARIABLE: header, the name bytes (N = their size), then
// `data` (D = its size; the room of a GET_VARIABLE).
Bytes Access(UINT64 command, const EFI_GUID &guid, UINT32 attributes, std::span<const uint8_t> name,
             std::span<const uint8_t> data);
// GET_NEXT_VARIABLE_NAME / REQUEST_LOCK: header and the name area (N = its
// size).
Bytes NameArea(UINT64 command, const EFI_GUID &guid, std::span<const uint8_t> name);
// QUERY_VARIABLE_INFO, 40 bytes.
Bytes Query(UINT32 attributes);
// ENTER_RUNTIME, ARM_WRITE_GUARD, or any code alone: 8 bytes.
Bytes Command(UINT64 command);
// PROPERTY_SET / PROPERTY_GET: header with the property, then the name.
Bytes Property(UINT64 command, const EFI_GUID &guid, const VAR_CHECK_VARIABLE_PROPERTY &property,
               std::span<const uint8_t> name);
}  // namespace request

// The buffer after a raw request.
struct RawReply {
  EFI_STATUS smi = EFI_SUCCESS;  // what the SMM core answered for the SMI
  Bytes bytes;                   // the whole buffer as the handler left it
  // The u64 at `offset` of the buffer (the aligned request start is where
  // the command word and status are).
  UINT64 Word(size_t offset) const;
};

class VariableClient {
 public:
  explicit VariableClient(Machine &machine) : machine_(machine) {}

  // GET_VARIABLE: *data_size in is the room of `data`, out the size the
  // service reported (also on EFI_BUFFER_TOO_SMALL). Attributes are read
  // back on success and on EFI_BUFFER_TOO_SMALL.
  EFI_STATUS GetVariable(std::u16string_view name, const EFI_GUID &guid, UINT32 *attributes,
                         UINTN *data_size, void *data);
  // GET_NEXT_VARIABLE_NAME: `name` holds the current name in a buffer of
  // *name_size bytes (the room); on success it receives the next name and
  // *guid its GUID. *name_size gets the size the service reported.
  EFI_STATUS GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid);
  EFI_STATUS SetVariable(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
                         UINTN data_size, const void *data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64 *maximum_storage,
                               UINT64 *remaining_storage, UINT64 *maximum_size);
  EFI_STATUS RequestLock(std::u16string_view name, const EFI_GUID &guid);
  EFI_STATUS EnterRuntime();
  EFI_STATUS ArmWriteGuard();
  EFI_STATUS PropertySet(std::u16string_view name, const EFI_GUID &guid,
                         const VAR_CHECK_VARIABLE_PROPERTY &property);
  EFI_STATUS PropertyGet(std::u16string_view name, const EFI_GUID &guid,
                         VAR_CHECK_VARIABLE_PROPERTY *property);

  // A whole value: asks for the size, then reads it.
  struct Value {
    EFI_STATUS status;
    UINT32 attributes = 0;
    Bytes data;
  };
  Value Read(std::u16string_view name, const EFI_GUID &guid);
  // Every variable the enumeration lists, in its order; the status is
  // EFI_SUCCESS when it ended with EFI_NOT_FOUND.
  struct Name {
    std::u16string name;
    EFI_GUID guid;
  };
  EFI_STATUS List(std::vector<Name> *names);

  // Sends `request` as the buffer's whole content, the buffer placed
  // `misalign` (0-7) bytes past an 8-byte boundary in boot-services memory;
  // the SMI is told the request's size. Bytes before and after the buffer
  // are out of bounds for the sanitizers.
  RawReply Send(std::span<const uint8_t> request, size_t misalign = 0);
  // Raises the SMI over a buffer the caller placed (in SMRAM, for instance).
  EFI_STATUS RaiseAt(void *buffer, UINTN size);

  // Called with the buffer just before each SMI this client raises (a test
  // may keep the address and change the buffer while the command runs).
  void OnSmi(std::function<void(uint8_t *buffer, size_t size)> observer) {
    observer_ = std::move(observer);
  }

 private:
  // Sends a typed request, copies the buffer back into it; the status from
  // the command word, EFI_NO_RESPONSE when it was left as it was.
  EFI_STATUS Exchange(Bytes &request);

  Machine &machine_;
  std::function<void(uint8_t *, size_t)> observer_;
};

}  // namespace platform
