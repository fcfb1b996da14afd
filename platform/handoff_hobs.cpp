/*
 * Lays out variable names and variables as packed bytes, ready to be the data of GUID HOBs. Both
 * builders size a zero-filled vector first and then write fields at fixed offsets, so name
 * terminators, reserved bytes and padding come from the fill and not from a write. The store's
 * size field is written last, once the final length is known.
 */
#include "platform/handoff_hobs.h"

#include <cstring>
#include <stdexcept>

#include "uefi/guids.h"

namespace platform {
namespace {

constexpr uint16_t kStartId = 0x55AA;
constexpr size_t kPlainHeader = 32;
constexpr size_t kAuthenticatedHeader = 60;

// Copies the value's bytes, so the offset need not be aligned for T. The vector must already reach
// offset + sizeof(T), as nothing here checks it; naming T, as in Put<uint32_t>, fixes the width
// written.
template <typename T>
void Put(std::vector<uint8_t> &bytes, size_t offset, const T &value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

size_t Align4(size_t value) { return (value + 3) & ~size_t{3}; }

}  // namespace

std::vector<uint8_t> VariableNameRecordBytes(const VariableNameRecord &record) {
  const size_t name_bytes = (record.name.size() + 1) * sizeof(char16_t);
  const size_t length = name_bytes + record.trailing.size();
  if (length > 0xFFFF) throw std::length_error("a name record's L is a u16");
  std::vector<uint8_t> bytes(2 + sizeof(EFI_GUID) + length, 0);
  Put<uint16_t>(bytes, 0, static_cast<uint16_t>(length));
  Put(bytes, 2, record.guid);
  std::memcpy(bytes.data() + 18, record.name.data(), record.name.size() * sizeof(char16_t));
  if (!record.trailing.empty())
    std::memcpy(bytes.data() + 18 + name_bytes, record.trailing.data(), record.trailing.size());
  return bytes;
}

const EFI_GUID &HandoffStoreGuid(HandoffStoreFormat format) {
  return format == HandoffStoreFormat::kAuthenticated ? gEfiAuthenticatedVariableGuid
                                                      : gEfiVariableGuid;
}

std::vector<uint8_t> HandoffStoreBytes(HandoffStoreFormat format,
                                       const std::vector<HandoffVariable> &variables,
                                       uint8_t store_format, uint8_t store_state) {
  const bool authenticated = format == HandoffStoreFormat::kAuthenticated;
  const size_t header = authenticated ? kAuthenticatedHeader : kPlainHeader;
  std::vector<uint8_t> bytes(Align4(kHandoffStoreHeader), 0);
  Put(bytes, 0, HandoffStoreGuid(format));
  bytes[20] = store_format;
  bytes[21] = store_state;

  for (const HandoffVariable &variable : variables) {
    const size_t name_size = (variable.name.size() + 1) * sizeof(char16_t);
    // The previous end is rounded up and the resize zeroes the gap. In the plain format a first
    // variable "PK" with 1 data byte starts at 28 and ends at 28 + 32 + 6 + 1 = 67, so the next
    // one starts at 68.
    const size_t start = Align4(bytes.size());
    bytes.resize(start + header + name_size + variable.data.size(), 0);
    Put(bytes, start + 0, kStartId);
    bytes[start + 2] = variable.state;
    Put(bytes, start + 4, variable.attributes);
    // The authenticated fields push the two sizes from offset 8 to 36; the GUID after them then
    // ends exactly at the header's 32 or 60 bytes.
    const size_t sizes = authenticated ? 36 : 8;
    if (authenticated) {
      Put(bytes, start + 8, variable.monotonic_count);
      Put(bytes, start + 16, variable.time_stamp);
      Put(bytes, start + 32, variable.public_key_index);
    }
    Put(bytes, start + sizes, static_cast<uint32_t>(name_size));
    Put(bytes, start + sizes + 4, static_cast<uint32_t>(variable.data.size()));
    Put(bytes, start + sizes + 8, variable.guid);
    std::memcpy(bytes.data() + start + header, variable.name.data(),
                variable.name.size() * sizeof(char16_t));
    if (!variable.data.empty())
      std::memcpy(bytes.data() + start + header + name_size, variable.data.data(),
                  variable.data.size());
  }
  // The walk ends at the store's size or where no start id follows.
  bytes.resize(Align4(bytes.size()), 0);
  Put<uint32_t>(bytes, 16, static_cast<uint32_t>(bytes.size()));
  return bytes;
}

}  // namespace platform
