// The communication-buffer client against a scripted SMI handler: the
// bytes each call lays out, where the buffer lies, and how the answer is
// read back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/guid.h"
#include "platform/machine.h"
#include "platform/variable_client.h"

namespace {

using platform::Bytes;
using platform::VariableClient;

// The sixteen bytes all differ, so a GUID copied to a wrong offset or with its fields in another
// order changes the compared buffer.
constexpr EFI_GUID kGuid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
constexpr EFI_GUID kOtherGuid = {0xA1A2A3A4, 0xB1B2, 0xC1C2, {1, 2, 3, 4, 5, 6, 7, 8}};

// What the scripted handler saw and does.
struct Script {
  Bytes seen;                            // the buffer as it arrived
  uintptr_t address = 0;                 // where it lay
  UINTN size = 0;                        // the size it was told
  bool answer = true;                    // false: leave the buffer untouched
  std::function<void(uint8_t *)> reply;  // writes out fields
  // Copied over the first eight bytes of the buffer after reply has run, so a reply may still
  // choose the status of the call it is serving.
  UINT64 status = EFI_SUCCESS;
};
// The handler is a plain function without captures and reaches the running test through this
// pointer. SetUp sets it before registering the handler, which dereferences it unchecked.
Script *g_script = nullptr;

// Records the request before changing anything, then runs the reply, then writes the status. It
// returns EFI_SUCCESS in either case: a variable service's result travels in the buffer, apart
// from the SMI's own result.
EFI_STATUS EFIAPI ScriptedHandler(EFI_HANDLE, const VOID *, VOID *buffer, UINTN *size) {
  uint8_t *bytes = static_cast<uint8_t *>(buffer);
  g_script->seen.assign(bytes, bytes + *size);
  g_script->address = reinterpret_cast<uintptr_t>(buffer);
  g_script->size = *size;
  // The first eight bytes then still hold what the client sent, which is how a request nobody
  // answered looks to it.
  if (!g_script->answer) return EFI_SUCCESS;
  if (g_script->reply) g_script->reply(bytes);
  // Has to follow the reply: the list test sets the status inside its reply. It overwrites the
  // command, which was already saved in seen.
  std::memcpy(bytes, &g_script->status, 8);
  return EFI_SUCCESS;
}

template <typename T>
void Put(Bytes &bytes, size_t offset, const T &value) {
  if (bytes.size() < offset + sizeof(T)) bytes.resize(offset + sizeof(T), 0);
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}
template <typename T>
void Put(uint8_t *bytes, size_t offset, const T &value) {
  std::memcpy(bytes + offset, &value, sizeof(T));
}
void PutName(Bytes &bytes, size_t offset, std::u16string_view name) {
  for (size_t i = 0; i <= name.size(); ++i)
    Put<uint16_t>(bytes, offset + 2 * i, i < name.size() ? name[i] : 0);
}

// Gives each test a powered machine with the scripted handler registered under the variable
// service's GUID. The machine is declared before the client because the client is constructed from
// it, and so it is also destroyed after it.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.PowerOn();
    g_script = &script;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(machine.Smst()->SmiHandlerRegister(ScriptedHandler, &platform::kVariableServiceGuid,
                                                 &handle),
              EFI_SUCCESS);
  }
  void TearDown() override {
    // Runs after each test of the fixture, so a buffer leaked on an error path, such as an
    // unanswered request, is caught as well as one leaked on success.
    EXPECT_EQ(machine.Services().Pool().LiveBlocks(), 0u) << "a communication buffer was kept";
    g_script = nullptr;
  }

  platform::Machine machine;
  Script script;
  VariableClient client{machine};
};

