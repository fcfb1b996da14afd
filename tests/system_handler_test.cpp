// The communication handler's wire rules, through the boot-time half's
// client on a booted machine: the size rules of every command as one table,
// alignment, refused buffers, the commands that depend on the phase, and the
// sizes and name changed in the buffer while a command runs. No request may
// leave an SMRAM pool block behind.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "platform/guid.h"
#include "policy/var_check.h"
#include "policy/variable_policy.h"
#include "tests/system_fixture.h"

namespace system_test {
namespace {

using platform::BootPhase;
namespace request = platform::request;

constexpr UINT64 kUnanswered = ~0ull;  // expected: buffer left as it was

void Put64(Bytes &bytes, size_t offset, UINT64 value) {
  std::memcpy(bytes.data() + offset, &value, 8);
}
Bytes Cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Head(const Bytes &bytes, size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + length);
}
Bytes Unterminated(std::u16string_view name) {
  Bytes bytes = request::Name(name);
  bytes.resize(bytes.size() - 2);
  return bytes;
}

Bytes Get(std::u16string_view name, size_t room) {
  return request::Access(SMM_VARIABLE_CMD_GET_VARIABLE, kVendor, 0, request::Name(name),
                         Bytes(room, 0));
}
Bytes Set(std::u16string_view name, const Bytes &data) {
  return request::Access(SMM_VARIABLE_CMD_SET_VARIABLE, kVendor, kNvBs, request::Name(name), data);
}
Bytes Next(const Bytes &area) {
  return request::NameArea(SMM_VARIABLE_CMD_GET_NEXT_VARIABLE_NAME, kVendor, area);
}
Bytes Lock(const Bytes &name) {
  return request::NameArea(SMM_VARIABLE_CMD_REQUEST_LOCK, kVendor, name);
}
Bytes Property(UINT64 command, const Bytes &name) {
  return request::Property(command, kVendor, {VAR_CHECK_VARIABLE_PROPERTY_REVISION, 0, 0, 1, 8},
                           name);
}
// A request with its N or D field (at `offset`) changed after layout.
Bytes WithField(Bytes bytes, size_t offset, UINT64 value) {
  Put64(bytes, offset, value);
  return bytes;
}

class SystemHandler : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kDriverStarted));
  }
};

