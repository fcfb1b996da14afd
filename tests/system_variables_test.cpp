// The variable service end to end, as the boot-time half sees it: boot from
// a flash image with the hand-off blocks, create, read, enumerate and delete
// variables through the commands of the communication buffer, lose power,
// boot again and read them back. After each write the boot-time half's image
// copies and status bytes show what was refreshed.
#include <gtest/gtest.h>

#include "platform/nvram_volume.h"

#include <algorithm>
#include <cstring>

#include "platform/guid.h"
#include "policy/var_check.h"
#include "policy/variable_policy.h"
#include "tests/fixture/store_image.h"
#include "tests/system_fixture.h"

namespace system_test {
namespace {

using platform::BootPhase;

bool Contains(std::span<const uint8_t> haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

bool Listed(const std::vector<platform::VariableClient::Name> &names, std::u16string_view name,
            const EFI_GUID &guid) {
  return std::any_of(names.begin(), names.end(), [&](const auto &n) {
    return n.name == name && platform::SameGuid(n.guid, guid);
  });
}

class SystemVariables : public SystemTest {
 protected:
  // The flash image the first boot starts from: a formatted main area that
  // already holds "Preset", written as the record format lays it out.
  void SetUp() override {
    SystemTest::SetUp();
    fixture::StoreImage image(kAreaSize, platform::kAreaRecordsOffset);
    image.Put({.name = u"Preset", .guid = kVendor, .data = {0xC0, 0xFF, 0xEE}});
    const Bytes header = platform::AreaHeaders(kAreaSize, platform::kAreaStateInUse);
    std::copy(header.begin(), header.end(), image.bytes.begin());
    flash.Part().Load(flash.MainOffset(), image.bytes);
  }

  // The refresh the last write reported, then cleared for the next one.
  uint8_t TakeRefreshed() {
    const uint8_t refreshed = Half().Refreshed();
    Half().ClearRefreshed();
    return refreshed;
  }
  Bytes MainCopy() { return Bytes(Half().MainImage().begin(), Half().MainImage().end()); }
};

TEST_F(SystemVariables, LifeOfVariablesAcrossAPowerCycle) {
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kDriverStarted));
  EXPECT_EQ(Half().CompletionCalls(), 1u);
  EXPECT_EQ(Half().Abandoned(), 0);
  // Start-up refreshed both copies once, after its own writes.
  EXPECT_EQ(TakeRefreshed(), 3);
  EXPECT_EQ(MainCopy(), InUseArea());

  // The store read from flash is there.
  auto preset = Read(u"Preset", kVendor);
  ASSERT_EQ(preset.status, EFI_SUCCESS);
  EXPECT_EQ(preset.data, (Bytes{0xC0, 0xFF, 0xEE}));
  EXPECT_EQ(preset.attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);

  // A non-volatile write refreshes the main copy alone, which then matches
  // the flash.
  ASSERT_EQ(Write(u"Alpha", kVendor, kNvBsRt, {1, 2, 3, 4}), EFI_SUCCESS);
  EXPECT_EQ(TakeRefreshed(), 1);
  EXPECT_EQ(MainCopy(), InUseArea());
  EXPECT_TRUE(Contains(Half().MainImage(), "Alpha"));

  // A volatile write refreshes the volatile copy alone.
  const Bytes main_before = MainCopy();
  ASSERT_EQ(Write(u"Beta", kVendor, kBsRt, {5, 6}), EFI_SUCCESS);
  EXPECT_EQ(TakeRefreshed(), 2);
  EXPECT_TRUE(Contains(Half().VolatileImage(), "Beta"));
  EXPECT_EQ(MainCopy(), main_before);
  EXPECT_FALSE(Contains(InUseArea(), "Beta"));

  ASSERT_EQ(Write(u"Gamma", kVendor, kNvBs, Bytes(300, 0x5A)), EFI_SUCCESS);
  EXPECT_EQ(TakeRefreshed(), 1);

  // Reads: attributes and data, and the size needed for a buffer too small.
  auto alpha = Read(u"Alpha", kVendor);
  ASSERT_EQ(alpha.status, EFI_SUCCESS);
  EXPECT_EQ(alpha.attributes, kNvBsRt);
  EXPECT_EQ(alpha.data, (Bytes{1, 2, 3, 4}));
  {
    PoolWatch watch(Smram());
    uint8_t small[2];
    UINTN size = sizeof(small);
    EXPECT_EQ(Client().GetVariable(u"Gamma", kVendor, nullptr, &size, small), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 300u);
  }
  EXPECT_EQ(Read(u"Missing", kVendor).status, EFI_NOT_FOUND);