// Each call's request, byte for byte as the wire layout gives it.
TEST_F(ClientTest, EachCommandIsLaidOutAsTheWireFormatGivesIt) {
  const uint8_t data[3] = {0xD1, 0xD2, 0xD3};
  VAR_CHECK_VARIABLE_PROPERTY property{1, 1, 7, 2, 40};
  struct Case {
    const char *what;
    std::function<EFI_STATUS()> call;
    Bytes expected;
  };
  Bytes get;  // GET_VARIABLE of "Ab" with 5 bytes of room
  Put<UINT64>(get, 0, SMM_VARIABLE_CMD_GET_VARIABLE);
  Put(get, 8, kGuid);
  Put<UINT64>(get, 32, 6);
  Put<UINT64>(get, 40, 5);
  PutName(get, 48, u"Ab");
  get.resize(48 + 6 + 5, 0);
  Bytes set;  // SET_VARIABLE of "Ab", attributes 7, 3 data bytes
  Put<UINT64>(set, 0, SMM_VARIABLE_CMD_SET_VARIABLE);
  Put(set, 8, kGuid);
  Put<UINT32>(set, 24, 7);
  Put<UINT64>(set, 32, 6);
  Put<UINT64>(set, 40, 3);
  PutName(set, 48, u"Ab");
  set.insert(set.end(), data, data + 3);
  Bytes next;  // GET_NEXT_VARIABLE_NAME from "Ab" with 8 bytes of room
  Put<UINT64>(next, 0, SMM_VARIABLE_CMD_GET_NEXT_VARIABLE_NAME);
  Put<UINT64>(next, 8, 8);
  Put(next, 16, kGuid);
  PutName(next, 32, u"Ab");
  next.resize(40, 0);
  Bytes query;
  Put<UINT64>(query, 0, SMM_VARIABLE_CMD_QUERY_VARIABLE_INFO);
  Put<UINT32>(query, 8, 3);
  query.resize(40, 0);
  Bytes lock;
  Put<UINT64>(lock, 0, SMM_VARIABLE_CMD_REQUEST_LOCK);
  Put<UINT64>(lock, 8, 6);
  Put(lock, 16, kGuid);
  PutName(lock, 32, u"Ab");
  Bytes runtime, guard;
  Put<UINT64>(runtime, 0, SMM_VARIABLE_CMD_ENTER_RUNTIME);
  Put<UINT64>(guard, 0, SMM_VARIABLE_CMD_ARM_WRITE_GUARD);
  Bytes pset;
  Put<UINT64>(pset, 0, SMM_VARIABLE_CMD_PROPERTY_SET);
  Put(pset, 8, kGuid);
  Put<UINT64>(pset, 24, 6);
  Put(pset, 32, property);
  PutName(pset, 56, u"Ab");
  Bytes pget = pset;
  Put<UINT64>(pget, 0, SMM_VARIABLE_CMD_PROPERTY_GET);
  Put(pget, 32, VAR_CHECK_VARIABLE_PROPERTY{});

  uint8_t room[8];
  UINTN room_size = 5;
  char16_t name[4] = u"Ab";
  UINTN name_size = 8;
  EFI_GUID guid = kGuid;
  UINT64 a, b, c;
  VAR_CHECK_VARIABLE_PROPERTY out{};
  Case cases[] = {
      {"get", [&] { return client.GetVariable(u"Ab", kGuid, nullptr, &room_size, room); }, get},
      {"set", [&] { return client.SetVariable(u"Ab", kGuid, 7, 3, data); }, set},
      {"next",
       [&] {
         return client.GetNextVariableName(&name_size, reinterpret_cast<CHAR16 *>(name), &guid);
       },
       next},
      {"query", [&] { return client.QueryVariableInfo(3, &a, &b, &c); }, query},
      {"lock", [&] { return client.RequestLock(u"Ab", kGuid); }, lock},
      {"runtime", [&] { return client.EnterRuntime(); }, runtime},
      {"guard", [&] { return client.ArmWriteGuard(); }, guard},
      {"property set", [&] { return client.PropertySet(u"Ab", kGuid, property); }, pset},
      {"property get", [&] { return client.PropertyGet(u"Ab", kGuid, &out); }, pget},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    script.seen.clear();
    script.status = EFI_WRITE_PROTECTED;
    EXPECT_EQ(c.call(), EFI_WRITE_PROTECTED);
    EXPECT_EQ(script.seen, c.expected);
    EXPECT_EQ(script.size, c.expected.size());
    EXPECT_EQ(script.address % 8, 0u);
    EXPECT_FALSE(machine.Smram().Overlaps(script.address, script.size));
  }
}

