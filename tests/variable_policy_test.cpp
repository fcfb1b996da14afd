// The variable-policy engine: which entries it accepts, which policy governs
// a name (exact names, '#' patterns, namespaces), the size, attribute and
// lock rules, lock requests, the dump and the interface lock.
#include <gtest/gtest.h>

#include <cstring>

#include "pipeline_fixture.h"
#include "policy_fixture.h"
#include "support/pool.h"

namespace policy_test {
namespace {

// Each test builds policy entries as raw bytes, registers them and then checks the engine through
// status codes, the dump and the count of live pool blocks. Tests on PolicyTest start with an
// initialized engine whose variable reads go to a fake reader, so they choose what a lock rule
// sees. One later fixture reads real stores instead, and another leaves the engine uninitialized.
// Within a test the table only grows, so earlier registrations affect later expectations.
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE, kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS,
                 kRt = EFI_VARIABLE_RUNTIME_ACCESS;

// Takes the entry by value, so the caller's well-formed original stays intact for the next case.
Bytes WithByte(Bytes bytes, size_t offset, uint8_t value) {
  bytes[offset] = value;
  return bytes;
}
// Cuts or zero-pads the entry and writes the new length into the 16-bit size field at byte 4. Both
// must agree, because registration receives a bare pointer and learns the length from that field.
Bytes WithSize(Bytes bytes, UINT16 size) {
  bytes.resize(size, 0);
  std::memcpy(&bytes[4], &size, 2);
  return bytes;
}

TEST_F(PolicyTest, RegistrationAcceptsOnlyWellFormedEntries) {
  const Bytes named = Entry({u"Name"});
  const Bytes state =
      Entry({u"Gated", kVendor, 0, 0xFFFFFFFF, 0, 0, VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE});
  Bytes unterminated = named;
  unterminated[unterminated.size() - 2] = 'x';
  Bytes early_null = WithSize(named, UINT16(named.size() + 2));  // null, then one more unit
  early_null[named.size()] = 'y';
  Bytes state_unterminated =
      Entry({std::nullopt, kVendor, 0, 0xFFFFFFFF, 0, 0, VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE});
  state_unterminated[state_unterminated.size() - 2] = 'z';
  Bytes state_offset = state;
  state_offset[6] = 62;  // the name offset points into the state name
  struct Case {
    const char *what;
    Bytes entry;
    EFI_STATUS expected;
  } cases[] = {
      {"a named entry", named, EFI_SUCCESS},
      {"a namespace-wide entry", Entry({std::nullopt, kOther}), EFI_SUCCESS},
      {"lock on variable state", state, EFI_SUCCESS},
      {"255 wildcards", Entry({std::u16string(255, u'#')}), EFI_SUCCESS},
      {"256 wildcards", Entry({u"X" + std::u16string(256, u'#')}), EFI_INVALID_PARAMETER},
      {"version", WithByte(named, 2, 2), EFI_INVALID_PARAMETER},
      {"size below the head", WithSize(Entry({std::nullopt}), 43), EFI_INVALID_PARAMETER},
      {"maximum size 0", Entry({u"Max0", kVendor, 0, 0}), EFI_INVALID_PARAMETER},
      {"lock type 4", WithByte(named, 40, 4), EFI_INVALID_PARAMETER},
      {"name without its null", unterminated, EFI_INVALID_PARAMETER},
      {"null before the last unit", early_null, EFI_INVALID_PARAMETER},
      {"odd size", WithSize(named, UINT16(named.size() + 1)), EFI_INVALID_PARAMETER},
      {"name offset past the head", WithByte(named, 6, 46), EFI_INVALID_PARAMETER},
      {"state block only", WithSize(state, 62), EFI_INVALID_PARAMETER},
      {"state name without its null", state_unterminated, EFI_INVALID_PARAMETER},
      {"name offset inside the state name", state_offset, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    const Bytes before = Dump();
    EXPECT_EQ(RegisterVariablePolicy(c.entry.data()), c.expected) << c.what;
    if (c.expected != EFI_SUCCESS)
      EXPECT_EQ(Dump(), before) << c.what << ": table changed";
    else
      EXPECT_EQ(Dump(), Cat(before, c.entry)) << c.what;
  }
  EXPECT_EQ(RegisterVariablePolicy(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PolicyTest, DuplicatesAreExactNamesOnly) {
  EXPECT_EQ(Register({u"Boot####"}), EFI_SUCCESS);
  EXPECT_EQ(Register({u"Boot####"}), EFI_SUCCESS) << "a pattern never matches itself exactly";
  EXPECT_EQ(Register({u"Plain"}), EFI_SUCCESS);
  // The limits differ from the first entry's, yet it is still a duplicate: namespace and name
  // decide, not the rules. An existing policy therefore can't be replaced by registering again.
  EXPECT_EQ(Register({u"Plain", kVendor, 0, 8}), EFI_ALREADY_STARTED);
  EXPECT_EQ(Register({u"Plain", kOther}), EFI_SUCCESS) << "another namespace";
  EXPECT_EQ(Register({u"Boot0001"}), EFI_SUCCESS) << "an exact name under a pattern";
  EXPECT_EQ(Register({std::nullopt}), EFI_SUCCESS);
  // An entry without a name counts as an exact duplicate of another one for the same namespace,
  // although it coexists with named entries and patterns there.
  EXPECT_EQ(Register({std::nullopt, kVendor, 0, 16}), EFI_ALREADY_STARTED);
  EXPECT_EQ(Register({std::nullopt, kOther}), EFI_SUCCESS);
}

TEST_F(PolicyTest, TheBestMatchAloneGoverns) {
  // Registration order matters only for ties.
  ASSERT_EQ(Register({u"Boot####", kVendor, 0, 8}), EFI_SUCCESS);
  ASSERT_EQ(Register({u"Boot0001", kVendor, 0, 0xFFFFFFFF, 0, 0, VARIABLE_POLICY_TYPE_LOCK_NOW}),
            EFI_SUCCESS);
  ASSERT_EQ(Register({u"Boot00##", kVendor, 0, 4}), EFI_SUCCESS);
  ASSERT_EQ(Register({std::nullopt, kOther, 0, 16}), EFI_SUCCESS);
  ASSERT_EQ(Register({u"Big", kOther}), EFI_SUCCESS);
  ASSERT_EQ(Register({u"Attr", kVendor, 0, 0xFFFFFFFF, kNv, kRt}), EFI_SUCCESS);
  ASSERT_EQ(Register({u"Min", kVendor, 4, 8}), EFI_SUCCESS);
  ASSERT_EQ(Register({std::u16string(255, u'#'), kOther, 0, 32}), EFI_SUCCESS);
  struct Case {
    std::u16string name;
    UINTN size;
    UINT32 attributes;
    EFI_GUID guid;
    EFI_STATUS expected;
  } cases[] = {
      {u"Boot0001", 1, kNv, kVendor, EFI_WRITE_PROTECTED},
      {u"Boot0001", 0, 0, kVendor, EFI_WRITE_PROTECTED},  // deletion
      {u"Boot0001", 1, kNv, kOther, EFI_SUCCESS},
      {u"Boot1002", 8, kNv, kVendor, EFI_SUCCESS},  // Boot####
      {u"Boot1002", 9, kNv, kVendor, EFI_INVALID_PARAMETER},
      {u"BootABcd", 9, kNv, kVendor, EFI_INVALID_PARAMETER},
      {u"Boot00a2", 5, kNv, kVendor, EFI_INVALID_PARAMETER},  // Boot00## beats Boot####
      {u"Boot00a2", 4, kNv, kVendor, EFI_SUCCESS},
      {u"Boot00g2", 100, kNv, kVendor, EFI_SUCCESS},  // not a hexadecimal digit
      {u"Boot###1", 100, kNv, kVendor, EFI_SUCCESS},  // '#' in the name matches nothing
      {u"Boot000", 100, kNv, kVendor, EFI_SUCCESS},
      {u"Boot00011", 100, kNv, kVendor, EFI_SUCCESS},
      {u"Big", 100, kNv, kOther, EFI_SUCCESS},
      {u"Small", 16, kNv, kOther, EFI_SUCCESS},
      {u"Small", 17, kNv, kOther, EFI_INVALID_PARAMETER},
      {std::u16string(255, u'a'), 20, kNv, kOther, EFI_INVALID_PARAMETER},  // tie: the earlier
      {u"Attr", 1, kNv | kBs, kVendor, EFI_SUCCESS},
      {u"Attr", 1, kBs, kVendor, EFI_INVALID_PARAMETER},
      {u"Attr", 1, kNv | kBs | kRt, kVendor, EFI_INVALID_PARAMETER},
      {u"Attr", 0, kBs, kVendor, EFI_SUCCESS},  // deletions skip the rules
      {u"Min", 3, kNv, kVendor, EFI_INVALID_PARAMETER},
      {u"Min", 4, kNv, kVendor, EFI_SUCCESS},
      {u"Min", 0, 0, kVendor, EFI_SUCCESS},
      {u"Min", 0, EFI_VARIABLE_APPEND_WRITE, kVendor, EFI_INVALID_PARAMETER},
      {u"Unlisted", 100, kRt, kVendor, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Evaluate(c.name, c.size, c.attributes, c.guid), c.expected)
        << std::string(c.name.begin(), c.name.end()) << " size " << c.size;
  }
  EXPECT_TRUE(reader.asked.empty()) << "no lock rule here reads a variable";
}

// The lock holds only while the state variable is exactly one byte long and equal to the policy's
// value, here 7. An absent state leaves the variable writable, but any other read error must abort
// the write, since the lock can't be decided.
TEST_F(PolicyTest, LockOnVariableState) {
  ASSERT_EQ(Register({u"Guarded", kVendor, 0, 0xFFFFFFFF, 0, 0,
                      VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE, u"Gate", kOther, 7}),
            EFI_SUCCESS);
  struct Case {
    const char *what;
    std::optional<Bytes> state;
    std::optional<EFI_STATUS> forced;
    EFI_STATUS expected;
  } cases[] = {
      {"state absent", std::nullopt, std::nullopt, EFI_SUCCESS},
      {"state holds the value", Bytes{7}, std::nullopt, EFI_WRITE_PROTECTED},
      {"state holds another value", Bytes{6}, std::nullopt, EFI_SUCCESS},
      {"state longer than a byte", Bytes{7, 7}, std::nullopt, EFI_SUCCESS},
      {"state unreadable", std::nullopt, EFI_DEVICE_ERROR, EFI_ABORTED},
  };
  for (const Case &c : cases) {
    // Without this, the state put in by one case would still be there for the next, and "state
    // unreadable" would not start from an empty reader.
    reader.variables.clear();
    if (c.state) reader.Put(u"Gate", kOther, *c.state);
    reader.forced = c.forced;
    EXPECT_EQ(Evaluate(u"Guarded", 1), c.expected) << c.what;
    EXPECT_EQ(Evaluate(u"Guarded", 0), c.expected) << c.what << " (deletion)";
  }
  // Calling back() on an empty container is undefined, so this check has to stop the test first.
  ASSERT_FALSE(reader.asked.empty());
  EXPECT_EQ(reader.asked.back(), u"Gate");
}

TEST_F(PolicyTest, LockOnCreateWithTheFakeReaderErrors) {
  ASSERT_EQ(Register({u"Once", kVendor, 0, 0xFFFFFFFF, 0, 0, VARIABLE_POLICY_TYPE_LOCK_ON_CREATE}),
            EFI_SUCCESS);
  reader.forced = EFI_DEVICE_ERROR;
  EXPECT_EQ(Evaluate(u"Once", 1), EFI_SUCCESS) << "only an existing variable locks";
}

// Runs the engine over the variable stores rather than the fake reader, so the test has to
// initialize the engine itself.
class PolicyPipelineTest : public pipeline_test::PipelineTest {};

TEST_F(PolicyPipelineTest, LockOnCreateAgainstTheStores) {
  using pipeline_test::kNvBsRt;
  using pipeline_test::kVendor;
  ASSERT_EQ(InitializeVariablePolicy(GetVariable), EFI_SUCCESS);
  ASSERT_EQ(RegisterVariablePolicy(
                Entry({u"Once", kVendor, 0, 0xFFFFFFFF, 0, 0, VARIABLE_POLICY_TYPE_LOCK_ON_CREATE})
                    .data()),
            EFI_SUCCESS);
  const UINT8 one = 1;
  EXPECT_EQ(EvaluateVariablePolicy(u"Once", &kVendor, kNvBsRt, 1, &one), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Once", kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(EvaluateVariablePolicy(u"Once", &kVendor, kNvBsRt, 1, &one), EFI_WRITE_PROTECTED);
  EXPECT_EQ(EvaluateVariablePolicy(u"Once", &kVendor, 0, 0, nullptr), EFI_WRITE_PROTECTED);
}

TEST_F(PolicyTest, RequestVariableLock) {
  ASSERT_EQ(Register({u"Open"}), EFI_SUCCESS);  // the table block exists from here on
  // Taken after the first registration so that the table's own block is already counted. Any later
  // difference is then a temporary entry that a lock request failed to free.
  const size_t blocks = PoolBlocks();
  EXPECT_EQ(RequestVariableLock(nullptr, &kVendor), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RequestVariableLock(u"", &kVendor), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RequestVariableLock(u"Locked", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RequestVariableLock(u"Locked", &kVendor), EFI_SUCCESS);
  EXPECT_EQ(Evaluate(u"Locked", 1), EFI_WRITE_PROTECTED);
  EXPECT_EQ(RequestVariableLock(u"Locked", &kVendor), EFI_SUCCESS) << "already locked";
  // "Open" already has an exact policy without a lock. The request can't add a second one or
  // tighten the first, so it is denied, whereas the same name in another namespace is free.
  EXPECT_EQ(RequestVariableLock(u"Open", &kVendor), EFI_ACCESS_DENIED);
  EXPECT_EQ(RequestVariableLock(u"Open", &kOther), EFI_SUCCESS);
  EXPECT_EQ(PoolBlocks(), blocks) << "the entry blocks are freed";

  // Makes the very next allocation fail, so the request runs out of memory before it can register
  // anything.
  machine.Smram().FailAllocationAfter(0);
  EXPECT_EQ(RequestVariableLock(u"Late", &kVendor), EFI_OUT_OF_RESOURCES);
  machine.Smram().ClearFaults();
  ASSERT_EQ(LockVariablePolicy(), EFI_SUCCESS);
  // Registration is refused before the existing policy is asked.
  EXPECT_EQ(RequestVariableLock(u"Late", &kVendor), EFI_WRITE_PROTECTED);
  // The same request succeeded earlier because the variable was already locked. Once the interface
  // is locked, it is refused even though the lock it asks for exists.
  EXPECT_EQ(RequestVariableLock(u"Locked", &kVendor), EFI_WRITE_PROTECTED);
  EXPECT_EQ(PoolBlocks(), blocks);
}

TEST_F(PolicyTest, CreateLockNowPolicyLayout) {
  VARIABLE_POLICY_ENTRY *entry = nullptr;
  ASSERT_EQ(CreateLockNowPolicy(&kOther, u"Ab", &entry), EFI_SUCCESS);
  Bytes expected = Entry({u"Ab", kOther, 0, 0xFFFFFFFF, 0, 0, VARIABLE_POLICY_TYPE_LOCK_NOW});
  EXPECT_EQ(Bytes((uint8_t *)entry, (uint8_t *)entry + expected.size()), expected);
  PoolFree(entry);
  // A null name makes a namespace-wide entry. A name offset equal to the size is how an entry says
  // that it has no name.
  ASSERT_EQ(CreateLockNowPolicy(&kOther, nullptr, &entry), EFI_SUCCESS);
  EXPECT_EQ(entry->Size, 44);
  EXPECT_EQ(entry->OffsetToName, 44);
  PoolFree(entry);

  // 44 + 2 * (units + 1) bytes must fit a u16.
  std::u16string longest(32744, u'n'), too_long(32745, u'n');
  // 44 + 2 * 32745 = 65534, which is 0xFFFE. One more unit gives 65536, which no longer fits.
  ASSERT_EQ(CreateLockNowPolicy(&kOther, longest.c_str(), &entry), EFI_SUCCESS);
  EXPECT_EQ(entry->Size, 0xFFFE);
  EXPECT_EQ(RegisterVariablePolicy(entry), EFI_SUCCESS);
  PoolFree(entry);
  EXPECT_EQ(CreateLockNowPolicy(&kOther, too_long.c_str(), &entry), EFI_BUFFER_TOO_SMALL);
  // 44 + 2 * 131073 = 262190, which cut to 16 bits is 46 and would pass for a small entry. The
  // length has to be checked before it is narrowed.
  std::u16string huge(0x20000, u'n');
  EXPECT_EQ(CreateLockNowPolicy(&kOther, huge.c_str(), &entry), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(CreateLockNowPolicy(&kOther, u"X", nullptr), EFI_INVALID_PARAMETER);
  machine.Smram().FailAllocationAfter(0);
  EXPECT_EQ(CreateLockNowPolicy(&kOther, u"X", &entry), EFI_OUT_OF_RESOURCES);
}

TEST_F(PolicyTest, DumpSizesAndContent) {
  UINT32 size = 0;
  EXPECT_EQ(DumpVariablePolicy(nullptr, &size), EFI_SUCCESS) << "empty table";
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(DumpVariablePolicy(nullptr, nullptr), EFI_INVALID_PARAMETER);
  size = 4;
  EXPECT_EQ(DumpVariablePolicy(nullptr, &size), EFI_INVALID_PARAMETER);

  const Bytes a = Entry({u"A"}), b = Entry({std::nullopt, kOther}),
              c = Entry(
                  {u"C", kVendor, 0, 0xFFFFFFFF, 0, 0, VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE});
  for (const Bytes *e : {&a, &b, &c}) ASSERT_EQ(RegisterVariablePolicy(e->data()), EFI_SUCCESS);
  const Bytes all = Cat(Cat(a, b), c);
  size = 0;
  EXPECT_EQ(DumpVariablePolicy(nullptr, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, all.size());
  Bytes out(all.size() + 10, 0xEE);
  size = UINT32(all.size() - 1);
  EXPECT_EQ(DumpVariablePolicy(out.data(), &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(out[0], 0xEE) << "nothing copied";
  size = UINT32(out.size());
  EXPECT_EQ(DumpVariablePolicy(out.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(size, all.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + size), all);
  EXPECT_EQ(out[size], 0xEE);
}

TEST_F(PolicyTest, TableGrowsInOneBlockAndSurvivesAFailedGrowth) {
  const size_t before = PoolBlocks();
  Bytes all;
  for (int i = 0; all.size() < 3 * 4096; i++) {
    const Bytes e = Entry(
        {u"Var" + std::u16string(20, u'x') + char16_t(u'A' + i % 26) + char16_t(u'A' + i / 26)});
    ASSERT_EQ(RegisterVariablePolicy(e.data()), EFI_SUCCESS) << i;
    all = Cat(all, e);
  }
  EXPECT_EQ(PoolBlocks(), before + 1) << "one block holds the table";
  EXPECT_EQ(Dump(), all);

  // Fill the last page exactly, then make the next growth fail.
  const size_t room = 4 * 4096 - all.size();
  const Bytes filler = Entry({std::u16string((room - 44) / 2 - 1, u'f')});
  ASSERT_EQ(filler.size(), room);
  ASSERT_EQ(RegisterVariablePolicy(filler.data()), EFI_SUCCESS);
  all = Cat(all, filler);
  machine.Smram().FailAllocationAfter(0);
  EXPECT_EQ(Register({u"Overflow"}), EFI_OUT_OF_RESOURCES);
  machine.Smram().ClearFaults();
  EXPECT_EQ(Dump(), all);
  EXPECT_EQ(Evaluate(u"Overflow", 1), EFI_SUCCESS);
  EXPECT_EQ(Register({u"Overflow"}), EFI_SUCCESS);
  EXPECT_EQ(PoolBlocks(), before + 1);
}

TEST_F(PolicyTest, InterfaceLockClosesRegistrationOnly) {
  ASSERT_EQ(Register({u"Frozen", kVendor, 0, 0xFFFFFFFF, 0, 0, VARIABLE_POLICY_TYPE_LOCK_NOW}),
            EFI_SUCCESS);
  EXPECT_EQ(DisableVariablePolicy(), EFI_WRITE_PROTECTED);
  EXPECT_EQ(LockVariablePolicy(), EFI_SUCCESS);
  EXPECT_EQ(LockVariablePolicy(), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Register({u"New"}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Register({u"bad", kVendor, 0, 0}), EFI_WRITE_PROTECTED) << "the lock is tested first";
  EXPECT_EQ(Evaluate(u"Frozen", 1), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Dump(),
            Entry({u"Frozen", kVendor, 0, 0xFFFFFFFF, 0, 0, VARIABLE_POLICY_TYPE_LOCK_NOW}));
  EXPECT_EQ(DisableVariablePolicy(), EFI_WRITE_PROTECTED);
  BOOLEAN enabled = FALSE;
  EXPECT_EQ(IsVariablePolicyEnabled(&enabled), EFI_SUCCESS);
  EXPECT_EQ(enabled, TRUE);
}

// Callers that hold the protocol reach the engine through these pointers, so each member must
// point to the function of its own name.
TEST_F(PolicyTest, ProtocolTableOrder) {
  const EDKII_VARIABLE_POLICY_PROTOCOL &p = gVariablePolicyProtocol;
  EXPECT_EQ(p.Revision, 0x10000u);
  EXPECT_EQ(p.DisableVariablePolicy, &DisableVariablePolicy);
  EXPECT_EQ(p.IsVariablePolicyEnabled, &IsVariablePolicyEnabled);
  EXPECT_EQ(p.RegisterVariablePolicy, &RegisterVariablePolicy);
  EXPECT_EQ(p.DumpVariablePolicy, &DumpVariablePolicy);
  EXPECT_EQ(p.LockVariablePolicy, &LockVariablePolicy);
  EXPECT_EQ(InitializeVariablePolicy(ReadVariable), EFI_ALREADY_STARTED);
}

class UninitializedPolicy : public fixture::PoweredTest {};

// Before initialization, valid arguments must still give EFI_NOT_READY. The enabled query is the
// exception: it succeeds and reports FALSE.
TEST_F(UninitializedPolicy, EverythingButTheQueryIsNotReady) {
  const size_t blocks = machine.Smram().LivePoolBlocks();
  const Bytes entry = Entry({u"X"});
  UINT32 size = 0;
  EXPECT_EQ(RegisterVariablePolicy(entry.data()), EFI_NOT_READY);
  EXPECT_EQ(DumpVariablePolicy(nullptr, &size), EFI_NOT_READY);
  EXPECT_EQ(DisableVariablePolicy(), EFI_NOT_READY);
  EXPECT_EQ(LockVariablePolicy(), EFI_NOT_READY);
  EXPECT_EQ(EvaluateVariablePolicy(u"X", &kVendor, 0, 0, nullptr), EFI_NOT_READY);
  EXPECT_EQ(RequestVariableLock(u"X", &kVendor), EFI_NOT_READY);
  BOOLEAN enabled = TRUE;
  EXPECT_EQ(IsVariablePolicyEnabled(&enabled), EFI_SUCCESS);
  EXPECT_EQ(enabled, FALSE);
  EXPECT_EQ(IsVariablePolicyEnabled(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InitializeVariablePolicy(nullptr), EFI_INVALID_PARAMETER);
  // A lock request needs a temporary entry, so the count also covers its refusal here: no pool
  // block may stay behind.
  EXPECT_EQ(machine.Smram().LivePoolBlocks(), blocks);
}

}  // namespace
}  // namespace policy_test
