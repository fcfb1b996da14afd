// Policy entries as they travel, and a powered machine with the policy
// engine started over a variable reader the test controls.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/guid.h"
#include "policy/variable_policy.h"
#include "tests/fixture/powered.h"

namespace policy_test {

using Bytes = std::vector<uint8_t>;

// The two differ only in the lowest bit of the first field, so a comparison that skips it would
// mix them up. Policies default to kVendor, the state variable to kOther.
inline constexpr EFI_GUID kVendor = {0x3A1C5E70, 0x9B2D, 0x4F11, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kOther = {0x3A1C5E71, 0x9B2D, 0x4F11, {1, 2, 3, 4, 5, 6, 7, 8}};

// One policy; Entry() lays it out. A name of nullopt covers the namespace.
struct Policy {
  std::optional<std::u16string> name;
  EFI_GUID ns = kVendor;
  // The defaults restrict nothing: any size passes and no attribute is required or forbidden.
  UINT32 min = 0, max = 0xFFFFFFFF, must = 0, cant = 0;
  UINT8 type = VARIABLE_POLICY_TYPE_NO_LOCK;
  // Lock on variable state only.
  std::u16string state_name = u"State";
  EFI_GUID state_ns = kOther;
  UINT8 value = 1;
};

// Writes each unit low byte first, then a two-byte terminator: u"A" becomes 41 00 00 00.
inline void PutUnits(Bytes &bytes, const std::u16string &text) {
  for (char16_t unit : text) {
    bytes.push_back(uint8_t(unit));
    bytes.push_back(uint8_t(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
}

// Builds a 44-byte header, the optional lock state, then the name. Size and name offset are filled
// in last, once known: name u"A" without a state gives offset 44 and size 48.
inline Bytes Entry(const Policy &p) {
  Bytes bytes(44, 0);
  const UINT32 version = VARIABLE_POLICY_ENTRY_REVISION;
  std::memcpy(&bytes[0], &version, 4);
  std::memcpy(&bytes[8], &p.ns, 16);
  std::memcpy(&bytes[24], &p.min, 4);
  std::memcpy(&bytes[28], &p.max, 4);
  std::memcpy(&bytes[32], &p.must, 4);
  std::memcpy(&bytes[36], &p.cant, 4);
  bytes[40] = p.type;
  if (p.type == VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE) {
    // The state part adds 16 bytes of GUID, the value, and one byte left zero: 44 + 18 = 62. Its
    // name follows, so u"State" (12 bytes) moves the policy's name to 74.
    bytes.resize(62, 0);
    std::memcpy(&bytes[44], &p.state_ns, 16);
    bytes[60] = p.value;
    PutUnits(bytes, p.state_name);
  }
  // Must be taken before the name is appended. Without a name it equals the size.
  const UINT16 name_offset = UINT16(bytes.size());
  if (p.name) PutUnits(bytes, *p.name);
  const UINT16 size = UINT16(bytes.size());
  std::memcpy(&bytes[4], &size, 2);
  std::memcpy(&bytes[6], &name_offset, 2);
  return bytes;
}

inline Bytes Cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The engine's reader: variables the test puts in `variables`, or one
// forced answer for every question.
struct Reader {
  std::map<std::pair<std::u16string, std::string>, Bytes> variables;
  std::optional<EFI_STATUS> forced;
  std::vector<std::u16string> asked;

  // EFI_GUID has no ordering, so its raw bytes serve as map key. The explicit length keeps zero
  // bytes from ending the string.
  static std::string Key(const EFI_GUID &guid) {
    return std::string(reinterpret_cast<const char *>(&guid), sizeof(guid));
  }
  void Put(const std::u16string &name, const EFI_GUID &guid, Bytes data) {
    variables[{name, Key(guid)}] = std::move(data);
  }
};
// The reader callback has no context argument, so it finds the test's Reader here. Set only
// between SetUp and TearDown.
inline Reader *gReader = nullptr;

inline EFI_STATUS EFIAPI ReadVariable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                      VOID *data) {
  // Recorded before the forced answer, so asked lists those questions too.
  gReader->asked.emplace_back(name);
  if (gReader->forced) return *gReader->forced;
  auto found = gReader->variables.find({name, Reader::Key(*guid)});
  if (found == gReader->variables.end()) return EFI_NOT_FOUND;
  const Bytes &value = found->second;
  // Reports the needed size and leaves data untouched, so the caller can retry with a larger
  // buffer.
  if (*size < value.size()) {
    *size = value.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = value.size();
  if (!value.empty()) std::memcpy(data, value.data(), value.size());
  return EFI_SUCCESS;
}

class PolicyTest : public fixture::PoweredTest {
 protected:
  void SetUp() override {
    fixture::PoweredTest::SetUp();
    // Set before the engine starts, so a read during initialization already finds a reader.
    gReader = &reader;
    ASSERT_EQ(InitializeVariablePolicy(ReadVariable), EFI_SUCCESS);
  }
  void TearDown() override {
    gReader = nullptr;
    fixture::PoweredTest::TearDown();
  }

  // The entry's bytes are gone once the call returns.
  static EFI_STATUS Register(const Policy &p) { return RegisterVariablePolicy(Entry(p).data()); }
  static Bytes Dump() {
    UINT32 size = 0;
    // Only asks for the size.
    EXPECT_NE(DumpVariablePolicy(nullptr, &size), EFI_INVALID_PARAMETER);
    Bytes bytes(size);
    EXPECT_EQ(DumpVariablePolicy(bytes.data(), &size), EFI_SUCCESS);
    return bytes;
  }
  static EFI_STATUS Evaluate(const std::u16string &name, UINTN size, UINT32 attributes = 0,
                             const EFI_GUID &guid = kVendor) {
    // A size of 0 passes a null data pointer.
    Bytes data(size, 0x5A);
    return EvaluateVariablePolicy(name.c_str(), &guid, attributes, size,
                                  size ? data.data() : nullptr);
  }
  size_t PoolBlocks() { return machine.Smram().LivePoolBlocks(); }

  Reader reader;
};

}  // namespace policy_test
