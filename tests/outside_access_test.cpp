// What callers outside SMM may still write once the board's code has
// handed over at ready-to-boot: the switches that steer the board's own
// reads, the defaults stores and the variables the firmware keeps but has
// not made are out of their reach; what exists and is theirs to change
// stays writable. The setup password's side is in setup_password_test.cpp.
#include <gtest/gtest.h>

#include "board/setup_password.h"
#include "store/store.h"
#include "tests/system_fixture.h"
#include "uefi/guids.h"

namespace system_test {
namespace {

constexpr EFI_GUID kSavedStateFlagGuid = {
    0xD53AB180, 0xEACD, 0x4C2B, {0xBA, 0x2C, 0x7B, 0xDC, 0xA9, 0x7F, 0x51, 0x7B}};
constexpr EFI_GUID kBoardItemControlGuid = {
    0x0024FD50, 0x3BC1, 0x436C, {0xBD, 0xDD, 0x2C, 0x92, 0x51, 0x5C, 0x12, 0x85}};
constexpr EFI_GUID kBoardFlagTableGuid = {
    0x4229A693, 0x587D, 0x45D7, {0xBD, 0xC6, 0x41, 0xAB, 0xBF, 0x49, 0x56, 0xF5}};
constexpr EFI_GUID kBootFlowGuid = {
    0xEF152FB4, 0x7B2F, 0x427D, {0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64}};
constexpr EFI_GUID kTlsCaGuid = {
    0xFD2340D0, 0x3DAB, 0x4349, {0xA6, 0xC7, 0x3B, 0x4F, 0x12, 0xB4, 0x8E, 0xAE}};
constexpr EFI_GUID kVerifyKeyGuid = {
    0xE9ED4E6B, 0x279B, 0x4FBF, {0x82, 0xE6, 0xBD, 0xFC, 0xCA, 0xC5, 0x4F, 0xF9}};
constexpr EFI_GUID kHiiDbSizeGuid = {
    0x1B838190, 0x4625, 0x4EAD, {0xAB, 0xC9, 0xCD, 0x5E, 0x6A, 0xF1, 0x8F, 0xE0}};

struct Case {
  const char *what;
  const char16_t *name;
  EFI_GUID guid;
  Bytes data;
  EFI_STATUS handed_over;  // the answer from ready-to-boot on
};

// Each write on a store that holds "HiiDBSize" (the firmware made it) and
// nothing else of these. Before ready-to-boot every one is the board's own.
const Case kCases[] = {
    {"the saved-state redirect switch", u"KOVAPSWFlagTable", kSavedStateFlagGuid, {1, 0},
     EFI_WRITE_PROTECTED},
    {"the board item switch", u"SIBoardItemControl", kBoardItemControlGuid, {1, 0},
     EFI_WRITE_PROTECTED},
    {"the board item redirect", u"SIBoardFlagTable", kBoardFlagTableGuid, Bytes(33, 1),
     EFI_WRITE_PROTECTED},
    {"a new TLS trust store", u"TlsCaCertificate", kTlsCaGuid, {0x30, 0}, EFI_WRITE_PROTECTED},
    {"a new verification key", u"KovaSecureVerifyKey", kVerifyKeyGuid, {0x30, 0},
     EFI_WRITE_PROTECTED},
    {"a new manufacturing defaults store", u"MfgDefaults", gDefaultsVariableGuid, Bytes(64, 0),
     EFI_WRITE_PROTECTED},
    {"the standard defaults store", u"StdDefaults", gDefaultsVariableGuid, Bytes(64, 0),
     EFI_WRITE_PROTECTED},
    {"an essential variable that exists", u"HiiDBSize", kHiiDbSizeGuid, {2, 0, 0, 0},
     EFI_SUCCESS},
    {"an ordinary new variable", u"Tool", kVendor, {5}, EFI_SUCCESS},
};

class OutsideAccessTest : public SystemTest {
 protected:
  void Reboot() {
    Host().PowerCycle();
    Boot(platform::BootPhase::kDriverStarted);
  }
};

TEST_F(OutsideAccessTest, BoardTrustOutOfReachFromReadyToBoot) {
  Boot(platform::BootPhase::kDriverStarted);
  ASSERT_EQ(Write(u"HiiDBSize", kHiiDbSizeGuid, kNvBsRt, {1, 0, 0, 0}), EFI_SUCCESS);
  for (platform::BootPhase phase : {platform::BootPhase::kReadyToBoot,
                                    platform::BootPhase::kRuntime}) {
    SCOPED_TRACE(static_cast<int>(phase));
    Reboot();
    Boot(phase);
    for (const Case &c : kCases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Write(c.name, c.guid, kNvBsRt, c.data), c.handed_over);
      if (c.handed_over != EFI_SUCCESS) {
        EXPECT_EQ(Read(c.name, c.guid).status, EFI_NOT_FOUND);
      }
    }
    // Neither a deletion nor an append of what is there gets past either.
    EXPECT_EQ(Write(u"StdDefaults", gDefaultsVariableGuid, kNvBsRt, {}), EFI_WRITE_PROTECTED);
    EXPECT_EQ(Write(u"KOVAPSWFlagTable", kSavedStateFlagGuid,
                    kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {1}),
              EFI_WRITE_PROTECTED);
  }
  // The next boot takes "BootFlow" = 6 as written: the switch the
  // operating system tried to set is not there.
  Reboot();
  ASSERT_EQ(Write(u"BootFlow", kBootFlowGuid, kNvBsRt, {6, 0, 0, 0}), EFI_SUCCESS);
  EXPECT_EQ(Read(u"BootFlow", kBootFlowGuid).data, (Bytes{6, 0, 0, 0}));
  // Until ready-to-boot the board's own code writes them all (the defaults
  // stores take only store images: left to their own tests).
  for (const Case &c : kCases) {
    if (std::u16string_view(c.name).ends_with(u"Defaults")) continue;
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Write(c.name, c.guid, kNvBsRt, c.data), EFI_SUCCESS);
  }
  // Once they exist, a switch stays out of reach; a variable the firmware
  // made keeps the rules it was made with.
  Boot(platform::BootPhase::kReadyToBoot);
  EXPECT_EQ(Write(u"SIBoardItemControl", kBoardItemControlGuid, kNvBsRt, {0, 0}),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(Write(u"TlsCaCertificate", kTlsCaGuid, kNvBsRt, {0x31, 0}), EFI_SUCCESS);
}

}  // namespace
}  // namespace system_test
