// The hand-off blocks the pre-memory phase leaves for the variable driver,
// as bytes: variable-name records and the hand-off variable store in its
// plain (EFI_VARIABLE_GUID) and authenticated (EFI_AUTHENTICATED_VARIABLE_GUID)
// formats. The hand-off record HOB's data is an NVRAM_HANDOFF_RECORD.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace platform {

// One variable-name record: u16 L, the vendor GUID, then L bytes that
// begin with the null-terminated UTF-16 name (`trailing` follows it).
struct VariableNameRecord {
  std::u16string name;
  EFI_GUID guid{};
  std::vector<uint8_t> trailing;
};
std::vector<uint8_t> VariableNameRecordBytes(const VariableNameRecord &record);

enum class HandoffStoreFormat { kPlain, kAuthenticated };

// One variable of a hand-off store. The authenticated header's extra
// fields are written only in that format.
struct HandoffVariable {
  std::u16string name;  // written with its terminator
  EFI_GUID guid{};
  UINT32 attributes = 0;
  std::vector<uint8_t> data;
  uint8_t state = 0x3F;  // added and valid
  uint64_t monotonic_count = 0;
  EFI_TIME time_stamp{};
  uint32_t public_key_index = 0;
};

inline constexpr uint8_t kHandoffStoreFormatted = 0x5A;
inline constexpr uint8_t kHandoffStoreHealthy = 0xFE;
inline constexpr size_t kHandoffStoreHeader = 28;

// A hand-off variable store: the 28-byte VARIABLE_STORE_HEADER (signature
// = the format's GUID, size = all bytes, `format`, `state`), then each
// variable at a 4-byte boundary: header, name, data.
std::vector<uint8_t> HandoffStoreBytes(HandoffStoreFormat format,
                                       const std::vector<HandoffVariable> &variables,
                                       uint8_t store_format = kHandoffStoreFormatted,
                                       uint8_t store_state = kHandoffStoreHealthy);
// The GUID that names the HOB (and signs the store) of a format.
const EFI_GUID &HandoffStoreGuid(HandoffStoreFormat format);

}  // namespace platform
