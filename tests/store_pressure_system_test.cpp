// A store the operating system fills to the brim. It cannot take it for
// good: its own variables fill at most their share, and whatever it writes
// leaves the reserve for key-database updates, boot options and the
// board; a write of its that does not fit is refused and drops nothing.
// Only a firmware write of an essential variable makes room by leaving
// variables out, and then never those an outside caller may not delete.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "board/board_settings.h"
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

std::u16string BootName(int n) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string name = u"Boot";
  for (int shift : {12, 8, 4, 0}) name += kHex[(n >> shift) & 0xF];
  return name;
}

struct Kept {
  const char16_t *name;
  EFI_GUID guid;
  Bytes value;
};

// A report of a variable left out: its name and the write it made room for.
struct Drop {
  std::u16string name;
  std::u16string for_name;
};

class StorePressureTest : public SecureBootTest {
 protected:
  // At boot time: the keys (user mode), the setup settings with the
  // protection switch on, a password installed, and an authenticated
  // variable of the operating system's.
  void Provision() {
    EnrollKeys();
    ASSERT_EQ(Write(u"Setup", kSetup, kNvBsRt, kept_[0].value), EFI_SUCCESS);
    ASSERT_EQ(Write(u"ZORUIBSetup", kBrowserState, kNvBs, kept_[1].value), EFI_SUCCESS);
    ASSERT_EQ(Put(u"OsVendorKey", kVendor, kAuth, kept_[2].value, &Stranger(), 10), EFI_SUCCESS);
  }
  // Variables of the phase's caller, until the store refuses one.
  int Fill(const char16_t *prefix = u"Filler", size_t size = 1200) {
    int count = 0;
    for (; count < 1000; count++) {
      EFI_STATUS status = Write(Numbered(prefix, count), kVendor, kNvBsRt, Bytes(size, 0x11));
      if (status != EFI_SUCCESS) {
        EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
        break;
      }
    }
    EXPECT_GT(count, 1);
    return count;
  }
  UINT64 StoreSize() {
    UINT64 maximum = 0, remaining = 0, largest = 0;
    EXPECT_EQ(Client().QueryVariableInfo(kNvBsRt, &maximum, &remaining, &largest), EFI_SUCCESS);
    return maximum;
  }
  UINT64 Remaining() {
    UINT64 maximum = 0, remaining = 0, largest = 0;
    EXPECT_EQ(Client().QueryVariableInfo(kNvBsRt, &maximum, &remaining, &largest), EFI_SUCCESS);
    return remaining;
  }
  // A KEK-signed dbx update: a list of SHA-256 hashes of about Size bytes.
  EFI_STATUS UpdateDbx(size_t size, int second) {
    std::vector<Bytes> hashes(size / 48);
    for (size_t i = 0; i < hashes.size(); i++) hashes[i] = Pattern(32, static_cast<uint8_t>(i));
    return Put(u"dbx", gEfiImageSecurityDatabaseGuid, kAuth, HashList(hashes), &Kek(), second);
  }
  std::vector<Drop> Dropped() {
    std::vector<Drop> drops;
    for (const platform::StatusCodeRecord &record : machine.StatusCodes().Records()) {
      if (record.value != STATUS_CODE_VARIABLE_DROPPED) continue;
      Drop drop;
      std::u16string *into = &drop.name;
      for (size_t at = sizeof(EFI_GUID); at + 1 < record.extended.size(); at += 2) {
        char16_t unit = static_cast<char16_t>(record.extended[at] | record.extended[at + 1] << 8);
        if (unit != 0) {
          into->push_back(unit);
        } else if (into == &drop.name) {
          into = &drop.for_name;
        } else {
          break;
        }
      }
      drops.push_back(drop);
    }
    return drops;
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

// The operating system fills the store with everything of its own it may
// write, plain and self-signed: it stops at its share, and a new boot
// option and a KEK-signed dbx update of the key reserve still fit, with
// nothing dropped. The room it is told of is the room it can use.
TEST_F(StorePressureTest, TheOperatingSystemCannotFillTheStoreForGood) {
  ASSERT_NO_FATAL_FAILURE(Provision());
  Boot(platform::BootPhase::kRuntime);
  const UINT64 size = StoreSize();
  const UINT64 told = Remaining();
  const int plain = Fill();
  int signed_count = 0;
  for (; signed_count < 100; signed_count++) {
    EFI_STATUS status = Put(Numbered(u"OsSigned", signed_count), kVendor, kAuth,
                            Bytes(600, 0x22), &Stranger(), 10);
    if (status != EFI_SUCCESS) {
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
      break;
    }
  }
  // A record of 1,200 bytes of data takes 1,220 with its header and name.
  EXPECT_LE(static_cast<UINT64>(plain) * 1220, told);
  EXPECT_GT(static_cast<UINT64>(plain + 1) * 1220, told);
  EXPECT_LT(Remaining(), 700u);
  EXPECT_LE(static_cast<UINT64>(plain) * 1200 + signed_count * 600,
            size * BOARD_OUTSIDE_SHARE_PERCENT / 100);

  EXPECT_EQ(Write(u"Boot0001", gEfiGlobalVariableGuid, kNvBsRt, Bytes(1500, 0x42)), EFI_SUCCESS);
  EXPECT_EQ(UpdateDbx(size * BOARD_KEY_RESERVE_PERCENT / 100 - 200, 20), EFI_SUCCESS);
  EXPECT_TRUE(Dropped().empty());
  ExpectKept();
  EXPECT_EQ(Read(u"Boot0001", gEfiGlobalVariableGuid).data, Bytes(1500, 0x42));
  for (int n = 0; n < plain; n++) {
    EXPECT_EQ(Read(Numbered(u"Filler", n), kVendor).status, EFI_SUCCESS) << n;
  }
  for (int n = 0; n < signed_count; n++) {
    EXPECT_EQ(Read(Numbered(u"OsSigned", n), kVendor).status, EFI_SUCCESS) << n;
  }
}

// Boot options are the operating system's to write beyond its share, but
// not into the key reserve: when they fill the store the last is refused,
// none goes, and a dbx update of the key reserve still fits.
TEST_F(StorePressureTest, BootOptionsLeaveTheKeyReserve) {
  ASSERT_NO_FATAL_FAILURE(Provision());
  Boot(platform::BootPhase::kRuntime);
  const UINT64 size = StoreSize();
  int options = 0;
  for (; options < 400; options++) {
    EFI_STATUS status = Write(BootName(options), gEfiGlobalVariableGuid, kNvBsRt, Bytes(1200, 1));
    if (status != EFI_SUCCESS) {
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
      break;
    }
  }
  EXPECT_GT(options, 10);
  EXPECT_EQ(UpdateDbx(size * BOARD_KEY_RESERVE_PERCENT / 100 - 200, 20), EFI_SUCCESS);
  EXPECT_TRUE(Dropped().empty());
  ExpectKept();
  for (int n = 0; n < options; n++) {
    EXPECT_EQ(Read(BootName(n), gEfiGlobalVariableGuid).status, EFI_SUCCESS) << n;
  }
}

// Once its share is full, the operating system finds no way past it under
// another GUID it may write: the board's preserved-only GUID (whose
// variables a media change keeps) and the hardware-error GUID hold its own
// variables as much as its vendor GUID does.
TEST_F(StorePressureTest, TheShareHoldsUnderEveryGuidTheOperatingSystemWrites) {
  ASSERT_NO_FATAL_FAILURE(Provision());
  Boot(platform::BootPhase::kRuntime);
  Fill(u"Filler", 300);
  const EFI_GUID preserved_only = {0x77FA9ABD, 0x0359, 0x4D32,
                                   {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
  for (const EFI_GUID *guid : {&preserved_only, &gEfiHardwareErrorVariableGuid}) {
    EXPECT_EQ(Write(u"Past", *guid, kNvBsRt, Bytes(300, 0x55)), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Read(u"Past", *guid).status, EFI_NOT_FOUND);
  }
}

// Before ready-to-boot the board's own code fills the store; then its
// write of an essential variable needs room that only leaving variables
// out gives. The compaction leaves out plain variables only, and keeps the
// locked one, "BootOrder" with its boot option, the authenticated ones and
// the board's; each one left out is reported with the write it made room
// for. An outside caller's write that does not fit drops nothing.
TEST_F(StorePressureTest, OnlyAFirmwareWriteLeavesOutAndOnlyWhatOutsideCallersMayDelete) {
  ASSERT_NO_FATAL_FAILURE(Provision());
  kept_.push_back({u"OwnerData", kVendor, {9, 9}});
  kept_.push_back({u"BootOrder", gEfiGlobalVariableGuid, {0, 0}});
  kept_.push_back({u"Boot0000", gEfiGlobalVariableGuid, Pattern(300, 3)});
  for (size_t i = 4; i < kept_.size(); i++) {
    ASSERT_EQ(Write(kept_[i].name, kept_[i].guid, kNvBsRt, kept_[i].value), EFI_SUCCESS);
  }
  ASSERT_EQ(Client().RequestLock(u"OwnerData", kVendor), EFI_SUCCESS);
  // The console is there before the hand-over: from ready-to-boot on no
  // outside caller creates a variable the firmware keeps.
  ASSERT_EQ(Write(u"ConOut", gEfiGlobalVariableGuid, kNvBsRt, Bytes(2, 0x33)), EFI_SUCCESS);
  Boot(platform::BootPhase::kReadyToLock);
  const int fillers = Fill();
  const Bytes console(2000, 0x33);

  // From ready-to-boot on the same write is an outside caller's.
  Boot(platform::BootPhase::kReadyToBoot);
  EXPECT_EQ(Write(u"ConOut", gEfiGlobalVariableGuid, kNvBsRt, console), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Dropped().empty());
  EXPECT_EQ(Read(Numbered(u"Filler", 0), kVendor).status, EFI_SUCCESS);

  Reboot();
  ASSERT_EQ(Client().RequestLock(u"OwnerData", kVendor), EFI_SUCCESS);
  Boot(platform::BootPhase::kReadyToLock);
  EXPECT_EQ(Write(u"ConOut", gEfiGlobalVariableGuid, kNvBsRt, console), EFI_SUCCESS);
  std::vector<Drop> dropped = Dropped();
  EXPECT_FALSE(dropped.empty());
  std::set<std::u16string> filler_names;
  for (int n = 0; n < fillers; n++) filler_names.insert(Numbered(u"Filler", n));
  for (const Drop &drop : dropped) {
    EXPECT_TRUE(filler_names.count(drop.name)) << "a variable that is not a filler went";
    EXPECT_EQ(drop.for_name, u"ConOut");
  }
  ExpectKept();
  EXPECT_EQ(Read(u"ConOut", gEfiGlobalVariableGuid).data, console);
}

}  // namespace
}  // namespace system_test
