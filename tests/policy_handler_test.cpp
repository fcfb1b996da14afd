// The policy SMI handler: refused buffers left untouched, the header and
// payload size rules of each command, requests read from the SMRAM copy
// only, and the paged dump with its snapshot. No request leaves a pool
// block behind.
#include <gtest/gtest.h>

#include "support/buffer_validation.h"

#include <cstring>

#include "policy/policy_handler.h"
#include "policy_fixture.h"
#include "support/pool.h"

namespace policy_test {
namespace {

// The most table bytes one dump reply carries: 16327, which with the 33 bytes in front of them
// makes the 16360 a dump request must offer.
constexpr size_t kPage = VAR_CHECK_POLICY_DUMP_PAGE_MAX;

// The header takes 20 bytes: signature at 0, revision at 4, command at 8 and the 64-bit result at
// 12. The payload follows at 20.
Bytes Request(UINT32 command, const Bytes &payload = {},
              UINT32 signature = VAR_CHECK_POLICY_COMM_SIGNATURE, UINT32 revision = 1) {
  Bytes bytes(20, 0);
  std::memcpy(&bytes[0], &signature, 4);
  std::memcpy(&bytes[4], &revision, 4);
  std::memcpy(&bytes[8], &command, 4);
  return Cat(bytes, payload);
}
// Sized to the largest buffer allowed because the reply is written over the request and needs room
// for a full page. The page number sits at offset 20.
Bytes DumpRequest(UINT32 page) {
  Bytes payload(VAR_CHECK_POLICY_COMM_BUFFER_MAX - 20, 0);
  std::memcpy(&payload[0], &page, 4);
  return Request(VAR_CHECK_POLICY_COMMAND_DUMP, payload);
}
// Offsets count from the start of the message. In a dump reply, 24 holds the table's total size,
// 28 the bytes in this page, 32 the flag that more follows, and the data starts at 33.
UINT32 U32(const Bytes &bytes, size_t offset) {
  UINT32 value;
  std::memcpy(&value, &bytes[offset], 4);
  return value;
}
UINT64 Result(const Bytes &bytes) {
  UINT64 value;
  std::memcpy(&value, &bytes[12], 8);
  return value;
}

// Most requests go through Send(), which passes the buffer to the handler as an SMI would; the
// engine is also called directly to prepare or inspect the table. The validation service is bound
// after the base SetUp() because it comes from the powered machine.
class PolicyHandler : public PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    BindBufferValidation(machine.Smram().BufferValidation());
  }

  // Sends `buffer` (its first `size` bytes, all of it by default) and
  // answers the handler's status.
  EFI_STATUS Send(Bytes &buffer, size_t size = SIZE_MAX) {
    UINTN length = size == SIZE_MAX ? buffer.size() : size;
    // The status says whether the buffer was accepted at all. How the command itself went is in
    // the reply, read with Result().
    return VariablePolicySmiHandler(nullptr, nullptr, buffer.data(), &length);
  }
  // Registers entries of the given sizes (even, at least 46) directly.
  void Fill(std::initializer_list<size_t> sizes) {
    int i = 0;
    for (size_t size : sizes) {
      // Undoes Entry()'s layout: 44 bytes of header, two bytes per unit and one terminator. A size
      // of 754 gives 354 units, and 44 + 708 + 2 is 754 again.
      std::u16string name((size - 44) / 2 - 1, u'p');
      name[0] = char16_t(u'A' + i++);
      const Bytes entry = Entry({name});
      ASSERT_EQ(entry.size(), size);
      ASSERT_EQ(RegisterVariablePolicy(entry.data()), EFI_SUCCESS);
    }
  }
};

