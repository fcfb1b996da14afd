// The rules around the defaults stores: a variable that only "StdDefaults"
// holds, and replacing the "StdDefaults" image itself.
#include <gtest/gtest.h>

#include "pipeline_fixture.h"
#include "services/defaults.h"
#include "store/scratch_pool.h"
#include "store/store.h"
#include "tests/fixture/store_image.h"
#include "uefi/guids.h"

namespace pipeline_test {
namespace {

using fixture::Head;
using fixture::StoreImage;

// A defaults image: "Theme" under kVendor, "Lang" and "PlatformLang" under
// the global GUID, all non-volatile with runtime access.
StoreImage DefaultsImage(size_t size, size_t platform_lang_size = 3, size_t lang_size = 4) {
  StoreImage image(size);
  const UINT8 kRt = RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME;
  image.Put(Head{.name = u"Theme", .guid = kVendor, .data = {7}, .flags = kRt});
  image.Put(Head{.name = u"Lang",
                 .guid = gEfiGlobalVariableGuid,
                 .data = Bytes(lang_size, 'e'),
                 .flags = kRt});
  image.Put(Head{.name = u"PlatformLang",
                 .guid = gEfiGlobalVariableGuid,
                 .data = Bytes(platform_lang_size, 'n'),
                 .flags = kRt});
  return image;
}

class DefaultsRulesTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    StoreImage defaults = DefaultsImage(0x200);
    ASSERT_EQ(Set(gStdDefaultsName, kNvBsRt, defaults.bytes, gDefaultsVariableGuid), EFI_SUCCESS);
    // The defaults store joins the set at the next start-up.
    ASSERT_NO_FATAL_FAILURE(PowerCycle());
    ASSERT_EQ(gStoreSet.Count, 3u);
  }
};

TEST_F(DefaultsRulesTest, VariableOnlyInTheDefaults) {
  Bytes value;
  UINT32 attributes = 0;
  ASSERT_EQ(Get(u"Theme", &value, &attributes), EFI_SUCCESS);
  EXPECT_EQ(value, Bytes{7});
  EXPECT_EQ(attributes, kNvBsRt);

  UINT8 *cursor = gStoreSet.MainStore->WriteCursor;
  EXPECT_EQ(Set(u"Theme", kNvBsRt, {7}), EFI_SUCCESS);  // its default value: nothing written
  EXPECT_EQ(gStoreSet.MainStore->WriteCursor, cursor);
  EXPECT_EQ(Set(u"Theme", kBsRt, {8}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Theme", 0, {}), EFI_NOT_FOUND);  // a default cannot be deleted

  // A written value hides the default; deleting it brings the default back.
  ASSERT_EQ(Set(u"Theme", kNvBsRt, {9}), EFI_SUCCESS);
  ASSERT_EQ(Get(u"Theme", &value), EFI_SUCCESS);
  EXPECT_EQ(value, Bytes{9});
  ASSERT_EQ(Set(u"Theme", 0, {}), EFI_SUCCESS);
  ASSERT_EQ(Get(u"Theme", &value), EFI_SUCCESS);
  EXPECT_EQ(value, Bytes{7});
}

TEST_F(DefaultsRulesTest, DefaultsVariablesCannotBeDeleted) {
  EXPECT_TRUE(IsDefaultsVariable(gStdDefaultsName, &gDefaultsVariableGuid));
  EXPECT_FALSE(IsDefaultsVariable(gStdDefaultsName, &kVendor));
  EXPECT_EQ(Set(gStdDefaultsName, 0, {}, gDefaultsVariableGuid), EFI_WRITE_PROTECTED);
}

TEST_F(DefaultsRulesTest, NewDefaultsImagesAreChecked) {
  struct Case {
    const char *what;
    StoreImage image;
    EFI_STATUS expected;
  } cases[] = {
      {"PlatformLang and the image grow by 4", DefaultsImage(0x204, 7), EFI_SUCCESS},
      {"Lang grows instead", DefaultsImage(0x204, 3, 8), EFI_ACCESS_DENIED},
      {"the image grows alone", DefaultsImage(0x204), EFI_ACCESS_DENIED},
      {"a value changes", DefaultsImage(0x200, 3, 4), EFI_SUCCESS},
  };
  cases[3].image = DefaultsImage(0x200);
  cases[3].image.bytes[cases[3].image.cursor - 1] = 'x';  // PlatformLang's last byte
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ValidateDefaultsImage(gStdDefaultsName, c.image.size(), c.image.data()), c.expected);
  }

  StoreImage extra = DefaultsImage(0x200);
  extra.Put(Head{.name = u"Extra",
                 .guid = kVendor,
                 .data = {1},
                 .flags = RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME});
  EXPECT_EQ(ValidateDefaultsImage(gStdDefaultsName, extra.size(), extra.data()), EFI_ACCESS_DENIED);
  // Through SetVariable the refusal keeps the current image.
  EXPECT_EQ(Set(gStdDefaultsName, kNvBsRt, extra.bytes, gDefaultsVariableGuid), EFI_ACCESS_DENIED);
  Bytes value;
  ASSERT_EQ(Get(u"Theme", &value), EFI_SUCCESS);

  // An accepted image replaces the defaults at once.
  StoreImage grown = DefaultsImage(0x204, 7);
  ASSERT_EQ(Set(gStdDefaultsName, kNvBsRt, grown.bytes, gDefaultsVariableGuid), EFI_SUCCESS);
  ASSERT_EQ(Get(u"PlatformLang", &value, nullptr, gEfiGlobalVariableGuid), EFI_SUCCESS);
  EXPECT_EQ(value.size(), 7u);
}

