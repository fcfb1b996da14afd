// The variable check: properties, "####" groups, the handler walk, the
// open and locked phases and the setup-variable lock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture/powered.h"
#include "policy/var_check.h"
#include "uefi/guids.h"

namespace {

const EFI_GUID kVendor = {
    0x1D3C2B1A, 0x5E4F, 0x7A6B, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
const EFI_GUID kSecureBootEnableGuid = {
    0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};
const EFI_GUID kSetupGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

const UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Longer than the largest size any case passes, which is 17 bytes.
const UINT8 kData[64] = {};

// Fills in the accepted revision, so a test that needs another one has to change the field
// afterwards.
VAR_CHECK_VARIABLE_PROPERTY Property(UINT16 flags, UINT32 attributes, UINT64 min, UINT64 max) {
  return {VAR_CHECK_VARIABLE_PROPERTY_REVISION, flags, attributes, min, max};
}

// What the recording handlers saw, in call order.
std::vector<std::string> g_calls;
// Handlers receive no context argument, so both the answer they give and the log they write to
// have to be globals. SetUp resets both for each test.
EFI_STATUS g_second_answer = EFI_SUCCESS;

// The handlers ignore the request and only log that they ran. Order, repetition and early stops
// can then be read from g_calls.
EFI_STATUS EFIAPI FirstHandler(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *) {
  g_calls.push_back("first");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SecondHandler(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *) {
  g_calls.push_back("second");
  return g_second_answer;
}
EFI_STATUS EFIAPI ThirdHandler(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *) {
  g_calls.push_back("third");
  return EFI_SUCCESS;
}

class VarCheck : public fixture::PoweredTest {
 protected:
  void SetUp() override {
    // The base class has to power the machine first, because the baseline below is read from its
    // SMRAM.
    fixture::PoweredTest::SetUp();
    g_calls.clear();
    g_second_answer = EFI_SUCCESS;
    // Blocks already allocated at power-up. Later tests compare with this count to show that a
    // refused or failed call kept no memory.
    baseline_blocks = machine.Smram().LivePoolBlocks();
  }

  // Runs only the check and stores no variable. The data pointer is the same for each call, so
  // attributes and size alone decide whether a request counts as a deletion.
  EFI_STATUS Write(const CHAR16 *name, UINT32 attributes, UINTN size,
                   CheckSource source = CheckSourceUntrusted, const EFI_GUID &guid = kVendor) {
    return CheckSetVariable(name, &guid, attributes, size, kData, source);
  }

  size_t baseline_blocks = 0;  // the support library's own
};

TEST_F(VarCheck, OpenPhaseEnforcesNothingLockedPhaseRefusesChanges) {
  const VAR_CHECK_VARIABLE_PROPERTY fixed =
      Property(VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY, 0, 0, 64);
  ASSERT_EQ(SmmVariablePropertySet(u"Fixed", &kVendor, &fixed), EFI_SUCCESS);
  ASSERT_EQ(SmmRegisterSetVariableCheckHandler(FirstHandler), EFI_SUCCESS);
  EXPECT_EQ(SmmRegisterSetVariableCheckHandler(nullptr), EFI_INVALID_PARAMETER);

  // Open: the read-only property is not enforced and no handler runs.
  EXPECT_EQ(Write(u"Fixed", kNvBsRt, 4), EFI_SUCCESS);
  EXPECT_TRUE(g_calls.empty());

  EXPECT_EQ(LockVariableCheck(), EFI_SUCCESS);
  EXPECT_EQ(LockVariableCheck(), EFI_SUCCESS);
  EXPECT_TRUE(VarCheckLocked);

  const VAR_CHECK_VARIABLE_PROPERTY any = Property(0, 0, 0, 64);
  EXPECT_EQ(SmmRegisterSetVariableCheckHandler(SecondHandler), EFI_ACCESS_DENIED);
  EXPECT_EQ(SmmRegisterSetVariableCheckHandler(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SmmVariablePropertySet(u"Fixed", &kVendor, &any), EFI_ACCESS_DENIED);
  EXPECT_EQ(SmmVariablePropertySet(u"New", &kVendor, &any), EFI_ACCESS_DENIED);
  VAR_CHECK_VARIABLE_PROPERTY got{};
  ASSERT_EQ(SmmVariablePropertyGet(u"Fixed", &kVendor, &got), EFI_SUCCESS);
  EXPECT_EQ(got.Property, VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY);
  EXPECT_EQ(SmmVariablePropertyGet(u"New", &kVendor, &got), EFI_NOT_FOUND);

  // Locked: read-only for untrusted requests only; the refused registration
  // added nothing to the walk.
  EXPECT_EQ(Write(u"Fixed", kNvBsRt, 4), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Write(u"Fixed", 0, 0), EFI_WRITE_PROTECTED);  // deletions too
  EXPECT_TRUE(g_calls.empty());                           // refused before the walk
  EXPECT_EQ(Write(u"Fixed", kNvBsRt, 4, CheckSourceTrusted), EFI_SUCCESS);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"first"}));
}

TEST_F(VarCheck, ArgumentsOfPropertySetAndGet) {
  const VAR_CHECK_VARIABLE_PROPERTY good = Property(0, 0, 0, 8);
  // Differs from the good record only in its revision, so nothing else can be the reason for the
  // refusal.
  VAR_CHECK_VARIABLE_PROPERTY revision2 = good;
  revision2.Revision = 2;
  VAR_CHECK_VARIABLE_PROPERTY out{};
  EXPECT_EQ(SmmVariablePropertySet(nullptr, &kVendor, &good), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SmmVariablePropertySet(u"", &kVendor, &good), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SmmVariablePropertySet(u"A", nullptr, &good), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SmmVariablePropertySet(u"A", &kVendor, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SmmVariablePropertySet(u"A", &kVendor, &revision2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SmmVariablePropertyGet(nullptr, &kVendor, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SmmVariablePropertyGet(u"", &kVendor, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SmmVariablePropertyGet(u"A", nullptr, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SmmVariablePropertyGet(u"A", &kVendor, nullptr), EFI_INVALID_PARAMETER);
  // With valid arguments the answer changes to EFI_NOT_FOUND, which also shows that none of the
  // refused sets above created an entry.
  EXPECT_EQ(SmmVariablePropertyGet(u"A", &kVendor, &out), EFI_NOT_FOUND);
  EXPECT_EQ(machine.Smram().LivePoolBlocks(), baseline_blocks);  // the refusals stored nothing

  // A second set replaces the record in place; names are case-sensitive and
  // the GUID counts.
  ASSERT_EQ(SmmVariablePropertySet(u"A", &kVendor, &good), EFI_SUCCESS);
  // Counted after the first set, so that an unchanged count after the second means the entry was
  // reused and no second one allocated.
  const size_t blocks = machine.Smram().LivePoolBlocks();
  const VAR_CHECK_VARIABLE_PROPERTY wider = Property(0, 3, 2, 16);
  ASSERT_EQ(SmmVariablePropertySet(u"A", &kVendor, &wider), EFI_SUCCESS);
  EXPECT_EQ(machine.Smram().LivePoolBlocks(), blocks);
  ASSERT_EQ(SmmVariablePropertyGet(u"A", &kVendor, &out), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&out, &wider, sizeof(out)), 0);
  EXPECT_EQ(SmmVariablePropertyGet(u"a", &kVendor, &out), EFI_NOT_FOUND);
  EXPECT_EQ(SmmVariablePropertyGet(u"A", &gEfiGlobalVariableGuid, &out), EFI_NOT_FOUND);
}

// More entries than one growth step of the list; every one stays findable.
TEST_F(VarCheck, ManyEntriesAndHandlersGrowTheLists) {
  std::vector<std::u16string> names;
  // Gives the names "VarA" to "VarT", since 'A' + 19 is 'T'.
  for (int i = 0; i < 20; ++i) names.push_back(u"Var" + std::u16string(1, u'A' + i));
  for (size_t i = 0; i < names.size(); ++i) {
    // The index is stored as the minimum size and serves as a tag: a lookup that returned a
    // neighbour's entry after the list had moved would give the wrong number.
    const VAR_CHECK_VARIABLE_PROPERTY p = Property(0, 0, i, 100);
    ASSERT_EQ(SmmVariablePropertySet(names[i].c_str(), &kVendor, &p), EFI_SUCCESS);
  }
  // The same handler ten times, since handlers are not checked for duplicates. Each registration
  // adds a call, which gives the ten counted below.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(AppendCheckHandler(FirstHandler), EFI_SUCCESS);
  for (size_t i = 0; i < names.size(); ++i) {
    VAR_CHECK_VARIABLE_PROPERTY out{};
    ASSERT_EQ(SmmVariablePropertyGet(names[i].c_str(), &kVendor, &out), EFI_SUCCESS);
    EXPECT_EQ(out.MinSize, i);
  }
  LockVariableCheck();
  // "Other" has no property, so nothing refuses the write before it reaches the handlers.
  EXPECT_EQ(Write(u"Other", kNvBsRt, 1), EFI_SUCCESS);
  EXPECT_EQ(g_calls.size(), 10u);
}

TEST_F(VarCheck, AFailedAllocationLeavesNothingBehind) {
  const VAR_CHECK_VARIABLE_PROPERTY p = Property(VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY, 0, 0, 8);
  // With 0 the allocation of the entry fails. With 1 the entry is allocated and the array fails,
  // so the entry has to be freed again or the block count would stay one above the baseline.
  for (uint64_t succeeding : {0u, 1u}) {  // the entry itself, then the list's first array
    SCOPED_TRACE(succeeding);
    machine.Smram().FailAllocationAfter(succeeding);
    EXPECT_EQ(SmmVariablePropertySet(u"A", &kVendor, &p), EFI_OUT_OF_RESOURCES);
    // Faults are cleared before anything else runs, so that the checks and the next pass start
    // with working allocations.
    machine.Smram().ClearFaults();
    EXPECT_EQ(machine.Smram().LivePoolBlocks(), baseline_blocks);
    VAR_CHECK_VARIABLE_PROPERTY out{};
    EXPECT_EQ(SmmVariablePropertyGet(u"A", &kVendor, &out), EFI_NOT_FOUND);
  }
  // The first handler needs the list's first array, so failing the very next allocation is enough
  // here.
  machine.Smram().FailAllocationAfter(0);
  EXPECT_EQ(AppendCheckHandler(FirstHandler), EFI_OUT_OF_RESOURCES);
  machine.Smram().ClearFaults();
  LockVariableCheck();
  // A read-only property left over from the failed sets would refuse this write, and a handler
  // left over would show up in the log.
  EXPECT_EQ(Write(u"A", kNvBsRt, 1), EFI_SUCCESS);
  EXPECT_TRUE(g_calls.empty());
}

// One write against the group row; the text names the case when it fails.
struct CheckCase {
  const char *what;
  const CHAR16 *name;
  UINT32 attributes;
  UINTN size;
  EFI_STATUS expected;
};

// The "Boot####" row (attributes 7, 2..16 bytes) against writes after the
// lock.
TEST_F(VarCheck, GroupRowAttributesAndSizes) {
  // The row's attributes are 7. A write with the append bit still matches, because that bit is
  // dropped before the comparison, while 3 lacks runtime access and does not.
  const VAR_CHECK_VARIABLE_PROPERTY row = Property(0, kNvBsRt, 2, 16);
  ASSERT_EQ(SmmVariablePropertySet(u"Boot####", &gEfiGlobalVariableGuid, &row), EFI_SUCCESS);
  LockVariableCheck();
  // An empty append is not a deletion: its size is not tested but its attributes are, so 7 passes
  // and 3 fails. The names that are not covered use attributes 3 and size 1, both of which the row
  // would refuse, so EFI_SUCCESS proves that the row was not applied.
  const CheckCase cases[] = {
      {"exact attributes", u"Boot00A1", kNvBsRt, 4, EFI_SUCCESS},
      {"append bit ignored", u"Boot00A1", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 4, EFI_SUCCESS},
      {"missing runtime bit", u"Boot00A1", 3, 4, EFI_INVALID_PARAMETER},
      {"extra bit", u"Boot00A1", kNvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, 4,
       EFI_INVALID_PARAMETER},
      {"size at minimum", u"Boot0000", kNvBsRt, 2, EFI_SUCCESS},
      {"size at maximum", u"BootFFFF", kNvBsRt, 16, EFI_SUCCESS},
      {"size below minimum", u"Boot0001", kNvBsRt, 1, EFI_INVALID_PARAMETER},
      {"size above maximum", u"Boot0001", kNvBsRt, 17, EFI_INVALID_PARAMETER},
      {"empty append: no size test", u"Boot0001", kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 0,
       EFI_SUCCESS},
      {"empty append: attributes tested", u"Boot0001", 3 | EFI_VARIABLE_APPEND_WRITE, 0,
       EFI_INVALID_PARAMETER},
      {"deletion by attributes 0", u"Boot0001", 0, 4, EFI_SUCCESS},
      {"deletion by size 0", u"Boot0001", 3, 0, EFI_SUCCESS},
      {"literal pattern", u"Boot####", 3, 4, EFI_INVALID_PARAMETER},
      {"lower-case hex: not covered", u"Boot00a1", 3, 1, EFI_SUCCESS},
      {"one unit too many", u"Boot0001X", 3, 1, EFI_SUCCESS},
      {"one unit too few", u"Boot001", 3, 1, EFI_SUCCESS},
      {"other prefix", u"Boat0001", 3, 1, EFI_SUCCESS},
  };
  for (const CheckCase &c : cases) {
    EXPECT_EQ(Write(c.name, c.attributes, c.size, CheckSourceUntrusted, gEfiGlobalVariableGuid),
              c.expected)
        << c.what;
  }
  // The row belongs to EFI_GLOBAL_VARIABLE only.
  EXPECT_EQ(Write(u"Boot0001", 3, 1), EFI_SUCCESS);
}

TEST_F(VarCheck, GroupRowsTakeEffectOnlyOnceSet) {
  VAR_CHECK_VARIABLE_PROPERTY out{};
  // Rows start at revision 0: found, but neither reported nor enforced.
  EXPECT_EQ(SmmVariablePropertyGet(u"Boot0001", &gEfiGlobalVariableGuid, &out), EFI_NOT_FOUND);
  EXPECT_EQ(SmmVariablePropertyGet(u"HwErrRec0001", &gEfiHardwareErrorVariableGuid, &out),
            EFI_NOT_FOUND);

  const VAR_CHECK_VARIABLE_PROPERTY read_only =
      Property(VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY, 0, 0, 64);
  ASSERT_EQ(SmmVariablePropertySet(u"HwErrRec####", &gEfiHardwareErrorVariableGuid, &read_only),
            EFI_SUCCESS);
  // The group rows exist before they are set, so filling one in takes no pool memory, unlike an
  // entry for a single variable.
  EXPECT_EQ(machine.Smram().LivePoolBlocks(), baseline_blocks);  // the row, not a new entry
  ASSERT_EQ(SmmVariablePropertyGet(u"HwErrRec00FF", &gEfiHardwareErrorVariableGuid, &out),
            EFI_SUCCESS);
  EXPECT_EQ(out.Property, VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY);
  EXPECT_EQ(SmmVariablePropertyGet(u"HwErrRec00FF", &gEfiGlobalVariableGuid, &out), EFI_NOT_FOUND);

  // A variable's own entry wins over its group's row.
  const VAR_CHECK_VARIABLE_PROPERTY row = Property(0, kNvBsRt, 0, 64);
  // Attributes 3 here against 7 in the row, so the value that comes back tells which of the two
  // records answered.
  const VAR_CHECK_VARIABLE_PROPERTY own = Property(0, 3, 0, 64);
  ASSERT_EQ(SmmVariablePropertySet(u"Boot####", &gEfiGlobalVariableGuid, &row), EFI_SUCCESS);
  ASSERT_EQ(SmmVariablePropertySet(u"Boot0001", &gEfiGlobalVariableGuid, &own), EFI_SUCCESS);
  ASSERT_EQ(SmmVariablePropertyGet(u"Boot0001", &gEfiGlobalVariableGuid, &out), EFI_SUCCESS);
  EXPECT_EQ(out.Attributes, 3u);
  ASSERT_EQ(SmmVariablePropertyGet(u"Boot0002", &gEfiGlobalVariableGuid, &out), EFI_SUCCESS);
  EXPECT_EQ(out.Attributes, kNvBsRt);

  LockVariableCheck();
  // The same request gets two answers: "Boot0001" has its own entry that asks for 3, while
  // "Boot0002" falls back to the row that asks for 7.
  EXPECT_EQ(Write(u"Boot0001", 3, 4, CheckSourceUntrusted, gEfiGlobalVariableGuid), EFI_SUCCESS);
  EXPECT_EQ(Write(u"Boot0002", 3, 4, CheckSourceUntrusted, gEfiGlobalVariableGuid),
            EFI_INVALID_PARAMETER);
  // Read-only on the row reaches each name the pattern covers, and as with single entries it holds
  // for untrusted writes only.
  EXPECT_EQ(Write(u"HwErrRec0001", 0xB, 4, CheckSourceUntrusted, gEfiHardwareErrorVariableGuid),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(Write(u"HwErrRec0001", 0xB, 4, CheckSourceTrusted, gEfiHardwareErrorVariableGuid),
            EFI_SUCCESS);
}

// A stored record whose revision is not 1 (the protocol refuses to set
// one; the table holds whatever a caller wrote through the pointer) is
// neither enforced nor reported.
TEST_F(VarCheck, RecordWithAnotherRevisionIsIgnored) {
  const VAR_CHECK_VARIABLE_PROPERTY strict =
      Property(VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY, 3, 8, 8);
  ASSERT_EQ(SmmVariablePropertySet(u"A", &kVendor, &strict), EFI_SUCCESS);
  VAR_CHECK_VARIABLE_PROPERTY *stored = FindVariableProperty(u"A", &kVendor, FALSE);
  ASSERT_NE(stored, nullptr);
  stored->Revision = 2;
  LockVariableCheck();
  EXPECT_EQ(Write(u"A", kNvBsRt, 1), EFI_SUCCESS);
  VAR_CHECK_VARIABLE_PROPERTY out{};
  EXPECT_EQ(SmmVariablePropertyGet(u"A", &kVendor, &out), EFI_NOT_FOUND);
}

// What the second handler answers, who is asking, and the status and handler calls that must
// follow.
struct WalkCase {
  EFI_STATUS second_answer;
  CheckSource source;
  EFI_STATUS expected;
  std::vector<std::string> calls;
};

TEST_F(VarCheck, HandlersRunInOrderAndAnErrorStopsTheWalk) {
  ASSERT_EQ(SmmRegisterSetVariableCheckHandler(FirstHandler), EFI_SUCCESS);
  ASSERT_EQ(SmmRegisterSetVariableCheckHandler(SecondHandler), EFI_SUCCESS);
  ASSERT_EQ(SmmRegisterSetVariableCheckHandler(ThirdHandler), EFI_SUCCESS);
  LockVariableCheck();
  const std::vector<std::string> all = {"first", "second", "third"};
  const std::vector<std::string> stopped = {"first", "second"};
  // A warning is not an error, so the walk goes on and the result is EFI_SUCCESS, not the warning.
  // EFI_WRITE_PROTECTED is passed over for a trusted request, and the third handler still runs.
  // Other errors stop the walk for both sources and are returned unchanged.
  const WalkCase cases[] = {
      {EFI_SUCCESS, CheckSourceUntrusted, EFI_SUCCESS, all},
      {EFI_WARN_BUFFER_TOO_SMALL, CheckSourceUntrusted, EFI_SUCCESS, all},
      {EFI_WRITE_PROTECTED, CheckSourceUntrusted, EFI_WRITE_PROTECTED, stopped},
      {EFI_WRITE_PROTECTED, CheckSourceTrusted, EFI_SUCCESS, all},
      {EFI_INVALID_PARAMETER, CheckSourceUntrusted, EFI_INVALID_PARAMETER, stopped},
      {EFI_INVALID_PARAMETER, CheckSourceTrusted, EFI_INVALID_PARAMETER, stopped},
      {EFI_NOT_READY, CheckSourceTrusted, EFI_NOT_READY, stopped},
  };
  for (const WalkCase &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.second_answer << " source " << c.source);
    // The handlers stay registered for all the cases, so only the log and the answer have to be
    // reset in between.
    g_calls.clear();
    g_second_answer = c.second_answer;
    EXPECT_EQ(Write(u"Any", kNvBsRt, 1, c.source), c.expected);
    EXPECT_EQ(g_calls, c.calls);
  }
}

TEST_F(VarCheck, AHandlerRegisteredTwiceRunsTwice) {
  // One registration goes in directly and the other through the protocol function. Both end up in
  // the same list, and neither looks for duplicates.
  ASSERT_EQ(AppendCheckHandler(FirstHandler), EFI_SUCCESS);
  ASSERT_EQ(SmmRegisterSetVariableCheckHandler(FirstHandler), EFI_SUCCESS);
  EXPECT_EQ(AppendCheckHandler(nullptr), EFI_INVALID_PARAMETER);
  LockVariableCheck();
  EXPECT_EQ(SmmRegisterSetVariableCheckHandler(ThirdHandler), EFI_ACCESS_DENIED);
  EXPECT_EQ(Write(u"Any", kNvBsRt, 1), EFI_SUCCESS);
  // Two calls and no "third": the registration refused after the lock did not reach the list.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"first", "first"}));
}

TEST_F(VarCheck, ProtocolTableCarriesTheThreeOperationsInOrder) {
  // Only the addresses are compared, so nothing is registered and the phase does not matter.
  EXPECT_EQ(gSmmVarCheckProtocol.SmmRegisterSetVariableCheckHandler,
            &SmmRegisterSetVariableCheckHandler);
  EXPECT_EQ(gSmmVarCheckProtocol.SmmVariablePropertySet, &SmmVariablePropertySet);
  EXPECT_EQ(gSmmVarCheckProtocol.SmmVariablePropertyGet, &SmmVariablePropertyGet);
}

// Takes the place of LocateProtocol and finds nothing, whichever protocol is asked for. Arming the
// lock then behaves as it does on a machine without SMM.
EFI_STATUS EFIAPI NoSmmBase(const EFI_GUID *, VOID *, VOID **interface) {
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

// The setup-variable lock, armed through the SMM exit-boot-services
// notification inside SMM and through the event group without SMM.
TEST_F(VarCheck, SetupVariablesBecomeReadOnlyForUntrustedWritesAtExitBootServices) {
  // Each pass arms the lock in one environment, sends the signal of the other one first and then
  // its own.
  for (bool in_smm : {true, false}) {
    SCOPED_TRACE(in_smm ? "inside SMM" : "outside SMM");
    EFI_BOOT_SERVICES *bs = machine.SystemTable()->BootServices;
    // The replacement is in place only while the lock is armed. It is undone right afterwards so
    // that the rest of the pass works with the real service.
    const auto locate = bs->LocateProtocol;
    if (!in_smm) bs->LocateProtocol = NoSmmBase;
    EXPECT_EQ(ArmSetupVariableLock(), EFI_SUCCESS);
    bs->LocateProtocol = locate;
    // Arming alone refuses nothing: the handler has to be in the list as well, and it has to get
    // there before the check is locked.
    ASSERT_EQ(AppendCheckHandler(SetupVariableRuntimeLock), EFI_SUCCESS);
    LockVariableCheck();

    // Arming only sets up the notification. Until the signal arrives the flag is false and an
    // untrusted write to a setup variable still passes.
    EXPECT_FALSE(SetupLockArmed);
    EXPECT_EQ(Write(u"SecureBootEnable", kNvBsRt, 1, CheckSourceUntrusted, kSecureBootEnableGuid),
              EFI_SUCCESS);

    // The other path's signal arms nothing.
    if (in_smm) {
      machine.Services().SignalEventGroup(gEfiEventExitBootServicesGuid);
    } else {
      EFI_HANDLE handle = nullptr;
      // Installing the protocol is itself the signal inside SMM. Its presence is what counts, so
      // the interface can be null.
      ASSERT_EQ(machine.Smm().Protocols().Install(&handle, &gEdkiiSmmExitBootServicesProtocolGuid,
                                                  EFI_NATIVE_INTERFACE, nullptr),
                EFI_SUCCESS);
    }
    EXPECT_FALSE(SetupLockArmed);
    if (in_smm) {
      EFI_HANDLE handle = nullptr;
      ASSERT_EQ(machine.Smm().Protocols().Install(&handle, &gEdkiiSmmExitBootServicesProtocolGuid,
                                                  EFI_NATIVE_INTERFACE, nullptr),
                EFI_SUCCESS);
    } else {
      machine.Services().SignalEventGroup(gEfiEventExitBootServicesGuid);
    }
    EXPECT_TRUE(SetupLockArmed);

    // The handler is not told the source, so the exemption for trusted writes comes from the walk,
    // which passes over EFI_WRITE_PROTECTED for them. The last two writes show that a listed name
    // under the other GUID, or with a lower-case first letter, is not a setup variable.
    EXPECT_EQ(Write(u"SecureBootEnable", kNvBsRt, 1, CheckSourceUntrusted, kSecureBootEnableGuid),
              EFI_WRITE_PROTECTED);
    EXPECT_EQ(Write(u"SetupCpuFeatures", kNvBsRt, 1, CheckSourceUntrusted, kSetupGuid),
              EFI_WRITE_PROTECTED);
    EXPECT_EQ(Write(u"SecureBootEnable", kNvBsRt, 1, CheckSourceTrusted, kSecureBootEnableGuid),
              EFI_SUCCESS);
    EXPECT_EQ(Write(u"SecureBootEnable", kNvBsRt, 1, CheckSourceUntrusted, kSetupGuid),
              EFI_SUCCESS);
    EXPECT_EQ(Write(u"secureBootEnable", kNvBsRt, 1, CheckSourceUntrusted, kSecureBootEnableGuid),
              EFI_SUCCESS);
    // The second pass needs an unlocked check, an empty handler list and a cleared SetupLockArmed.
    // Without the reboot its registration would be refused with EFI_ACCESS_DENIED.
    Reboot();
  }
}

}  // namespace