TEST_F(PolicyHandler, RefusedBuffersStayUntouched) {
  // A valid command, so each refusal below comes from the pointer, the size or the missing
  // service, and a handler that went ahead would leave a changed buffer.
  Bytes request = Request(VAR_CHECK_POLICY_COMMAND_DISABLE);
  request.resize(VAR_CHECK_POLICY_COMM_BUFFER_MAX + 1, 0xA5);
  const Bytes original = request;
  UINTN size = 20;
  EXPECT_EQ(VariablePolicySmiHandler(nullptr, nullptr, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(VariablePolicySmiHandler(nullptr, nullptr, request.data(), nullptr),
            EFI_INVALID_PARAMETER);
  // One byte above the largest size; the next call is one byte below the header's 20.
  EXPECT_EQ(Send(request, 0x4001), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Send(request, 19), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Send(request, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(request, original);

  // A buffer that lies in SMRAM, wholly or in part.
  UINT8 *smram = (UINT8 *)PoolAllocate(64);
  ASSERT_NE(smram, nullptr);
  std::memcpy(smram, original.data(), 64);
  size = 64;
  EXPECT_EQ(VariablePolicySmiHandler(nullptr, nullptr, smram, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(std::memcmp(smram, original.data(), 64), 0);
  PoolFree(smram);

  BindBufferValidation(nullptr);
  EXPECT_EQ(Send(request, 20), EFI_INVALID_PARAMETER) << "no validation service";
  EXPECT_EQ(request, original);
}

TEST_F(PolicyHandler, HeaderAndPayloadRules) {
  const Bytes entry = Entry({u"Sent"});
  Bytes wrong_version = entry;
  // Changes the upper half of the 32-bit version and leaves the lower half correct.
  wrong_version[2] = 2;
  Bytes short_size = entry;
  // The entry's size was 54; it now claims 43, one less than its own header.
  short_size[4] = 43;
  // Several sizes sit just under a limit. A nameless entry makes a message of 20 + 44 = 64 bytes,
  // so 63 is too short. The entry for "Sent" claims 54 bytes, but only 52 of them are sent.
  struct Case {
    const char *what;
    Bytes request;
    size_t size;  // SIZE_MAX: the whole request
    EFI_STATUS result;
  } cases[] = {
      {"signature", Request(1, {}, 0x43504357), SIZE_MAX, EFI_INVALID_PARAMETER},
      {"revision", Request(1, {}, VAR_CHECK_POLICY_COMM_SIGNATURE, 2), SIZE_MAX,
       EFI_INVALID_PARAMETER},
      {"disable", Request(1), SIZE_MAX, EFI_WRITE_PROTECTED},
      {"is-enabled without room", Request(2), SIZE_MAX, EFI_INVALID_PARAMETER},
      {"unknown command", Request(6), SIZE_MAX, EFI_UNSUPPORTED},
      {"command 0", Request(0), SIZE_MAX, EFI_UNSUPPORTED},
      {"register below 64 bytes", Request(3, Entry({std::nullopt})), 63, EFI_INVALID_PARAMETER},
      {"register, entry version", Request(3, wrong_version), SIZE_MAX, EFI_INVALID_PARAMETER},
      {"register, entry size below 44", Request(3, short_size), SIZE_MAX, EFI_INVALID_PARAMETER},
      {"register, entry longer than sent", Request(3, entry), 20 + entry.size() - 2,
       EFI_INVALID_PARAMETER},
      {"register, malformed entry", Request(3, Entry({u"M", kVendor, 0, 0})), SIZE_MAX,
       EFI_INVALID_PARAMETER},
      {"dump below 16360 bytes", DumpRequest(0), 16359, EFI_INVALID_PARAMETER},
  };
  for (Case &c : cases) {
    // The buffers themselves are acceptable, so the handler reports success and puts the refusal
    // in the result field.
    EXPECT_EQ(Send(c.request, c.size), EFI_SUCCESS) << c.what;
    EXPECT_EQ(Result(c.request), c.result) << c.what;
  }
  UINT32 size = 0;
  EXPECT_EQ(DumpVariablePolicy(nullptr, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 0u) << "nothing reached the table";

  // The one payload byte is room for the answer; it starts as 0xEE so that the 1 found later must
  // have been written.
  Bytes enabled = Request(2, {0xEE});
  EXPECT_EQ(Send(enabled), EFI_SUCCESS);
  EXPECT_EQ(Result(enabled), EFI_SUCCESS);
  EXPECT_EQ(enabled[20], 1);
}

TEST_F(PolicyHandler, RegisterAndLock) {
  const Bytes entry = Entry({u"Sent", kVendor, 0, 0xFFFFFFFF, 0, 0, VARIABLE_POLICY_TYPE_LOCK_NOW});
  Bytes reg = Request(3, Cat(entry, Bytes(6, 0xCC)));  // trailing bytes are not the entry's
  EXPECT_EQ(Send(reg), EFI_SUCCESS);
  EXPECT_EQ(Result(reg), EFI_SUCCESS);
  EXPECT_EQ(Dump(), entry);
  // The reply leaves the request usable, so the same buffer can be sent again; the second time the
  // policy already exists.
  EXPECT_EQ(Send(reg), EFI_SUCCESS);
  EXPECT_EQ(Result(reg), EFI_ALREADY_STARTED);

  Bytes lock = Request(5);
  EXPECT_EQ(Send(lock), EFI_SUCCESS);
  EXPECT_EQ(Result(lock), EFI_SUCCESS);
  EXPECT_EQ(Send(lock), EFI_SUCCESS);
  EXPECT_EQ(Result(lock), EFI_WRITE_PROTECTED);
  Bytes late = Request(3, Entry({u"Late"}));
  EXPECT_EQ(Send(late), EFI_SUCCESS);
  EXPECT_EQ(Result(late), EFI_WRITE_PROTECTED);
  // Locking closes the table to new policies but does not stop enforcement of those in it.
  EXPECT_EQ(Evaluate(u"Sent", 1), EFI_WRITE_PROTECTED);
}

TEST_F(PolicyHandler, RegistrationReadsTheSmramCopy) {
  // The boot-time side rewrites the entry while the engine works on it.
  Bytes reg = Request(3, Entry({u"Kept"}));
  // The hook fires on allocations inside the handler. Offset 20 + 44 is where the name starts, and
  // 8 bytes cover the four units of "Kept", so any later read from the caller's buffer would
  // register another name.
  machine.Smram().SetAllocationHook([&] { std::memset(reg.data() + 20 + 44, 'Z', 8); });
  EXPECT_EQ(Send(reg), EFI_SUCCESS);
  machine.Smram().SetAllocationHook(nullptr);
  EXPECT_EQ(Result(reg), EFI_SUCCESS);
  EXPECT_EQ(Dump(), Entry({u"Kept"}));
}

TEST_F(PolicyHandler, PagedDump) {
  // The sizes are picked around the 16327-byte page: 16000 + 16000 + 754 is two pages and 100
  // bytes, and 16000 + 16654 is two pages exactly.
  struct Case {
    const char *what;
    std::initializer_list<size_t> entries;
    size_t total;
  } cases[] = {
      {"two pages and a part", {16000, 16000, 754}, 2 * kPage + 100},
      {"exactly two pages", {16000, 16654}, 2 * kPage},
      {"less than a page", {46}, 46},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reboot();
    // Repeats the rest of the set-up after the reboot, so that every case fills an empty table.
    gReader = &reader;
    ASSERT_EQ(InitializeVariablePolicy(ReadVariable), EFI_SUCCESS);
    BindBufferValidation(machine.Smram().BufferValidation());
    ASSERT_NO_FATAL_FAILURE(Fill(c.entries));
    const Bytes table = Dump();
    ASSERT_EQ(table.size(), c.total);
    const size_t before = PoolBlocks();

    Bytes start = DumpRequest(0);
    // Preset to a value that is neither 0 nor 1, to show that the handler writes the flag.
    start[32] = 0xEE;
    ASSERT_EQ(Send(start), EFI_SUCCESS);
    EXPECT_EQ(Result(start), EFI_SUCCESS);
    EXPECT_EQ(U32(start, 24), c.total);
    EXPECT_EQ(U32(start, 28), 0u);
    EXPECT_EQ(start[32], 1);
    // Changes the live table while the dump is open; the joined pages must still equal the table
    // read before it.
    ASSERT_EQ(RegisterVariablePolicy(Entry({u"AfterSnapshot"}).data()), EFI_SUCCESS);

    // Rounds up: 32754 bytes take 3 pages, 32654 take 2 and 46 take 1.
    const UINT32 pages = UINT32((c.total + kPage - 1) / kPage);
    Bytes beyond = DumpRequest(pages + 1);
    ASSERT_EQ(Send(beyond), EFI_SUCCESS);
    EXPECT_EQ(Result(beyond), EFI_INVALID_PARAMETER);
    // Pages in any order and repeatedly; only the last one ends the dump.
    Bytes joined(c.total, 0);
    // Leaves out the last page, because reading it would end the dump before the forward pass.
    // With a single page the loop starts at 0 and does not run.
    for (UINT32 page = pages - 1; page >= 1; page--) {
      Bytes reply = DumpRequest(page);
      ASSERT_EQ(Send(reply), EFI_SUCCESS);
      EXPECT_EQ(Result(reply), EFI_SUCCESS);
      EXPECT_EQ(U32(reply, 28), kPage);
      EXPECT_EQ(reply[32], 1);
    }
    for (UINT32 page = 1; page <= pages; page++) {
      Bytes reply = DumpRequest(page);
      ASSERT_EQ(Send(reply), EFI_SUCCESS);
      ASSERT_EQ(Result(reply), EFI_SUCCESS) << "page " << page;
      EXPECT_EQ(U32(reply, 24), c.total);
      // The last page carries what is left: 100 bytes, a full page or 46 in the three cases.
      const size_t length = page < pages ? kPage : c.total - (pages - 1) * kPage;
      ASSERT_EQ(U32(reply, 28), length) << "page " << page;
      EXPECT_EQ(reply[32], page < pages ? 1 : 0);
      std::memcpy(&joined[(page - 1) * kPage], &reply[33], length);
    }
    EXPECT_EQ(joined, table) << "the snapshot taken at page 0";
    // This also relies on the registration made during the dump leaving the number of pool blocks
    // unchanged.
    EXPECT_EQ(PoolBlocks(), before) << "the last page frees the snapshot";
    Bytes again = DumpRequest(1);
    ASSERT_EQ(Send(again), EFI_SUCCESS);
    EXPECT_EQ(Result(again), EFI_TIMEOUT);
    EXPECT_EQ(U32(again, 24), 0u);
  }
}

TEST_F(PolicyHandler, DumpStartAndAbandon) {
  Bytes empty = DumpRequest(0);
  ASSERT_EQ(Send(empty), EFI_SUCCESS);
  EXPECT_EQ(Result(empty), EFI_SUCCESS);
  EXPECT_EQ(U32(empty, 24), 0u);
  EXPECT_EQ(empty[32], 0);
  Bytes none = DumpRequest(1);
  ASSERT_EQ(Send(none), EFI_SUCCESS);
  EXPECT_EQ(Result(none), EFI_TIMEOUT) << "an empty table leaves no dump in progress";

  ASSERT_EQ(Register({u"One"}), EFI_SUCCESS);
  const size_t blocks = PoolBlocks();
  Bytes start = DumpRequest(0);
  ASSERT_EQ(Send(start), EFI_SUCCESS);
  ASSERT_EQ(Result(start), EFI_SUCCESS);
  ASSERT_EQ(Send(start), EFI_SUCCESS) << "a new page 0 replaces the snapshot";
  // One more block, not two: the first snapshot is released when the second start replaces it.
  EXPECT_EQ(PoolBlocks(), blocks + 1);
  Bytes query = Request(2, {0});
  ASSERT_EQ(Send(query), EFI_SUCCESS);
  EXPECT_EQ(PoolBlocks(), blocks) << "another command abandons the dump";
  Bytes page = DumpRequest(1);
  ASSERT_EQ(Send(page), EFI_SUCCESS);
  EXPECT_EQ(Result(page), EFI_TIMEOUT);

  // A refused request does not abandon a dump in progress.
  ASSERT_EQ(Send(start), EFI_SUCCESS);
  // Only the signature is wrong. The dump survives it, and page 1, being the last page, then frees
  // the snapshot.
  Bytes bad = Request(2, {0}, 0x12345678);
  ASSERT_EQ(Send(bad), EFI_SUCCESS);
  page = DumpRequest(1);
  ASSERT_EQ(Send(page), EFI_SUCCESS);
  EXPECT_EQ(Result(page), EFI_SUCCESS);
  EXPECT_EQ(PoolBlocks(), blocks);

  // Zero makes the very next allocation fail, and the faults are cleared right after the request
  // so that later ones run normally.
  machine.Smram().FailAllocationAfter(0);
  ASSERT_EQ(Send(start), EFI_SUCCESS);
  machine.Smram().ClearFaults();
  EXPECT_EQ(Result(start), EFI_OUT_OF_RESOURCES);
  page = DumpRequest(1);
  ASSERT_EQ(Send(page), EFI_SUCCESS);
  EXPECT_EQ(Result(page), EFI_TIMEOUT) << "no snapshot after a failed allocation";
  EXPECT_EQ(PoolBlocks(), blocks);
}

}  // namespace
}  // namespace policy_test
