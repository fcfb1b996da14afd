#include <gtest/gtest.h>

#include <string>

#include "platform/driver_image.h"
#include "services/shared_flags.h"
#include "services/validate.h"
#include "uefi/guids.h"

namespace {

const EFI_GUID kOtherGuid =
    EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB);

// One request and its expected status. Name and GUID are pointers so that a null one can be a case
// of its own.
struct Case {
  const char16_t *Name;
  const EFI_GUID *Guid;
  UINT32 Attributes;
  UINTN DataSize;  // data is a valid buffer unless NullData
  bool NullData;
  EFI_STATUS Expected;
};

class ValidateSetVariableTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { platform::ReloadDriverImage(); }
  void TearDown() override { platform::ReloadDriverImage(); }
};

// Longer than any DataSize in the table, which is 4 at most, so the declared size always lies
// within the buffer.
const UINT8 kData[64] = {1, 2, 3, 4};

TEST_P(ValidateSetVariableTest, FollowsTheNameAndAttributeRules) {
  const Case &c = GetParam();
  EXPECT_EQ(
      ValidateSetVariable(c.Name, c.Guid, c.Attributes, c.DataSize, c.NullData ? nullptr : kData),
      c.Expected);
}

const EFI_GUID *kGlobal = &gEfiGlobalVariableGuid;
const EFI_GUID *kImageDb = &gEfiImageSecurityDatabaseGuid;
const EFI_GUID *kHwErr = &gEfiHardwareErrorVariableGuid;
const EFI_STATUS kBad = EFI_INVALID_PARAMETER;
const EFI_STATUS kOk = EFI_SUCCESS;

INSTANTIATE_TEST_SUITE_P(
    Tables, ValidateSetVariableTest,
    ::testing::Values(
        // Global-variable table: exact attributes, append removed first.
        Case{u"BootOrder", kGlobal, 0x47, 4, false, kOk},
        Case{u"BootOrder", kGlobal, 0x07, 4, false, kOk},
        Case{u"BootOrder", kGlobal, 0x03, 4, false, kBad},
        Case{u"PK", kGlobal, 0x27, 4, false, kOk}, Case{u"PK", kGlobal, 0x07, 4, false, kBad},
        // Patterns: prefix plus four hexadecimal digits, exact attributes.
        Case{u"Boot000A", kGlobal, 0x07, 4, false, kOk},
        Case{u"Boot00ff", kGlobal, 0x07, 4, false, kOk},
        Case{u"Boot00G1", kGlobal, 0x07, 4, false, kBad},
        Case{u"Boot0001", kGlobal, 0x06, 4, false, kBad},
        Case{u"Boot00001", kGlobal, 0x07, 4, false, kBad},
        Case{u"Key1234", kGlobal, 0x07, 4, false, kOk},
        Case{u"PlatformRecovery0000", kGlobal, 0x06, 4, false, kOk},
        Case{u"PlatformRecovery0000", kGlobal, 0x07, 4, false, kBad},
        Case{u"Boot", kGlobal, 0x07, 4, false, kBad},
        // Unlisted global names are refused when written, not when deleted.
        Case{u"Foo", kGlobal, 0x07, 4, false, kBad}, Case{u"Foo", kGlobal, 0x00, 0, true, kOk},
        // Without boot-service access no name rule applies.
        Case{u"Foo", kGlobal, 0x01, 4, false, kOk},
        // Image-security database names.
        Case{u"db", kImageDb, 0x27, 4, false, kOk}, Case{u"db", kImageDb, 0x67, 4, false, kOk},
        Case{u"dbx", kImageDb, 0x07, 4, false, kBad}, Case{u"dbz", kImageDb, 0x27, 4, false, kBad},
        // Hardware-error records.
        Case{u"HwErrRec0001", kHwErr, 0x0F, 4, false, kOk},
        Case{u"HwErrRec001", kHwErr, 0x0F, 4, false, kBad},
        Case{u"HwErrRec000Z", kHwErr, 0x0F, 4, false, kBad},
        Case{u"HwErrRec0001", &kOtherGuid, 0x0F, 4, false, kBad},
        Case{u"Anything", kHwErr, 0x07, 4, false, kOk},
        // Basic parameter rules come first.
        Case{u"", &kOtherGuid, 0x07, 4, false, kBad},
        Case{nullptr, &kOtherGuid, 0x07, 4, false, kBad},
        Case{u"Foo", nullptr, 0x07, 4, false, kBad},
        Case{u"Foo", &kOtherGuid, 0x80, 4, false, kBad},
        Case{u"Foo", &kOtherGuid, 0x04, 4, false, kBad},
        Case{u"Foo", &kOtherGuid, 0x07, 4, true, kBad},
        Case{u"Foo", &kOtherGuid, 0x07, 0, true, kOk}));

TEST(ValidateRuntimeRules, ApplyAfterRuntimeEnteredExceptToDeletion) {
  platform::ReloadDriverImage();
  // Shows the state before the switch: the same volatile request that is refused below passes
  // while RuntimeEntered is still false.
  EXPECT_EQ(ValidateSetVariable(u"Foo", &kOtherGuid, 0x06, 4, kData), kOk);
  // Stays set until the image is reloaded, so all the checks below depend on it and on their
  // order.
  RuntimeEntered = TRUE;
  EXPECT_EQ(ValidateSetVariable(u"Foo", &kOtherGuid, 0x06, 4, kData), kBad);  // volatile
  EXPECT_EQ(ValidateSetVariable(u"Foo", &kOtherGuid, 0x03, 4, kData), kBad);  // no RT
  EXPECT_EQ(ValidateSetVariable(u"Foo", &kOtherGuid, 0x07, 4, kData), kOk);
  EXPECT_EQ(ValidateSetVariable(u"Foo", &kOtherGuid, 0x00, 0, nullptr), kOk);
  // Lifts only the demand for runtime access: 0x03 now passes, while the volatile 0x06 is still
  // refused.
  RuntimeRulesEnabled = FALSE;  // another SMM driver bypasses the runtime rules
  EXPECT_EQ(ValidateSetVariable(u"Foo", &kOtherGuid, 0x03, 4, kData), kOk);
  EXPECT_EQ(ValidateSetVariable(u"Foo", &kOtherGuid, 0x06, 4, kData), kBad);
  // This test has no fixture to clean up after it, so it restores the flags itself.
  platform::ReloadDriverImage();
}

}  // namespace