TEST_F(SystemHandler, SizeRulesOfEveryCommand) {
  const UINT64 kGetN = 32, kGetD = 40, kNameN = 8, kPropN = 24;
  // What the variable policy answers a well-formed lock request.
  const EFI_STATUS lock_answer = RequestVariableLock(u"LockProbe", &kVendor);
  struct Case {
    const char *what;
    Bytes buffer;
    UINT64 status;  // kUnanswered: nothing written
    size_t misalign = 0;
  } cases[] = {
      // GET_VARIABLE: L > 48, N even in [2, L - 48], D = L - 48 - N.
      {"get: valid, room 0", Get(u"Nothing", 0), EFI_NOT_FOUND},
      {"get: valid, room 5", Get(u"Nothing", 5), EFI_NOT_FOUND},
      {"get: header only", WithField(Head(Get(u"AB", 0), 48), kGetN, 0), EFI_INVALID_PARAMETER},
      {"get: shorter than its header", Head(Get(u"AB", 0), 40), EFI_INVALID_PARAMETER},
      {"get: N of 0", WithField(WithField(Get(u"AB", 0), kGetN, 0), kGetD, 6),
       EFI_INVALID_PARAMETER},
      {"get: odd N",
       request::Access(SMM_VARIABLE_CMD_GET_VARIABLE, kVendor, 0, Bytes{'A', 0, 0}, {}),
       EFI_INVALID_PARAMETER},
      {"get: D one more", WithField(Get(u"AB", 4), kGetD, 5), EFI_INVALID_PARAMETER},
      {"get: D one less", WithField(Get(u"AB", 4), kGetD, 3), EFI_INVALID_PARAMETER},
      {"get: N past L", WithField(WithField(Get(u"AB", 0), kGetN, 8), kGetD, 0),
       EFI_INVALID_PARAMETER},
      {"get: N and D wrapping", WithField(WithField(Get(u"AB", 0), kGetN, 6), kGetD, ~0ull),
       EFI_INVALID_PARAMETER},
      {"get: no terminator",
       request::Access(SMM_VARIABLE_CMD_GET_VARIABLE, kVendor, 0, Unterminated(u"AB"), {}),
       EFI_INVALID_PARAMETER},
      // SET_VARIABLE: the same rules.
      {"set: valid", Set(u"Created", {1, 2}), EFI_SUCCESS},
      {"set: shorter than its header", Head(Set(u"AB", {}), 16), EFI_INVALID_PARAMETER},
      {"set: odd N",
       request::Access(SMM_VARIABLE_CMD_SET_VARIABLE, kVendor, kNvBs, Bytes{'A', 0, 0}, Bytes{1}),
       EFI_INVALID_PARAMETER},
      {"set: D one more", WithField(Set(u"AB", {1, 2}), kGetD, 3), EFI_INVALID_PARAMETER},
      {"set: D of 0 with data", WithField(Set(u"AB", {1, 2}), kGetD, 0), EFI_INVALID_PARAMETER},
      {"set: no terminator",
       request::Access(SMM_VARIABLE_CMD_SET_VARIABLE, kVendor, kNvBs, Unterminated(u"AB"),
                       Bytes{1}),
       EFI_INVALID_PARAMETER},
      // GET_NEXT_VARIABLE_NAME: L > 32, N = L - 32 exactly, N >= 2, odd N
      // accepted, the name must end within N.
      {"next: valid", Next(Cat(request::Name(u""), Bytes(126, 0))), EFI_SUCCESS},
      {"next: N of 3 holding an empty name", Next(Bytes{0, 0, 0x7F}), EFI_BUFFER_TOO_SMALL},
      {"next: header only", WithField(Head(Next(Bytes{0, 0}), 32), kNameN, 0),
       EFI_INVALID_PARAMETER},
      {"next: N of 1", Next(Bytes{0}), EFI_INVALID_PARAMETER},
      {"next: N short of L", WithField(Next(Bytes(8, 0)), kNameN, 6), EFI_INVALID_PARAMETER},
      {"next: N past L", WithField(Next(Bytes(8, 0)), kNameN, 10), EFI_INVALID_PARAMETER},
      {"next: name not ending within N", Next(Unterminated(u"AB")), EFI_INVALID_PARAMETER},
      // QUERY_VARIABLE_INFO: L exactly 40.
      {"query: 40", request::Query(kNvBsRt), EFI_SUCCESS},
      {"query: 40 at an odd address", Cat(Bytes(7, 0xEE), request::Query(kNvBsRt)), EFI_SUCCESS, 1},
      {"query: 48", Cat(request::Query(kNvBsRt), Bytes(8, 0)), EFI_INVALID_PARAMETER},
      {"query: 32", Head(request::Query(kNvBsRt), 32), EFI_INVALID_PARAMETER},
      // REQUEST_LOCK: L > 32, N = L - 32, N even and >= 2, terminated.
      {"lock: valid", Lock(request::Name(u"LockMe")), static_cast<UINT64>(lock_answer)},
      {"lock: odd N", Lock(Bytes{'A', 0, 0}), EFI_INVALID_PARAMETER},
      {"lock: N short of L", WithField(Lock(request::Name(u"AB")), kNameN, 4),
       EFI_INVALID_PARAMETER},
      {"lock: no terminator", Lock(Unterminated(u"AB")), EFI_INVALID_PARAMETER},
      // ENTER_RUNTIME and ARM_WRITE_GUARD: L exactly 8.
      {"runtime: 16", Cat(request::Command(SMM_VARIABLE_CMD_ENTER_RUNTIME), Bytes(8, 0)),
       EFI_INVALID_PARAMETER},
      {"guard: 16", Cat(request::Command(SMM_VARIABLE_CMD_ARM_WRITE_GUARD), Bytes(8, 0)),
       EFI_INVALID_PARAMETER},
      // PROPERTY_SET / PROPERTY_GET: L > 56, N even in [2, L - 56].
      {"property get: unknown", Property(SMM_VARIABLE_CMD_PROPERTY_GET, request::Name(u"AB")),
       EFI_NOT_FOUND},
      {"property get: N past L",
       WithField(Property(SMM_VARIABLE_CMD_PROPERTY_GET, request::Name(u"AB")), kPropN, 8),
       EFI_INVALID_PARAMETER},
      {"property get: header only",
       WithField(Head(Property(SMM_VARIABLE_CMD_PROPERTY_GET, request::Name(u"AB")), 56), kPropN,
                 0),
       EFI_INVALID_PARAMETER},
      {"property set: odd N", Property(SMM_VARIABLE_CMD_PROPERTY_SET, Bytes{'A', 0, 0}),
       EFI_INVALID_PARAMETER},
      {"property set: no terminator", Property(SMM_VARIABLE_CMD_PROPERTY_SET, Unterminated(u"AB")),
       EFI_INVALID_PARAMETER},
      {"property set: N past L",
       WithField(Property(SMM_VARIABLE_CMD_PROPERTY_SET, request::Name(u"AB")), kPropN, 8),
       EFI_INVALID_PARAMETER},
      // Codes outside the nine.
      {"code 9", request::Command(0xC000000000000009ull), EFI_INVALID_PARAMETER},
      {"code 0", request::Command(0), EFI_INVALID_PARAMETER},
      // Too short to carry a command word after alignment: no answer.
      {"7 bytes", Head(request::Query(7), 7), kUnanswered},
      {"12 bytes at an address ending in 3", Cat(Bytes(5, 0), Head(request::Query(7), 7)),
       kUnanswered, 3},
      {"empty", Bytes{}, kUnanswered},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const platform::RawReply reply = Send(c.buffer, c.misalign);
    if (c.status == kUnanswered) {
      EXPECT_EQ(reply.bytes, c.buffer);
      continue;
    }
    EXPECT_EQ(StatusOf(reply, c.misalign), c.status);
    // A refused request writes nothing but its status.
    if (c.status == EFI_INVALID_PARAMETER) {
      const size_t start = (8 - c.misalign) % 8;
      EXPECT_TRUE(std::equal(reply.bytes.begin() + start + 8, reply.bytes.end(),
                             c.buffer.begin() + start + 8));
    }
  }
}

