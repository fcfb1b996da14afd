// The engine's one write path on a memory-backed main store: where the
// caller's rules are called, and how the second compaction attempt follows
// the engine's configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/scratch_pool.h"
#include "store/store_config.h"
#include "store/store_write.h"
#include "tests/fixture/powered.h"
#include "tests/fixture/store_image.h"
#include "tests/fixture/store_values.h"

using fixture::Bytes;
using fixture::kNvBs;
using fixture::kVendorA;

namespace {

constexpr size_t kStoreSize = 0x800;

class StoreWriteTest : public fixture::PoweredTest {
 protected:
  void SetUp() override {
    fixture::PoweredTest::SetUp();
    ASSERT_EQ(ScratchPoolCreate(3 * kStoreSize), EFI_SUCCESS);
    gStoreSet.Stores[0] = image.View(STORE_FLAG_NON_VOLATILE, &MemoryStoreAccess);
    gStoreSet.Count = 1;
    gStoreSet.MainStore = &gStoreSet.Stores[0];
  }
  void TearDown() override {
    EXPECT_EQ(gScratchPool.BusyMask, 0) << "a slot was not given back";
    fixture::PoweredTest::TearDown();
  }
  StoreDescriptor &Main() { return *gStoreSet.MainStore; }

  EFI_STATUS Write(const std::u16string &name, const Bytes &data, const StoreWriteRules *rules,
                   VOID *context = nullptr, UINT32 attributes = kNvBs) {
    return WriteAs(true, name, data, rules, context, attributes);
  }
  // As a firmware write, or as any other caller's.
  EFI_STATUS WriteAs(bool firmware, const std::u16string &name, const Bytes &data,
                     const StoreWriteRules *rules, VOID *context = nullptr,
                     UINT32 attributes = kNvBs) {
    StoreWriteRequest request{};
    request.Name = name.c_str();
    request.Guid = &kVendorA;
    request.Attributes = attributes;
    request.DataSize = data.size();
    request.Data = data.data();
    request.Store = &Main();
    request.Context = context;
    request.Firmware = firmware;
    return StoreWriteVariable(&request, rules);
  }
  std::optional<Bytes> Value(const std::u16string &name) {
    return fixture::ValueIn(Main(), name, kVendorA);
  }
  // Churn that leaves the store nearly full of superseded values.
  void Churn(size_t leave_free) {
    Bytes value(100, 0);
    for (uint8_t i = 0; StoreFreeSpace(&Main()) > leave_free; i++) {
      value[0] = i;
      ASSERT_EQ(Write(u"Churn", value, nullptr), EFI_SUCCESS);
    }
  }

  fixture::StoreImage image{kStoreSize};
};

// What the Verify rule saw and did.
struct Verification {
  EFI_STATUS answer = EFI_SUCCESS;
  Bytes replacement;  // the data it puts in place of the caller's, when set
  int calls = 0;
  Bytes image_at_call;
  const fixture::StoreImage *image = nullptr;

  static EFI_STATUS Rule(StoreWriteRequest *request) {
    auto *self = static_cast<Verification *>(request->Context);
    self->calls++;
    self->image_at_call = self->image->bytes;
    if (!self->replacement.empty()) {
      request->Data = self->replacement.data();
      request->DataSize = self->replacement.size();
    }
    return self->answer;
  }
};

// Verification runs once per write, before any byte is written (also when
// the write then compacts the store), and its answer decides what is
// stored.
TEST_F(StoreWriteTest, VerifyRunsOnceBeforeAnythingIsWritten) {
  struct Case {
    const char *what;
    EFI_STATUS answer;
    Bytes replacement;
    EFI_STATUS result;
    std::optional<Bytes> stored;  // of "Var" afterwards
  } const cases[] = {
      {"passed", EFI_SUCCESS, {}, EFI_SUCCESS, Bytes(60, 7)},
      {"passed with other data", EFI_SUCCESS, Bytes(40, 9), EFI_SUCCESS, Bytes(40, 9)},
      {"nothing to write", EFI_ALREADY_STARTED, {}, EFI_SUCCESS, Bytes{1}},
      {"refused", EFI_SECURITY_VIOLATION, {}, EFI_SECURITY_VIOLATION, Bytes{1}},
  };
  const StoreWriteRules rules = {nullptr, Verification::Rule, nullptr};
  for (bool full : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (full ? ", full store" : ""));
      image = fixture::StoreImage(kStoreSize);
      Main() = image.View(STORE_FLAG_NON_VOLATILE, &MemoryStoreAccess);
      ASSERT_EQ(Write(u"Var", {1}, nullptr), EFI_SUCCESS);
      if (full) {
        ASSERT_NO_FATAL_FAILURE(Churn(40));
      }
      const Bytes before = image.bytes;
      Verification verify{c.answer, c.replacement, 0, {}, &image};
      EXPECT_EQ(Write(u"Var", Bytes(60, 7), &rules, &verify), c.result);
      EXPECT_EQ(verify.calls, 1);
      EXPECT_EQ(verify.image_at_call, before);
      EXPECT_EQ(Value(u"Var"), c.stored);
      if (c.result != EFI_SUCCESS || c.answer == EFI_ALREADY_STARTED) {
        EXPECT_EQ(image.bytes, before);
      }
    }
  }
}