// A first "MfgDefaults" has no image to be held against: each variable
// must pass as its own write would, and none may carry an authenticated
// write (a PK planted there would come with nobody's signature).
TEST_F(DefaultsRulesTest, FirstDefaultsImagesAreChecked) {
  const UINT8 kRt = RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME;
  struct Case {
    const char *what;
    Head extra;
    EFI_STATUS expected;
  } cases[] = {
      {"a time-based PK",
       Head{.name = u"PK",
            .guid = gEfiGlobalVariableGuid,
            .data = Bytes(64, 0x30),
            .flags = kRt | RECORD_FLAG_AUTH_WRITE,
            .trailer = fixture::Trailer{.flags = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
                                        .stamp = 1}},
       EFI_ACCESS_DENIED},
      {"BootOrder without runtime access",
       Head{.name = u"BootOrder", .guid = gEfiGlobalVariableGuid, .data = {0, 0}},
       EFI_ACCESS_DENIED},
      // Last: once stored, a later image is a replacement.
      {"plain values", Head{.name = u"Extra", .guid = kVendor, .data = {1}, .flags = kRt},
       EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StoreImage image = DefaultsImage(0x400);
    image.Put(c.extra);
    EXPECT_EQ(ValidateDefaultsImage(gMfgDefaultsName, image.size(), image.data()), c.expected);
    const EFI_STATUS stored = Set(gMfgDefaultsName, kNvBsRt, image.bytes, gDefaultsVariableGuid);
    EXPECT_EQ(stored, c.expected);
    Bytes value;
    EXPECT_EQ(Get(gMfgDefaultsName, &value, nullptr, gDefaultsVariableGuid),
              c.expected == EFI_SUCCESS ? EFI_SUCCESS : EFI_NOT_FOUND);
  }
}

TEST_F(DefaultsRulesTest, ImageCheckNeedsThreeScratchSlots) {
  StoreImage image = DefaultsImage(0x200);
  VOID *first = ScratchTake(16);
  VOID *second = ScratchTake(16);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ValidateDefaultsImage(gStdDefaultsName, image.size(), image.data()),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gScratchPool.BusyMask, 0x3);
  ScratchRelease(second);
  ScratchRelease(first);
}

}  // namespace
}  // namespace pipeline_test