TEST_F(ClientTest, OutFieldsAreReadBack) {
  // GET_VARIABLE: attributes, data and the size reported.
  script.reply = [](uint8_t *b) {
    Put<UINT32>(b, 24, 0x7);
    Put<UINT64>(b, 40, 2);
    // The name "Ab" takes 6 bytes after the 48-byte fixed part, so the data begins at 54.
    b[48 + 6] = 0xAA;
    b[48 + 7] = 0xBB;
  };
  uint8_t data[4] = {};
  // The caller offers 4 bytes and the handler reports 2, so the size must come back from the field
  // at 40.
  UINTN size = sizeof(data);
  UINT32 attributes = 0;
  EXPECT_EQ(client.GetVariable(u"Ab", kGuid, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(attributes, 7u);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(data[0], 0xAA);
  EXPECT_EQ(data[1], 0xBB);

  // EFI_BUFFER_TOO_SMALL carries the size needed and copies no data.
  script.status = EFI_BUFFER_TOO_SMALL;
  // The request ends at 54 here, so 300 is a size to report and not a count of bytes to copy.
  script.reply = [](uint8_t *b) { Put<UINT64>(b, 40, 300); };
  size = 0;
  EXPECT_EQ(client.GetVariable(u"Ab", kGuid, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 300u);

  // GET_NEXT_VARIABLE_NAME: the next name, its GUID and size.
  script.status = EFI_SUCCESS;
  // The status was set back to EFI_SUCCESS first, since the script keeps its values from one call
  // to the next. The size 4 is "Z" with its terminator.
  script.reply = [](uint8_t *b) {
    Put<UINT64>(b, 8, 4);
    Put(b, 16, kOtherGuid);
    Put<uint16_t>(b, 32, u'Z');
    Put<uint16_t>(b, 34, 0);
  };
  char16_t name[8] = u"Ab";
  UINTN name_size = sizeof(name);
  EFI_GUID guid = kGuid;
  EXPECT_EQ(client.GetNextVariableName(&name_size, reinterpret_cast<CHAR16 *>(name), &guid),
            EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Z");
  EXPECT_EQ(name_size, 4u);
  EXPECT_TRUE(platform::SameGuid(guid, kOtherGuid));

  // QUERY_VARIABLE_INFO: the three sizes.
  script.reply = [](uint8_t *b) {
    Put<UINT64>(b, 16, 1000);
    Put<UINT64>(b, 24, 600);
    Put<UINT64>(b, 32, 200);
  };
  UINT64 maximum = 0, remaining = 0, largest = 0;
  EXPECT_EQ(client.QueryVariableInfo(7, &maximum, &remaining, &largest), EFI_SUCCESS);
  EXPECT_EQ(maximum, 1000u);
  EXPECT_EQ(remaining, 600u);
  EXPECT_EQ(largest, 200u);

  // PROPERTY_GET: the 24 bytes at 32.
  script.reply = [](uint8_t *b) { Put(b, 32, VAR_CHECK_VARIABLE_PROPERTY{1, 1, 3, 4, 9}); };
  VAR_CHECK_VARIABLE_PROPERTY property{};
  EXPECT_EQ(client.PropertyGet(u"Ab", kGuid, &property), EFI_SUCCESS);
  EXPECT_EQ(property.Attributes, 3u);
  EXPECT_EQ(property.MaxSize, 9u);
}

TEST_F(ClientTest, AnUnansweredRequestIsNoResponse) {
  // The handler is registered and runs, and its own return is EFI_SUCCESS. The missing answer
  // shows in the buffer alone.
  script.answer = false;
  EXPECT_EQ(client.EnterRuntime(), EFI_NO_RESPONSE);
  UINTN size = 0;
  EXPECT_EQ(client.GetVariable(u"Ab", kGuid, nullptr, &size, nullptr), EFI_NO_RESPONSE);
}

// Doesn't use the fixture, whose SetUp would register a handler. The named call folds the failed
// SMI into EFI_NO_RESPONSE, while Send reports the SMI's own status.
TEST(Client, WithoutAHandlerThereIsNoResponse) {
  platform::Machine bare;
  bare.PowerOn();
  VariableClient nobody(bare);
  EXPECT_EQ(nobody.ArmWriteGuard(), EFI_NO_RESPONSE);
  EXPECT_EQ(nobody.Send(platform::request::Command(SMM_VARIABLE_CMD_ENTER_RUNTIME)).smi,
            EFI_NOT_FOUND);
}

TEST_F(ClientTest, RawRequestsKeepTheirBytesSizeAndAlignment) {
  const Bytes request = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (size_t misalign = 0; misalign < 8; ++misalign) {
    SCOPED_TRACE(misalign);
    // With the buffer left untouched, the reply's bytes must equal the request, so one comparison
    // checks both the way in and the way out.
    script.answer = false;
    platform::RawReply reply = client.Send(request, misalign);
    EXPECT_EQ(reply.smi, EFI_SUCCESS);
    EXPECT_EQ(script.address % 8, misalign);
    EXPECT_EQ(script.size, request.size());
    EXPECT_EQ(script.seen, request);
    EXPECT_EQ(reply.bytes, request);
  }
  // The observer sees the buffer itself, just before the SMI.
  uint8_t *observed = nullptr;
  // Changing the last byte shows the order: the handler records 0x77, so the observer ran first
  // and on the same memory.
  client.OnSmi([&](uint8_t *buffer, size_t size) {
    observed = buffer;
    buffer[size - 1] = 0x77;
  });
  // With a misalignment of 4 the observer must get the shifted start of the request, the address
  // the handler sees.
  client.Send(request, 4);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(observed), script.address);
  EXPECT_EQ(script.seen.back(), 0x77);
}

TEST_F(ClientTest, ListFollowsTheEnumerationAndGrowsTheNameBuffer) {
  // Three variables; the handler asks for more room when the name does not
  // fit, as the service does.
  const std::u16string names[] = {u"A", u"LongerName", u"B"};
  // An empty name starts at entry 0, "A" is found at 0 and leads to 1, and "B" at 2 leads to 3,
  // the end. Setting the status in here works because the handler copies it out afterwards.
  script.reply = [&](uint8_t *b) {
    // The room must be read before the same field is overwritten with the size needed.
    UINT64 room;
    std::memcpy(&room, b + 8, 8);
    const char16_t *current = reinterpret_cast<const char16_t *>(b + 32);
    size_t next = 0;
    if (current[0] != 0) {
      while (next < 3 && names[next] != std::u16string(current)) ++next;
      ++next;
    }
    if (next == 3) {
      script.status = EFI_NOT_FOUND;
      return;
    }
    // In bytes with the terminator: "A" needs 4, "LongerName" needs 22. It is stored before the
    // comparison, so a too-small answer also carries it.
    const UINT64 needed = (names[next].size() + 1) * 2;
    Put<UINT64>(b, 8, needed);
    if (needed > room) {
      script.status = EFI_BUFFER_TOO_SMALL;
      return;
    }
    // Clears the EFI_BUFFER_TOO_SMALL that an earlier call may have left in the script.
    script.status = EFI_SUCCESS;
    std::memcpy(b + 32, names[next].c_str(), needed);
    Put(b, 16, kGuid);
  };
  std::vector<VariableClient::Name> listed;
  // The enumeration ends with EFI_NOT_FOUND, which List takes as the end and turns into success.
  ASSERT_EQ(client.List(&listed), EFI_SUCCESS);
  ASSERT_EQ(listed.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(listed[i].name, names[i]);
}

}  // namespace
