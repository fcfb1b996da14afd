// A store the operating system fills to the brim: a boot option that finds
// no room even after the first compaction gets the second one, which keeps
// only what the service cannot lose. The setup variables, the Secure Boot
// configuration and every authenticated variable are part of that; the
// operating system's own variables are not.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "support/report.h"
#include "tests/secure_boot_fixture.h"

namespace system_test {
namespace {

constexpr EFI_GUID kSetup = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID kBrowserState = {
    0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}};

Bytes Pattern(size_t size, uint8_t first) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>((first + i) % 251);
  return bytes;
}

std::u16string Numbered(const char16_t *prefix, int n) {
  std::u16string name = prefix;
  for (int digit : {n / 100, n / 10 % 10, n % 10}) name += static_cast<char16_t>(u'0' + digit);
  return name;
}

struct Kept {
  const char16_t *name;
  EFI_GUID guid;
  Bytes value;
};

class StorePressureTest : public SecureBootTest {
 protected:
  // At boot time: the keys (user mode), the setup settings with the
  // protection switch on, a password installed, and an authenticated
  // variable of the operating system's. Then runtime.
  void Provision() {
    EnrollKeys();
    ASSERT_EQ(Write(u"Setup", kSetup, kNvBsRt, kept_[0].value), EFI_SUCCESS);
    ASSERT_EQ(Write(u"ZORUIBSetup", kBrowserState, kNvBs, kept_[1].value), EFI_SUCCESS);
    ASSERT_EQ(Put(u"OsVendorKey", kVendor, kAuth, kept_[2].value, &Stranger(), 10), EFI_SUCCESS);
    Boot(platform::BootPhase::kRuntime);
  }
  // The operating system's variables, until the store refuses one.
  int Fill() {
    int count = 0;
    for (; count < 1000; count++) {
      EFI_STATUS status = Write(Numbered(u"Filler", count), kVendor, kNvBsRt, Bytes(1200, 0x11));
      if (status != EFI_SUCCESS) {
        EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
        break;
      }
    }
    EXPECT_GT(count, 1);
    return count;
  }
  // After a reboot, at boot time, where every one of them can be read.
  void ExpectKept() {
    Reboot();
    for (const Kept &k : kept_) {
      SCOPED_TRACE(std::string(k.name, k.name + std::char_traits<char16_t>::length(k.name)));
      auto value = Read(k.name, k.guid);
      EXPECT_EQ(value.status, EFI_SUCCESS);
      EXPECT_EQ(value.data, k.value);
    }
    for (const char16_t *key : {u"PK", u"KEK"}) {
      EXPECT_EQ(Read(key, gEfiGlobalVariableGuid).status, EFI_SUCCESS) << "key variable";
    }
    EXPECT_EQ(Read(u"db", gEfiImageSecurityDatabaseGuid).status, EFI_SUCCESS);
    EXPECT_EQ(Byte(u"DeploymentModeNv", platform::kDeploymentModeNvGuid), 0);
    EXPECT_EQ(Byte(u"SecureBoot", gEfiGlobalVariableGuid), 1);
    EXPECT_EQ(Byte(u"SetupMode", gEfiGlobalVariableGuid), 0);
  }

  std::vector<Kept> kept_ = {
      {u"Setup", kSetup, Pattern(3388, 1)},
      {u"ZORUIBSetup", kBrowserState, Pattern(81, 60)},
      {u"OsVendorKey", kVendor, {1, 2, 3}},
      {u"SecureBootSetup", platform::kSecureBootSetupGuid, {0, 1, 1, 1, 4, 4, 4}},
  };
};

// The operating system's boot option finds no room: it is refused, and
// none of the variables that fill the store goes.
TEST_F(StorePressureTest, AnOutsideWriteThatDoesNotFitDropsNothing) {
  ASSERT_NO_FATAL_FAILURE(Provision());
  const int fillers = Fill();
  EXPECT_EQ(Write(u"Boot0001", gEfiGlobalVariableGuid, kNvBsRt, Bytes(1500, 0x42)),
            EFI_OUT_OF_RESOURCES);
  for (const platform::StatusCodeRecord &record : machine.StatusCodes().Records()) {
    EXPECT_NE(record.value, STATUS_CODE_VARIABLE_DROPPED);
  }
  ExpectKept();
  EXPECT_EQ(Read(u"Boot0001", gEfiGlobalVariableGuid).status, EFI_NOT_FOUND);
  for (int n = 0; n < fillers; n++) {
    EXPECT_EQ(Read(Numbered(u"Filler", n), kVendor).status, EFI_SUCCESS) << n;
  }
}

// A boot option that would fit only if the kept variables went is refused,
// and nothing is dropped.
TEST_F(StorePressureTest, NoRoomWithoutThemIsOutOfResources) {
  ASSERT_NO_FATAL_FAILURE(Provision());
  // More authenticated variables of the operating system's, until the kept
  // variables leave less room than one variable may hold.
  UINT64 maximum = 0, remaining = 0, largest = 0;
  ASSERT_EQ(Client().QueryVariableInfo(kNvBsRt, &maximum, &remaining, &largest), EFI_SUCCESS);
  ASSERT_GT(remaining, 20000u);
  const size_t ballast = remaining - 10000;
  const char16_t *const names[] = {u"OsVendorBlob0", u"OsVendorBlob1", u"OsVendorBlob2"};
  const size_t pieces = (ballast + 49999) / 50000;
  ASSERT_LE(pieces, std::size(names));
  for (size_t i = 0; i < pieces; i++) {
    kept_.push_back({names[i], kVendor, Pattern(ballast / pieces, static_cast<uint8_t>(i))});
    ASSERT_EQ(Put(names[i], kVendor, kAuth, kept_.back().value, &Stranger(), 10), EFI_SUCCESS);
  }
  ASSERT_EQ(Client().QueryVariableInfo(kNvBsRt, &maximum, &remaining, &largest), EFI_SUCCESS);
  ASSERT_LT(remaining + 2000, 0xFFFFu);
  const int fillers = Fill();
  // More than the room the kept variables leave, less than "Setup" alone
  // would give back.
  const Bytes option(remaining + 2000, 0x42);
  EXPECT_EQ(Write(u"Boot0002", gEfiGlobalVariableGuid, kNvBsRt, option), EFI_OUT_OF_RESOURCES);
  ExpectKept();
  EXPECT_EQ(Read(u"Boot0002", gEfiGlobalVariableGuid).status, EFI_NOT_FOUND);
  EXPECT_EQ(Read(Numbered(u"Filler", fillers - 1), kVendor).status, EFI_SUCCESS);
}

}  // namespace
}  // namespace system_test