TEST_F(SystemHandler, OutFieldsOfReadsAndTheirSizes) {
  ASSERT_EQ(Write(u"Value", kVendor, kNvBs, {1, 2, 3}), EFI_SUCCESS);

  // D = 0 for an existing non-empty variable: the size needed at 40.
  platform::RawReply reply = Send(Get(u"Value", 0));
  EXPECT_EQ(StatusOf(reply), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(reply.Word(40), 3u);
  reply = Send(Get(u"Value", 3));
  EXPECT_EQ(StatusOf(reply), EFI_SUCCESS);
  EXPECT_EQ(reply.Word(24) & 0xFFFFFFFF, kNvBs);
  EXPECT_EQ(Bytes(reply.bytes.end() - 3, reply.bytes.end()), (Bytes{1, 2, 3}));

  // GET_NEXT with N = 3 holding an empty name: accepted, the first name
  // needs more room, its size at 8.
  reply = Send(Next(Bytes{0, 0, 0}));
  EXPECT_EQ(StatusOf(reply), EFI_BUFFER_TOO_SMALL);
  EXPECT_GT(reply.Word(8), 3u);
  // A name not ending within N leaves offset 8 as it was.
  reply = Send(Next(Unterminated(u"Valu")));
  EXPECT_EQ(StatusOf(reply), EFI_INVALID_PARAMETER);
  EXPECT_EQ(reply.Word(8), 8u);
}

// The 12-byte buffer at an address ending in 4: the request starts 4 bytes
// in with L = 8.
TEST_F(SystemHandler, EnterRuntimeInATwelveByteBufferAtAnAddressEndingIn4) {
  const Bytes buffer =
      Cat(Bytes{0xA1, 0xA2, 0xA3, 0xA4}, request::Command(SMM_VARIABLE_CMD_ENTER_RUNTIME));
  const platform::RawReply reply = Send(buffer, 4);
  EXPECT_EQ(reply.Word(4), EFI_SUCCESS);
  EXPECT_EQ(Bytes(reply.bytes.begin(), reply.bytes.begin() + 4), (Bytes{0xA1, 0xA2, 0xA3, 0xA4}));
  EXPECT_EQ(Send(buffer, 4).Word(4), EFI_SUCCESS);  // again: still succeeds
}

TEST_F(SystemHandler, WriteGuardArmsOnce) {
  EXPECT_EQ(Client().ArmWriteGuard(), EFI_SUCCESS);
  EXPECT_EQ(Client().ArmWriteGuard(), EFI_ALREADY_STARTED);
}

TEST_F(SystemHandler, AfterReadyToLockLocksAndPropertyChangesAreRefused) {
  const VAR_CHECK_VARIABLE_PROPERTY bounds{VAR_CHECK_VARIABLE_PROPERTY_REVISION, 0, 0, 1, 8};
  EXPECT_EQ(Client().PropertySet(u"Prop", kVendor, bounds),
            SmmVariablePropertySet(u"Prop", &kVendor, &bounds));
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kReadyToLock));
  EXPECT_EQ(StatusOf(Send(Lock(request::Name(u"Late")))), EFI_ACCESS_DENIED);
  EXPECT_EQ(StatusOf(Send(Property(SMM_VARIABLE_CMD_PROPERTY_SET, request::Name(u"Prop")))),
            EFI_ACCESS_DENIED);
  // Refused before any other check: even a malformed one.
  EXPECT_EQ(StatusOf(Send(Property(SMM_VARIABLE_CMD_PROPERTY_SET, Bytes{'A', 0, 0}))),
            EFI_ACCESS_DENIED);
  // Reading a property still reaches the variable check.
  VAR_CHECK_VARIABLE_PROPERTY property{}, direct{};
  const EFI_STATUS got = Client().PropertyGet(u"Prop", kVendor, &property);
  EXPECT_EQ(got, SmmVariablePropertyGet(u"Prop", &kVendor, &direct));
  if (got == EFI_SUCCESS) {
    EXPECT_EQ(property.MaxSize, 8u);
  }
  EXPECT_TRUE(VarCheckLocked);
  EXPECT_EQ(Write(u"AfterLock", kVendor, kNvBs, {1}), EFI_SUCCESS);
}

