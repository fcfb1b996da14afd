#include <gtest/gtest.h>

#include <map>

#include "pipeline_fixture.h"
#include "policy/var_check.h"
#include "services/query_info.h"
#include "services/shared_flags.h"
#include "store/store.h"
#include "store/writer.h"
#include "uefi/guids.h"

namespace pipeline_test {
namespace {

TEST_F(PipelineTest, CreatesUpdatesAppendsAndDeletes) {
  Bytes value;
  UINT32 attributes = 0;
  ASSERT_EQ(Set(u"Answer", kNvBsRt, {4, 2}), EFI_SUCCESS);
  ASSERT_EQ(Get(u"Answer", &value, &attributes), EFI_SUCCESS);
  EXPECT_EQ(value, (Bytes{4, 2}));
  EXPECT_EQ(attributes, kNvBsRt);

  ASSERT_EQ(Set(u"Answer", kNvBsRt, {4, 3}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Answer", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, {9}), EFI_SUCCESS);
  ASSERT_EQ(Get(u"Answer", &value), EFI_SUCCESS);
  EXPECT_EQ(value, (Bytes{4, 3, 9}));

  // Attributes 0 with data delete the variable.
  ASSERT_EQ(Set(u"Answer", 0, {1}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Answer", &value), EFI_NOT_FOUND);
  EXPECT_EQ(Set(u"Answer", kNvBsRt, {}), EFI_NOT_FOUND);
}

// An append of nothing to a variable whose value is empty changes nothing
// and writes nothing; the variables written after it stay readable across
// a power cycle.
TEST_F(PipelineTest, AppendingNothingToAnEmptyValueWritesNothing) {
  const UINT32 append = kNvBsRt | EFI_VARIABLE_APPEND_WRITE;
  ASSERT_EQ(Set(u"Empty", append, {}), EFI_SUCCESS);
  const UINT8 *cursor = gStoreSet.MainStore->WriteCursor;
  ASSERT_EQ(Set(u"Empty", append, {}), EFI_SUCCESS);
  EXPECT_EQ(gStoreSet.MainStore->WriteCursor, cursor);
  ASSERT_EQ(Set(u"After", kNvBsRt, {7}), EFI_SUCCESS);
  PowerCycle();
  Bytes value;
  ASSERT_EQ(Get(u"After", &value), EFI_SUCCESS);
  EXPECT_EQ(value, Bytes{7});
  ASSERT_EQ(Get(u"Empty", &value), EFI_SUCCESS);
  EXPECT_EQ(value, Bytes{});
  EXPECT_TRUE(IsStoreConsistent(gStoreSet.MainStore));
}

TEST_F(PipelineTest, WriteVariableStatusTable) {
  ASSERT_EQ(Set(u"Volatile", kBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Durable", kNvBsRt, {1}), EFI_SUCCESS);
  Bytes big(0x10000, 0xA5);
  Bytes largest(0xFFFF, 0xA5);
  struct Case {
    const char16_t *name;
    UINT32 attributes;
    const Bytes *data;
    EFI_STATUS expected;
  } cases[] = {
      {u"Huge", kBsRt, &big, EFI_OUT_OF_RESOURCES},            // before any lookup
      {u"Volatile", kNvBsRt, nullptr, EFI_INVALID_PARAMETER},  // another store
      {u"Durable", kBsRt, nullptr, EFI_INVALID_PARAMETER},
      {u"Missing", kNvBsRt, &big, EFI_OUT_OF_RESOURCES},
      {u"Missing", 0, nullptr, EFI_NOT_FOUND},
      {u"Signed", kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, nullptr,
       EFI_UNSUPPORTED},
  };
  Bytes one = {7};
  for (const Case &c : cases) {
    const Bytes &data = c.data != nullptr ? *c.data : one;
    EXPECT_EQ(Set(c.name, c.attributes, c.attributes == 0 ? Bytes{} : data), c.expected)
        << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
  }
  // 0xFFFF bytes pass the size rule and fail only for want of room.
  EXPECT_EQ(WriteVariable(u"Largest", &kVendor, kBsRt, largest.size(), largest.data()),
            EFI_OUT_OF_RESOURCES);
}

UINTN gCheckCalls = 0;
EFI_STATUS EFIAPI CountCheck(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *) {
  gCheckCalls++;
  return EFI_SUCCESS;
}

// Each request is validated once, however far down it goes: the variable
// check (and every other driver's check handler) sees a plain write, a
// deletion, a refused write, a key variable that its hook writes itself and
// a direct write that bypasses the hooks once each.
TEST_F(PipelineTest, EachRequestIsValidatedOnce) {
  ASSERT_EQ(SmmRegisterSetVariableCheckHandler(CountCheck), EFI_SUCCESS);
  ASSERT_EQ(LockVariableCheck(), EFI_SUCCESS);
  const UINT32 kSigned = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  const Bytes junk(64, 0x5A);
  struct Case {
    const char *what;
    const char16_t *name;
    const EFI_GUID *guid;
    UINT32 attributes;
    Bytes data;
    bool direct;  // WriteVariable, past the hooks
  } cases[] = {
      {"a plain write", u"Plain", &kVendor, kNvBsRt, {1}, false},
      {"an update", u"Plain", &kVendor, kNvBsRt, {2}, false},
      {"a deletion", u"Plain", &kVendor, 0, {}, false},
      {"a write the store refuses", u"Missing", &kVendor, 0, {}, false},
      {"a key variable, written by its hook", u"db", &gEfiImageSecurityDatabaseGuid, kSigned, junk,
       false},
      {"a direct write", u"Direct", &kVendor, kNvBsRt, {3}, true},
  };
  for (const Case &c : cases) {
    gCheckCalls = 0;
    const VOID *data = c.data.empty() ? nullptr : c.data.data();
    if (c.direct) {
      WriteVariable(c.name, c.guid, c.attributes, c.data.size(), data);
    } else {
      SetVariable((CHAR16 *)c.name, (EFI_GUID *)c.guid, c.attributes, c.data.size(), (VOID *)data);
    }
    EXPECT_EQ(gCheckCalls, 1u) << c.what;
  }
}

EFI_STATUS EFIAPI ProtectGuarded(const CHAR16 *name, const EFI_GUID *, UINT32, UINTN,
                                 const VOID *) {
  return std::u16string(name) == u"Guarded" ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
}

// A write-protecting check binds the service's callers from ready-to-lock
// on, never another SMM driver: the caller travels with the request.
TEST_F(PipelineTest, TheCallerDecidesTheCheckTrust) {
  ASSERT_EQ(SmmRegisterSetVariableCheckHandler(ProtectGuarded), EFI_SUCCESS);
  ASSERT_EQ(LockVariableCheck(), EFI_SUCCESS);
  UINT8 one = 1;
  auto service = [&] { return Set(u"Guarded", kNvBsRt, {one}); };
  auto smm_driver = [&] {
    return SmmProtocolSetVariable((CHAR16 *)u"Guarded", (EFI_GUID *)&kVendor, kNvBsRt, 1, &one);
  };
  EXPECT_EQ(service(), EFI_SUCCESS) << "before ready-to-lock every caller is trusted";
  ReadyToLockReached = TRUE;
  EXPECT_EQ(service(), EFI_WRITE_PROTECTED);
  EXPECT_EQ(smm_driver(), EFI_SUCCESS);
  EXPECT_EQ(service(), EFI_WRITE_PROTECTED) << "the SMM driver's trust ended with its call";
  ReadyToLockReached = FALSE;
}

TEST_F(PipelineTest, RuntimeModeHidesAndProtectsBootServiceVariables) {
  ASSERT_EQ(Set(u"BootOnly", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {1}),
            EFI_SUCCESS);
  ASSERT_EQ(Set(u"Volatile", kBsRt, {1}), EFI_SUCCESS);
  RuntimeEntered = TRUE;
  Bytes value;
  EXPECT_EQ(Get(u"BootOnly", &value), EFI_NOT_FOUND);
  EXPECT_EQ(Set(u"BootOnly", kNvBsRt, {2}), EFI_INVALID_PARAMETER);
  // A volatile variable cannot be deleted at runtime.
  EXPECT_EQ(Set(u"Volatile", 0, {}), EFI_INVALID_PARAMETER);
}

TEST_F(PipelineTest, SharedImageCopiesFollowEachWrite) {
  std::vector<UINT8> main_copy(gStoreSet.MainStore->StoreSize, 0);
  std::vector<UINT8> volatile_copy(gStoreSet.VolatileStore->StoreSize, 0);
  UINT8 status[2] = {0, 0};
  gSharedImages = {status,
                   main_copy.data(),
                   main_copy.size(),
                   gStoreSet.MainStore->HeaderLength,
                   volatile_copy.data(),
                   volatile_copy.size()};

  ASSERT_EQ(Set(u"Durable", kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(status[1], SHARED_REFRESHED_MAIN);
  EXPECT_EQ(0, memcmp(main_copy.data(), gStoreSet.MainStore->StoreBase, main_copy.size()));

  status[1] = 0;
  ASSERT_EQ(Set(u"Volatile", kBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(status[1], SHARED_REFRESHED_VOLATILE);
  EXPECT_EQ(0,
            memcmp(volatile_copy.data(), gStoreSet.VolatileStore->StoreBase, volatile_copy.size()));

  status[1] = 0;
  ASSERT_EQ(Set(u"Durable", 0, {}), EFI_SUCCESS);
  EXPECT_EQ(status[1], SHARED_REFRESHED_MAIN | SHARED_REFRESHED_VOLATILE);

  // A failed write refreshes nothing.
  status[1] = 0;
  EXPECT_EQ(Set(u"Durable", 0, {}), EFI_NOT_FOUND);
  EXPECT_EQ(status[1], 0);
}

// A byte of the main copy changed outside SMM (in the header, in a record,
// in the GuidTable) is right again after the next non-volatile write, even
// one that changes other bytes only.
TEST_F(PipelineTest, ChangedBytesOfTheMainCopyHealAtTheNextWrite) {
  std::vector<UINT8> main_copy(gStoreSet.MainStore->StoreSize, 0);
  std::vector<UINT8> volatile_copy(gStoreSet.VolatileStore->StoreSize, 0);
  UINT8 status[2] = {0, 0};
  gSharedImages = {status,
                   main_copy.data(),
                   main_copy.size(),
                   gStoreSet.MainStore->HeaderLength,
                   volatile_copy.data(),
                   volatile_copy.size()};
  ASSERT_EQ(Set(u"Durable", kNvBsRt, {1}), EFI_SUCCESS);
  const size_t record = gStoreSet.MainStore->HeaderLength + 4;
  for (size_t offset : {size_t{0}, record, main_copy.size() - 8}) {
    SCOPED_TRACE(offset);
    main_copy[offset] ^= 0x5A;
    ASSERT_EQ(Set(u"Other", kNvBsRt, {static_cast<UINT8>(offset)}), EFI_SUCCESS);
    EXPECT_EQ(0, memcmp(main_copy.data(), gStoreSet.MainStore->StoreBase, main_copy.size()));
  }
}

TEST_F(PipelineTest, SizeMismatchStopsTheCopiesForGood) {
  std::vector<UINT8> main_copy(gStoreSet.MainStore->StoreSize / 2, 0);
  std::vector<UINT8> volatile_copy(gStoreSet.VolatileStore->StoreSize, 0);
  UINT8 status[2] = {0, 0};
  gSharedImages = {status,
                   main_copy.data(),
                   main_copy.size(),
                   gStoreSet.MainStore->HeaderLength,
                   volatile_copy.data(),
                   volatile_copy.size()};
  ASSERT_EQ(Set(u"Durable", kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(status[0], 1);
  EXPECT_EQ(status[1], 0);
  EXPECT_TRUE(SyncStopped);
  status[0] = 0;
  ASSERT_EQ(Set(u"Volatile", kBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(status[1], 0);
}

TEST_F(PipelineTest, QueryVariableInfoAttributeCombinations) {
  UINT64 maximum = 0, remaining = 0, largest = 0;
  struct Case {
    UINT32 attributes;
    EFI_STATUS expected;
    const StoreDescriptor *store;
  } cases[] = {
      {0x1, EFI_INVALID_PARAMETER, nullptr},    {0x0, EFI_INVALID_PARAMETER, nullptr},
      {0x80, EFI_INVALID_PARAMETER, nullptr},   {0x4, EFI_INVALID_PARAMETER, nullptr},
      {0x3, EFI_SUCCESS, gStoreSet.MainStore},  {0x2, EFI_SUCCESS, gStoreSet.VolatileStore},
      {0x43, EFI_SUCCESS, gStoreSet.MainStore}, {0x0B, EFI_SUCCESS, gStoreSet.MainStore},
  };
  for (const Case &c : cases) {
    maximum = 0;
    EXPECT_EQ(QueryVariableInfo(c.attributes, &maximum, &remaining, &largest), c.expected)
        << c.attributes;
    if (c.store != nullptr) {
      EXPECT_EQ(maximum, c.store->StoreSize) << c.attributes;
    }
  }
  EXPECT_EQ(QueryVariableInfo(0x3, nullptr, &remaining, &largest), EFI_INVALID_PARAMETER);

  // An empty volatile store: all of it but one GUID entry remains, and the
  // largest variable leaves the writer's 26 bytes.
  ASSERT_EQ(QueryVariableInfo(0x2, &maximum, &remaining, &largest), EFI_SUCCESS);
  EXPECT_EQ(remaining, VOLATILE_STORE_SIZE - 16u);
  EXPECT_EQ(largest, remaining - 26u);
}

class LargeStoreTest : public PipelineTest {
 protected:
  LargeStoreTest() : PipelineTest(0x20000) {}
};

TEST_F(LargeStoreTest, QueryVariableInfoCapsTheLargestVariable) {
  UINT64 maximum = 0, remaining = 0, largest = 0;
  ASSERT_EQ(QueryVariableInfo(0x3, &maximum, &remaining, &largest), EFI_SUCCESS);
  EXPECT_EQ(maximum, 0x20000u);
  EXPECT_GT(remaining, 0xFFFFu);
  EXPECT_EQ(largest, 0xFFFFu - 26u);
}

// A copy whose read part is larger than one refresh compares heals a
// window at a time: each write costs the same, and a changed byte is right
// again within as many writes as the part holds windows.
TEST_F(LargeStoreTest, ChangedBytesOfALargeCopyHealWithinAFewWrites) {
  std::vector<UINT8> main_copy(gStoreSet.MainStore->StoreSize, 0);
  std::vector<UINT8> volatile_copy(gStoreSet.VolatileStore->StoreSize, 0);
  UINT8 status[2] = {0, 0};
  gSharedImages = {status,
                   main_copy.data(),
                   main_copy.size(),
                   gStoreSet.MainStore->HeaderLength,
                   volatile_copy.data(),
                   volatile_copy.size()};
  ASSERT_EQ(Set(u"Big1", kNvBsRt, std::vector<UINT8>(0xF000, 1)), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Big2", kNvBsRt, std::vector<UINT8>(0xF000, 2)), EFI_SUCCESS);
  const size_t used = gStoreSet.MainStore->WriteCursor - gStoreSet.MainStore->StoreBase;
  ASSERT_GT(used, 0x10000u);
  for (size_t offset : {size_t{0x100}, used - 0x100, main_copy.size() - 8}) {
    SCOPED_TRACE(offset);
    main_copy[offset] ^= 0x5A;
    int writes = 0;
    // The part is some 0x1E000 bytes: 31 windows of 4 KiB.
    while (main_copy[offset] != gStoreSet.MainStore->StoreBase[offset] && writes < 32) {
      ASSERT_EQ(Set(u"Other", kNvBsRt, {static_cast<UINT8>(writes)}), EFI_SUCCESS);
      writes++;
    }
    EXPECT_EQ(0, memcmp(main_copy.data(), gStoreSet.MainStore->StoreBase, main_copy.size()));
  }
}

TEST_F(PipelineTest, QueryVariableInfoMeasuresTheCompactedStore) {
  UINT64 maximum = 0, before = 0, after = 0, largest = 0;
  ASSERT_EQ(QueryVariableInfo(0x3, &maximum, &before, &largest), EFI_SUCCESS);
  Bytes value(200, 1);
  for (int i = 0; i < 30; i++) {
    value[0] = (UINT8)i;
    ASSERT_EQ(Set(u"Churn", kNvBsRt, value), EFI_SUCCESS);
  }
  ASSERT_EQ(QueryVariableInfo(0x3, &maximum, &after, &largest), EFI_SUCCESS);
  // One live variable of 200 bytes and its GUID, however many updates.
  EXPECT_EQ(before - after, 10u + 1u + 6u + 200u + 16u);
  EXPECT_GT(after, StoreFreeSpace(gStoreSet.MainStore));
}

TEST_F(PipelineTest, CompactionUnderPressure) {
  Bytes value;
  ASSERT_EQ(Set(u"ConOut", kNvBsRt, Bytes(100, 3), gEfiGlobalVariableGuid), EFI_SUCCESS);
  // Fill the store to the brim with variables too large for the second,
  // essential-only attempt (1 KiB or more, growing by 512 bytes or more).
  Bytes filler(1200, 0x11);
  int count = 0;
  for (;; count++) {
    filler[0] = (UINT8)count;
    std::u16string name = u"Filler" + std::u16string(1, (char16_t)(u'A' + count));
    EFI_STATUS status = Set(name, kNvBsRt, filler);
    if (status != EFI_SUCCESS) {
      ASSERT_EQ(status, EFI_OUT_OF_RESOURCES);
      break;
    }
  }
  ASSERT_GT(count, 3);

  // A large growing variable that is not essential is refused after the
  // first attempt, and keeps its value.
  EXPECT_EQ(Set(u"FillerA", kNvBsRt, Bytes(2000, 0x22)), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(Get(u"FillerA", &value), EFI_SUCCESS);
  EXPECT_EQ(value.size(), 1200u);

  // An essential variable still grows: the second attempt keeps only the
  // essential variables.
  EXPECT_EQ(Set(u"ConOut", kNvBsRt, Bytes(2000, 4), gEfiGlobalVariableGuid), EFI_SUCCESS);
  ASSERT_EQ(Get(u"ConOut", &value, nullptr, gEfiGlobalVariableGuid), EFI_SUCCESS);
  EXPECT_EQ(value, Bytes(2000, 4));
  EXPECT_EQ(Get(u"FillerA", &value), EFI_NOT_FOUND);

  // What was written survives a power cycle.
  PowerCycle();
  ASSERT_EQ(Get(u"ConOut", &value, nullptr, gEfiGlobalVariableGuid), EFI_SUCCESS);
  EXPECT_EQ(value, Bytes(2000, 4));
}

TEST_F(PipelineTest, FailedCompactionKeepsEveryValue) {
  // Enough churn that the next write needs a compaction.
  Bytes value(600, 0x5A);
  ASSERT_EQ(Set(u"Keep", kNvBsRt, {1, 2, 3}), EFI_SUCCESS);
  for (int i = 0; StoreFreeSpace(gStoreSet.MainStore) > 700; i++) {
    value[0] = (UINT8)i;
    ASSERT_EQ(Set(u"Churn", kNvBsRt, value), EFI_SUCCESS);
  }
  std::map<std::u16string, Bytes> expected = {{u"Keep", {1, 2, 3}}, {u"Churn", value}};
  auto expect_values = [&] {
    for (const char16_t *name : {u"Keep", u"Churn", u"Fresh"}) {
      Bytes now;
      EFI_STATUS status = Get(name, &now);
      auto it = expected.find(name);
      if (it == expected.end()) {
        EXPECT_EQ(status, EFI_NOT_FOUND);
      } else {
        ASSERT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(now, it->second);
      }
    }
  };

  // From the Nth program on, every program fails: while the spare is
  // prepared, while it is filled, while the area states are set, or after
  // the compaction (then the write itself succeeds). Whatever fails leaves
  // the values as they were.
  for (uint64_t nth = 1; nth <= 12; nth++) {
    SCOPED_TRACE("failing from program " + std::to_string(nth));
    board.flash->InjectFault(platform::FlashOp::kProgram, nth, platform::FaultMode::kPersistent);
    for (const char16_t *name : {u"Churn", u"Fresh"}) {
      Bytes grown(900, (UINT8)(0x70 + nth));
      if (Set(name, kNvBsRt, grown) == EFI_SUCCESS) expected[name] = grown;
    }
    board.flash->InjectFault(platform::FlashOp::kProgram, 0, platform::FaultMode::kTransient);
    ASSERT_NO_FATAL_FAILURE(expect_values());
  }
  EXPECT_EQ(expected.count(u"Fresh"), 1u);  // the faults came late enough at the end
  PowerCycle();
  ASSERT_NO_FATAL_FAILURE(expect_values());
}

}  // namespace
}  // namespace pipeline_test