  // The enumeration lists every variable once, each one readable.
  std::vector<platform::VariableClient::Name> names;
  ASSERT_EQ(Client().List(&names), EFI_SUCCESS);
  for (std::u16string_view name : {u"Preset", u"Alpha", u"Beta", u"Gamma"})
    EXPECT_TRUE(Listed(names, name, kVendor)) << std::string(name.begin(), name.end());
  for (const auto &n : names) {
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [&](const auto &m) {
                              return m.name == n.name && platform::SameGuid(m.guid, n.guid);
                            }),
              1);
    EXPECT_EQ(Read(n.name, n.guid).status, EFI_SUCCESS);
  }

  // Storage information for the non-volatile store.
  UINT64 maximum = 0, remaining = 0, largest = 0;
  {
    PoolWatch watch(Smram());
    ASSERT_EQ(Client().QueryVariableInfo(kNvBsRt, &maximum, &remaining, &largest), EFI_SUCCESS);
  }
  EXPECT_GT(maximum, 0u);
  EXPECT_LE(maximum, kAreaSize);
  EXPECT_LT(remaining, maximum);
  EXPECT_GT(largest, 300u);

  // Lock requests and properties reach the variable check and policy
  // intact: the client's answer is the one the service gives when called
  // directly (again) with the same request.
  {
    PoolWatch watch(Smram());
    const EFI_STATUS locked = Client().RequestLock(u"Alpha", kVendor);
    EXPECT_EQ(locked, RequestVariableLock(u"Alpha", &kVendor));
  }
  const VAR_CHECK_VARIABLE_PROPERTY read_only{VAR_CHECK_VARIABLE_PROPERTY_REVISION,
                                              VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY, 0, 1, 16};
  EXPECT_EQ(Client().PropertySet(u"Gamma", kVendor, read_only),
            SmmVariablePropertySet(u"Gamma", &kVendor, &read_only));
  VAR_CHECK_VARIABLE_PROPERTY property{}, direct{};
  const EFI_STATUS got = Client().PropertyGet(u"Gamma", kVendor, &property);
  EXPECT_EQ(got, SmmVariablePropertyGet(u"Gamma", &kVendor, &direct));
  if (got == EFI_SUCCESS) {
    EXPECT_EQ(std::memcmp(&property, &direct, sizeof(property)), 0);
  }
  EXPECT_EQ(Client().ArmWriteGuard(), EFI_SUCCESS);

  // A deletion refreshes both copies.
  ASSERT_EQ(Write(u"Preset", kVendor, kNvBs, {}), EFI_SUCCESS);
  EXPECT_EQ(TakeRefreshed(), 3);
  EXPECT_EQ(Read(u"Preset", kVendor).status, EFI_NOT_FOUND);
  EXPECT_EQ(MainCopy(), InUseArea());

  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kReadyToLock));
  EXPECT_EQ(TakeRefreshed(), 1);  // the memory-overwrite variables were written
  EXPECT_EQ(Write(u"Beta", kVendor, kNvBsRt, {9}), EFI_INVALID_PARAMETER);  // another store
  EXPECT_EQ(Half().Refreshed(), 0);  // a refusal refreshes nothing
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kRuntime));
  EXPECT_EQ(Half().Abandoned(), 0);

  // Power is lost; the next boot reads the flash again.
  Host().PowerCycle();
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kDriverStarted));
  EXPECT_EQ(Half().Abandoned(), 0);
  EXPECT_EQ(MainCopy(), InUseArea());
  EXPECT_EQ(Read(u"Alpha", kVendor).data, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Read(u"Gamma", kVendor).data, Bytes(300, 0x5A));
  EXPECT_EQ(Read(u"Beta", kVendor).status, EFI_NOT_FOUND);    // volatile
  EXPECT_EQ(Read(u"Preset", kVendor).status, EFI_NOT_FOUND);  // deleted
}

// Runtime: the boot-time half keeps reaching the service after exit of boot
// services; a variable without runtime access is hidden.
TEST_F(SystemVariables, RuntimeServesOnlyRuntimeVariables) {
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kDriverStarted));
  ASSERT_EQ(Write(u"BootOnly", kVendor, kNvBs, {1}), EFI_SUCCESS);
  ASSERT_EQ(Write(u"Everywhere", kVendor, kNvBsRt, {2}), EFI_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kRuntime));
  EXPECT_EQ(Client().EnterRuntime(), EFI_SUCCESS);  // a repeat changes nothing
  EXPECT_EQ(Read(u"BootOnly", kVendor).status, EFI_NOT_FOUND);
  EXPECT_EQ(Read(u"Everywhere", kVendor).data, Bytes{2});
  ASSERT_EQ(Write(u"Everywhere", kVendor, kNvBsRt, {3}), EFI_SUCCESS);
  std::vector<platform::VariableClient::Name> names;
  ASSERT_EQ(Client().List(&names), EFI_SUCCESS);
  EXPECT_TRUE(Listed(names, u"Everywhere", kVendor));
  EXPECT_FALSE(Listed(names, u"BootOnly", kVendor));
}

// The store keeps working when writes outgrow it: compaction moves it to the
// spare area, and the next boot finds the current values there.
TEST_F(SystemVariables, RewritesThroughTheSpareSurviveAPowerCycle) {
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kDriverStarted));
  const Bytes big(0x1000, 0x11);
  for (int round = 0; round < 64; ++round) {
    Bytes value = big;
    value[0] = static_cast<uint8_t>(round);
    ASSERT_EQ(Write(u"Churn", kVendor, kNvBs, value), EFI_SUCCESS) << round;
  }
  EXPECT_GT(flash.Part().Counters().erase_calls, 0u) << "the store was never rewritten";
  EXPECT_EQ(MainCopy(), InUseArea());
  EXPECT_EQ(Half().Abandoned(), 0);

  Host().PowerCycle();
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kDriverStarted));
  const auto churn = Read(u"Churn", kVendor);
  ASSERT_EQ(churn.status, EFI_SUCCESS);
  EXPECT_EQ(churn.data[0], 63);
  EXPECT_EQ(MainCopy(), InUseArea());
  EXPECT_EQ(Half().Abandoned(), 0);
}

}  // namespace
}  // namespace system_test