// A buffer in SMRAM is refused by the validation service: no answer, no
// change, nothing read into the service.
TEST_F(SystemHandler, ABufferInSmramIsLeftUntouched) {
  const Bytes set = Set(u"FromSmram", {1});
  VOID *block = nullptr;
  ASSERT_EQ(machine.Smst()->SmmAllocatePool(EfiRuntimeServicesData, set.size(), &block),
            EFI_SUCCESS);
  std::memcpy(block, set.data(), set.size());
  {
    PoolWatch watch(Smram());
    Client().RaiseAt(block, set.size());
  }
  EXPECT_EQ(std::memcmp(block, set.data(), set.size()), 0);
  machine.Smst()->SmmFreePool(block);
  EXPECT_EQ(Read(u"FromSmram", kVendor).status, EFI_NOT_FOUND);
}

// The platform rewrites the buffer while the command runs: at the handler's
// first pool allocation (after it copied the header) the sizes grow past the
// buffer and the GUID changes; at the second (after the name was copied) the
// name changes. The command carries on with what it read first, and reads
// and writes nothing outside the buffer.
TEST_F(SystemHandler, ChangesToTheBufferDuringACommandAreNotSeen) {
  uint8_t *buffer = nullptr;
  Client().OnSmi([&](uint8_t *b, size_t) { buffer = b; });
  int allocations = 0;
  auto rewrite = [&](size_t name_size_offset, size_t data_size_offset, size_t guid_offset,
                     size_t name_offset) {
    allocations = 0;
    Smram().SetAllocationHook([=, &allocations, &buffer] {
      if (buffer == nullptr) return;
      ++allocations;
      if (allocations == 1) {
        const UINT64 huge = 0x100000;
        std::memcpy(buffer + name_size_offset, &huge, 8);
        if (data_size_offset != 0) std::memcpy(buffer + data_size_offset, &huge, 8);
        buffer[guid_offset] ^= 0xFF;
      } else if (allocations == 2) {
        buffer[name_offset] = 'Z';
      }
    });
  };

  // SET_VARIABLE "Abc" = {1, 2, 3}.
  rewrite(32, 40, 8, 48);
  EXPECT_EQ(StatusOf(Send(Set(u"Abc", {1, 2, 3}))), EFI_SUCCESS);
  EXPECT_GE(allocations, 2);
  buffer = nullptr;
  Smram().SetAllocationHook(nullptr);
  const auto stored = Read(u"Abc", kVendor);
  EXPECT_EQ(stored.status, EFI_SUCCESS);
  EXPECT_EQ(stored.data, (Bytes{1, 2, 3}));
  EXPECT_EQ(Read(u"Zbc", kVendor).status, EFI_NOT_FOUND);

  // GET_VARIABLE with 3 bytes of room: the data written stays within them.
  Client().OnSmi([&](uint8_t *b, size_t) { buffer = b; });
  rewrite(32, 40, 8, 48);
  const platform::RawReply got = Send(Get(u"Abc", 3));
  EXPECT_EQ(StatusOf(got), EFI_SUCCESS);
  EXPECT_EQ(got.Word(40), 3u);
  EXPECT_EQ(Bytes(got.bytes.end() - 3, got.bytes.end()), (Bytes{1, 2, 3}));

  // GET_NEXT_VARIABLE_NAME and PROPERTY_SET: only the name is copied. "Abc"
  // has a property already, so the command only replaces it and leaves no
  // new pool block (a "Zbc" entry would).
  rewrite(8, 0, 16, 32);
  EXPECT_NE(StatusOf(Send(Next(Cat(request::Name(u""), Bytes(30, 0))))), EFI_INVALID_PARAMETER);
  const VAR_CHECK_VARIABLE_PROPERTY bounds{VAR_CHECK_VARIABLE_PROPERTY_REVISION, 0, 0, 1, 8};
  const VAR_CHECK_VARIABLE_PROPERTY wide{VAR_CHECK_VARIABLE_PROPERTY_REVISION, 0, 0, 1, 64};
  buffer = nullptr;
  ASSERT_EQ(SmmVariablePropertySet(u"Abc", &kVendor, &wide), EFI_SUCCESS);
  rewrite(24, 0, 8, 56);
  EXPECT_EQ(StatusOf(Send(Property(SMM_VARIABLE_CMD_PROPERTY_SET, request::Name(u"Abc")))),
            EFI_SUCCESS);
  buffer = nullptr;
  Smram().SetAllocationHook(nullptr);
  VAR_CHECK_VARIABLE_PROPERTY replaced{};
  ASSERT_EQ(SmmVariablePropertyGet(u"Abc", &kVendor, &replaced), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&replaced, &bounds, sizeof(bounds)), 0);
  VAR_CHECK_VARIABLE_PROPERTY property{}, direct{};
  EXPECT_EQ(Client().PropertyGet(u"Abc", kVendor, &property),
            SmmVariablePropertyGet(u"Abc", &kVendor, &direct));
  EXPECT_EQ(Client().PropertyGet(u"Zbc", kVendor, &property), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace system_test