// What the Screen rule is told, and when the engine answers without it.
TEST_F(StoreWriteTest, ScreenIsToldWhatTheWriteDoes) {
  static std::vector<UINT32> kinds;
  const StoreWriteRules rules = {nullptr, nullptr, [](StoreWriteRequest *, UINT32 kind) {
                                   kinds.push_back(kind);
                                   return kind == STORE_WRITE_DELETE ? EFI_WRITE_PROTECTED
                                                                     : EFI_SUCCESS;
                                 }};
  kinds.clear();
  EXPECT_EQ(Write(u"Var", {1}, &rules), EFI_SUCCESS);
  EXPECT_EQ(Write(u"Var", {2}, &rules), EFI_SUCCESS);
  EXPECT_EQ(Write(u"Var", {}, &rules), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Value(u"Var"), Bytes{2});
  // Nothing to delete: the engine answers before any rule is asked.
  EXPECT_EQ(Write(u"Absent", {}, &rules), EFI_NOT_FOUND);
  EXPECT_EQ(kinds,
            (std::vector<UINT32>{STORE_WRITE_CREATE, STORE_WRITE_UPDATE, STORE_WRITE_DELETE}));

  // Without a store of the caller's or an Admit rule's choice, nothing is
  // written.
  StoreWriteRequest request{};
  const Bytes data = {1};
  request.Name = u"Other";
  request.Guid = &kVendorA;
  request.Attributes = kNvBs;
  request.DataSize = 1;
  request.Data = data.data();
  EXPECT_EQ(StoreWriteVariable(&request, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Value(u"Other"), std::nullopt);
}

// A store full of live variables: the first compaction finds no room, and
// only the configuration decides whether a second one, keeping only what
// its filter keeps, makes room; never for a request that is not the
// firmware's.
TEST_F(StoreWriteTest, SecondAttemptFollowsTheConfiguration) {
  struct Seen {
    std::u16string name;
    UINTN size = 0;
    UINTN existing = 0;
  };
  static Seen seen;
  static bool deserves = false;
  static const StoreEngineConfig config = {
      [](const CHAR16 *name, const EFI_GUID *, UINTN size, UINTN existing) -> BOOLEAN {
        seen = {name, size, existing};
        return deserves;
      },
      [](const VOID *, const CHAR16 *name, const EFI_GUID *) -> BOOLEAN {
        return std::u16string(name) == u"Keep";
      },
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  struct Case {
    const char *what;
    const StoreEngineConfig *config;
    bool deserves;
    bool firmware;
    EFI_STATUS result;
  } const cases[] = {
      {"no configuration", nullptr, false, true, EFI_OUT_OF_RESOURCES},
      {"a request that does not deserve it", &config, false, true, EFI_OUT_OF_RESOURCES},
      {"a request that deserves it", &config, true, true, EFI_SUCCESS},
      {"one that would, but not the firmware's", &config, true, false, EFI_OUT_OF_RESOURCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    image = fixture::StoreImage(kStoreSize);
    Main() = image.View(STORE_FLAG_NON_VOLATILE, &MemoryStoreAccess);
    StoreEngineConfigure(c.config);
    deserves = c.deserves;
    seen = {};
    ASSERT_EQ(Write(u"Keep", {1, 2, 3}, nullptr), EFI_SUCCESS);
    ASSERT_EQ(Write(u"Grow", Bytes(50, 4), nullptr), EFI_SUCCESS);
    for (char16_t n = u'0'; n < u'5'; n++) {
      ASSERT_EQ(Write(std::u16string(u"Filler") + n, Bytes(300, 5), nullptr), EFI_SUCCESS);
    }
    EXPECT_EQ(WriteAs(c.firmware, u"Grow", Bytes(600, 6), nullptr), c.result);
    const bool dropped = c.result == EFI_SUCCESS;
    EXPECT_EQ(Value(u"Keep"), (Bytes{1, 2, 3}));
    EXPECT_EQ(Value(u"Grow"), dropped ? Bytes(600, 6) : Bytes(50, 4));
    EXPECT_EQ(Value(u"Filler0"), dropped ? std::nullopt : std::optional<Bytes>(Bytes(300, 5)));
    if (c.config != nullptr && c.firmware) {
      EXPECT_EQ(seen.name, u"Grow");
      EXPECT_EQ(seen.size, 600u);
      EXPECT_EQ(seen.existing, 50u);
    }
  }
  StoreEngineConfigure(nullptr);
}

// The second attempt keeps, beside what the pressure filter keeps, what the
// configuration keeps in every case and every authenticated variable,
// whatever its name.
TEST_F(StoreWriteTest, SecondAttemptKeepsTheKeptAndTheAuthenticated) {
  static const CopyFilter named = [](const VOID *context, const CHAR16 *name,
                                     const EFI_GUID *) -> BOOLEAN {
    return std::u16string(name) == static_cast<const char16_t *>(context);
  };
  static const StoreEngineConfig config = {
      [](const CHAR16 *, const EFI_GUID *, UINTN, UINTN) -> BOOLEAN { return TRUE; },
      named,
      u"Keep",
      nullptr,
      nullptr,
      named,
      u"Held"};
  StoreEngineConfigure(&config);
  const UINT32 time_based = kNvBs | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  ASSERT_EQ(Write(u"Keep", {1}, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Write(u"Held", {2}, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Write(u"Signed", {3}, nullptr, nullptr, time_based), EFI_SUCCESS);
  ASSERT_EQ(Write(u"Plain", {4}, nullptr), EFI_SUCCESS);
  for (char16_t n = u'0'; n < u'6'; n++) {
    ASSERT_EQ(Write(std::u16string(u"Filler") + n, Bytes(250, 5), nullptr), EFI_SUCCESS);
  }
  EXPECT_EQ(Write(u"Grow", Bytes(600, 6), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Value(u"Grow"), Bytes(600, 6));
  EXPECT_EQ(Value(u"Keep"), Bytes{1});
  EXPECT_EQ(Value(u"Held"), Bytes{2});
  EXPECT_EQ(Value(u"Signed"), Bytes{3});
  EXPECT_EQ(Value(u"Plain"), std::nullopt);
  EXPECT_EQ(Value(u"Filler0"), std::nullopt);
  StoreEngineConfigure(nullptr);
}

// A compaction on request leaves exactly what the measurement foretold,
// and needs a store that can be written.
TEST_F(StoreWriteTest, CompactionOnRequestLeavesWhatItsMeasureSays) {
  ASSERT_EQ(Write(u"Var", {1}, nullptr), EFI_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(Churn(200));
  CompactionMeasure measure{};
  ASSERT_EQ(MeasureCompaction(&Main(), &measure), EFI_SUCCESS);
  ASSERT_LT(measure.RecordBytes, uint64_t(Main().WriteCursor - Main().FirstRecord));
  const std::optional<Bytes> churn = Value(u"Churn");

  ASSERT_EQ(StoreCompact(&Main()), EFI_SUCCESS);
  EXPECT_EQ(uint64_t(Main().WriteCursor - Main().FirstRecord), measure.RecordBytes);
  EXPECT_EQ(StoreFreeSpace(&Main()), measure.FreeBytes);
  EXPECT_EQ(Main().GuidCount, measure.GuidCount);
  EXPECT_EQ(Value(u"Var"), Bytes{1});
  EXPECT_EQ(Value(u"Churn"), churn);

  StoreDescriptor read_only = image.View(STORE_FLAGS_DEFAULTS);
  EXPECT_EQ(StoreCompact(&read_only), EFI_UNSUPPORTED);
}

}  // namespace
