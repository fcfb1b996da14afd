// The board's variable hooks through the communication buffer, against the
// board item service model: each row stores some variables, gives the board
// some settings, sends one read or write and checks the answer, the value
// and what the hooks handed the board.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/board_items.h"
#include "tests/system_fixture.h"

namespace system_test {
namespace {

constexpr EFI_GUID kSetup = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID kSaSetup = {
    0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
constexpr EFI_GUID kItemControl = {
    0x0024FD50, 0x3BC1, 0x436C, {0xBD, 0xDD, 0x2C, 0x92, 0x51, 0x5C, 0x12, 0x85}};
constexpr EFI_GUID kFlagTable = {
    0x4229A693, 0x587D, 0x45D7, {0xBD, 0xC6, 0x41, 0xAB, 0xBF, 0x49, 0x56, 0xF5}};
constexpr EFI_GUID kBootFlow = {
    0xEF152FB4, 0x7B2F, 0x427D, {0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64}};
constexpr EFI_GUID kBrowserState = {
    0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}};
constexpr EFI_GUID kSavedFlag = {
    0xD53AB180, 0xEACD, 0x4C2B, {0xBA, 0x2C, 0x7B, 0xDC, 0xA9, 0x7F, 0x51, 0x7B}};
constexpr EFI_GUID kSaved = {
    0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}};

using Kind = platform::BoardItemService::Call::Kind;

// Bytes 0, 1, 2, ... (mod 251) from `first` on: every offset tells apart.
Bytes Pattern(size_t size, uint8_t first = 1) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>((first + i) % 251);
  return bytes;
}
// Works on its own copy, so the shared constants stay as they are. The field must end within
// bytes: With(Bytes(31), 0, {1, 0}) sets the first two of 31.
Bytes With(Bytes bytes, size_t offset, Bytes field) {
  std::copy(field.begin(), field.end(), bytes.begin() + offset);
  return bytes;
}
Bytes Slice(const Bytes &bytes, size_t offset, size_t size) {
  return Bytes(bytes.begin() + offset, bytes.begin() + offset + size);
}

const Bytes kSetupValue = Pattern(3388);
const Bytes kSaSetupLong = Pattern(1002, 7);
const Bytes kSaSetupShort = Pattern(400, 9);
const Bytes kAppended(400, 0xEE);
Bytes Joined(Bytes front, const Bytes &back) {
  front.insert(front.end(), back.begin(), back.end());
  return front;
}
const Bytes kFlags = With(Pattern(33, 40), 1, {1});
const Bytes kSavedState = Pattern(163, 90);

struct Stored {
  const char16_t *name;
  EFI_GUID guid;
  UINT32 attributes;
  Bytes data;
};

// One call the board must see, at its place in the sequence. For a kGet the value stays empty and
// is not compared.
struct ExpectedCall {
  Kind kind;
  uint64_t item;
  Bytes value;  // what SetItem was handed
  EFI_STATUS status;
};

// The rows fill this by position, so the order of the members is part of the table: inserting one
// shifts the values behind it. Members left out at the end of a row keep their defaults.
struct HookCase {
  const char *what;
  std::vector<Stored> stored;
  std::vector<std::pair<uint64_t, Bytes>> items;  // the board's settings
  std::vector<uint64_t> refused;
  bool service = true;
  // The request: a read with `room` bytes, or a write of `write`.
  const char16_t *name;
  EFI_GUID guid;
  // Set for a read, nullopt for a write; this alone picks the branch in the test.
  std::optional<UINTN> room;
  Bytes write;
  UINT32 write_attributes = kNvBsRt;
  // The answer; for a read the size reported and the data, for a write the
  // value read back afterwards (absent: not stored).
  EFI_STATUS status;
  // For a read that does not fit, this is the size needed and not the room given: 3388 for a room
  // of 3000.
  UINTN size = 0;
  std::optional<Bytes> value;
  std::optional<UINT32> attributes;
  // The board item service's calls during the request, when the row checks
  // them.
  std::optional<std::vector<ExpectedCall>> calls;
};

std::vector<ExpectedCall> SaSetupSets(const Bytes &data, std::vector<uint64_t> items,
                                      uint64_t refused = 0) {
  const std::pair<uint64_t, std::pair<size_t, size_t>> fields[] = {{0x8000000000007001, {250, 1}},
                                                                   {0x8000000000007002, {1001, 1}},
                                                                   {0x8000000000007003, {251, 31}},
                                                                   {0x8000000000007004, {282, 31}},
                                                                   {0x8000000000007005, {313, 31}}};
  std::vector<ExpectedCall> calls;
  for (const auto &[item, field] : fields) {
    if (std::find(items.begin(), items.end(), item) == items.end()) continue;
    const bool refuse = item == refused;
    calls.push_back({Kind::kSet, item, Slice(data, field.first, field.second),
                     refuse ? EFI_WRITE_PROTECTED : EFI_SUCCESS});
    if (refuse) calls.push_back({Kind::kGet, item, {}, EFI_SUCCESS});
  }
  return calls;
}

const std::vector<std::pair<uint64_t, Bytes>> kSaSetupItems = {{0x8000000000007001, Bytes(1)},
                                                               {0x8000000000007002, Bytes(1)},
                                                               {0x8000000000007003, Bytes(31)},
                                                               {0x8000000000007004, Bytes(31)},
                                                               {0x8000000000007005, Bytes(31)}};
const std::vector<uint64_t> kAllSaSetup = {0x8000000000007001, 0x8000000000007002,
                                           0x8000000000007003, 0x8000000000007004,
                                           0x8000000000007005};

const HookCase kCases[] = {
    {"Setup read with a live field",
     {{u"Setup", kSetup, kNvBsRt, kSetupValue}},
     {{0x800000000000700B, {0xEE}}},
     {},
     true,
     u"Setup",
     kSetup,
     4000,
     {},
     kNvBsRt,
     EFI_SUCCESS,
     3388,
     With(kSetupValue, 3289, {0xEE}),
     kNvBsRt},
    {"Setup read without the service",
     {{u"Setup", kSetup, kNvBsRt, kSetupValue}},
     {{0x800000000000700B, {0xEE}}},
     {},
     false,
     u"Setup",
     kSetup,
     4000,
     {},
     kNvBsRt,
     EFI_SUCCESS,
     3388,
     kSetupValue},
    {"Setup read into a small buffer",
     {{u"Setup", kSetup, kNvBsRt, kSetupValue}},
     {{0x800000000000700B, {0xEE}}},
     {},
     true,
     u"Setup",
     kSetup,
     3000,
     {},
     kNvBsRt,
     EFI_BUFFER_TOO_SMALL,
     3388},
    {"a value of the wrong size",
     {{u"Setup", kSetup, kNvBsRt, kSetupValue}},
     {{0x800000000000700B, {0xEE, 0xEF}}},
     {},
     true,
     u"Setup",
     kSetup,
     4000,
     {},
     kNvBsRt,
     EFI_SUCCESS,
     3388,
     kSetupValue},
    {"a short Mt86Report1",
     {{u"Mt86Report1", kSetup, kNvBsRt, Pattern(100)}},
     {{0x800000000000700D, Bytes(180, 0xAB)}},
     {},
     true,
     u"Mt86Report1",
     kSetup,
     200,
     {},
     kNvBsRt,
     EFI_SUCCESS,
     100,
     Pattern(100)},
    {"a whole Mt86Report2",
     {{u"Mt86Report2", kSetup, kNvBsRt, Pattern(190)}},
     {{0x800000000000700E, Bytes(180, 0xAB)}},
     {},
     true,
     u"Mt86Report2",
     kSetup,
     200,
     {},
     kNvBsRt,
     EFI_SUCCESS,
     190,
     With(Pattern(190), 0, Bytes(180, 0xAB))},
    {"SaSetup of 1002 bytes written",
     {},
     kSaSetupItems,
     {},
     true,
     u"SaSetup",
     kSaSetup,
     std::nullopt,
     kSaSetupLong,
     kNvBsRt,
     EFI_SUCCESS,
     0,
     kSaSetupLong,
     std::nullopt,
     SaSetupSets(kSaSetupLong, kAllSaSetup)},
    {"SaSetup of 400 bytes written",
     {},
     kSaSetupItems,
     {},
     true,
     u"SaSetup",
     kSaSetup,
     std::nullopt,
     kSaSetupShort,
     kNvBsRt,
     EFI_SUCCESS,
     0,
     kSaSetupShort,
     std::nullopt,
     SaSetupSets(kSaSetupShort,
                 {0x8000000000007001, 0x8000000000007003, 0x8000000000007004, 0x8000000000007005})},
    // The appended bytes sit after the old end: the board gets the fields of
    // the whole value, none of them from the appended bytes.
    {"SaSetup appended",
     {{u"SaSetup", kSaSetup, kNvBsRt, kSaSetupLong}},
     kSaSetupItems,
     {},
     true,
     u"SaSetup",
     kSaSetup,
     std::nullopt,
     kAppended,
     kNvBsRt | EFI_VARIABLE_APPEND_WRITE,
     EFI_SUCCESS,
     0,
     Joined(kSaSetupLong, kAppended),
     std::nullopt,
     SaSetupSets(Joined(kSaSetupLong, kAppended), kAllSaSetup)},
    {"SaSetup write that fails",
     {},
     kSaSetupItems,
     {},
     true,
     u"SaSetup",
     kSaSetup,
     std::nullopt,
     kSaSetupLong,
     EFI_VARIABLE_RUNTIME_ACCESS,
     EFI_INVALID_PARAMETER,
     0,
     std::nullopt,
     std::nullopt,
     std::vector<ExpectedCall>{}},
    {"a value the board refuses",
     {},
     kSaSetupItems,
     {0x8000000000007003},
     true,
     u"SaSetup",
     kSaSetup,
     std::nullopt,
     kSaSetupLong,
     kNvBsRt,
     EFI_SUCCESS,
     0,
     With(kSaSetupLong, 251, Bytes(31)),
     std::nullopt,
     SaSetupSets(kSaSetupLong, kAllSaSetup, 0x8000000000007003)},
    {"BootFlow 6 swallowed",
     {{u"SIBoardItemControl", kItemControl, kNvBsRt, With(Bytes(31), 0, {1, 0})},
      {u"BootFlow", kBootFlow, kNvBsRt, {2, 0, 0, 0}}},
     {},
     {},
     true,
     u"BootFlow",
     kBootFlow,
     std::nullopt,
     {6, 0, 0, 0},
     kNvBsRt,
     EFI_SUCCESS,
     0,
     Bytes{2, 0, 0, 0}},
    {"BootFlow 5 stored",
     {{u"SIBoardItemControl", kItemControl, kNvBsRt, With(Bytes(31), 0, {1, 0})},
      {u"BootFlow", kBootFlow, kNvBsRt, {2, 0, 0, 0}}},
     {},
     {},
     true,
     u"BootFlow",
     kBootFlow,
     std::nullopt,
     {5, 0, 0, 0},
     kNvBsRt,
     EFI_SUCCESS,
     0,
     Bytes{5, 0, 0, 0}},
    {"BootFlow 6 stored when the control says so",
     {{u"SIBoardItemControl", kItemControl, kNvBsRt, With(Bytes(31), 0, {1, 1})},
      {u"BootFlow", kBootFlow, kNvBsRt, {2, 0, 0, 0}}},
     {},
     {},
     true,
     u"BootFlow",
     kBootFlow,
     std::nullopt,
     {6, 0, 0, 0},
     kNvBsRt,
     EFI_SUCCESS,
     0,
     Bytes{6, 0, 0, 0}},
    {"SIBoardItemControl from the flag table",
     {{u"SIBoardItemControl", kItemControl, kNvBsRt, Bytes(31)},
      {u"SIBoardFlagTable", kFlagTable, kNvBsRt, kFlags}},
     {},
     {},
     true,
     u"SIBoardItemControl",
     kItemControl,
     64,
     {},
     kNvBsRt,
     EFI_SUCCESS,
     31,
     Slice(kFlags, 2, 31),
     0u},
    {"SIBoardItemControl from the flag table, small buffer",
     {{u"SIBoardFlagTable", kFlagTable, kNvBsRt, kFlags}},
     {},
     {},
     true,
     u"SIBoardItemControl",
     kItemControl,
     30,
     {},
     kNvBsRt,
     EFI_BUFFER_TOO_SMALL,
     31},
    {"SIBoardItemControl as stored",
     {{u"SIBoardItemControl", kItemControl, kNvBsRt, Bytes(31, 3)},
      {u"SIBoardFlagTable", kFlagTable, kNvBsRt, With(kFlags, 1, {0})}},
     {},
     {},
     true,
     u"SIBoardItemControl",
     kItemControl,
     64,
     {},
     kNvBsRt,
     EFI_SUCCESS,
     31,
     Bytes(31, 3),
     kNvBsRt},
    {"ZORUIBSetup from the saved copy",
     {{u"ZORUIBSetup", kBrowserState, kNvBs, Bytes(81)},
      {u"KOVAPSWFlagTable", kSavedFlag, kNvBsRt, {1, 0}},
      {u"SaveZORUIBSetup", kSaved, kNvBsRt, kSavedState}},
     {},
     {},
     true,
     u"ZORUIBSetup",
     kBrowserState,
     100,
     {},
     kNvBsRt,
     EFI_SUCCESS,
     81,
     Slice(kSavedState, 1, 81),
     kNvBsRt},
    {"ZORUIBSetup as stored",
     {{u"ZORUIBSetup", kBrowserState, kNvBs, Bytes(81, 4)},
      {u"KOVAPSWFlagTable", kSavedFlag, kNvBsRt, {0, 1}},
      {u"SaveZORUIBSetup", kSaved, kNvBsRt, kSavedState}},
     {},
     {},
     true,
     u"ZORUIBSetup",
     kBrowserState,
     100,
     {},
     kNvBsRt,
     EFI_SUCCESS,
     81,
     Bytes(81, 4),
     kNvBs},
};

class BoardHookTest : public SystemTest, public ::testing::WithParamInterface<HookCase> {
 protected:
  // items is destroyed before the inherited machine, so the machine has to let go of it here. This
  // also runs for the row that never attached it.
  void TearDown() override {
    SystemTest::TearDown();
    machine.Detach(items);
  }
  platform::BoardItemService items;
};

TEST_P(BoardHookTest, Answers) {
  const HookCase &c = GetParam();
  if (c.service) machine.Attach(items);
  Boot(platform::BootPhase::kDriverStarted);
  // The board's settings come after the stored variables, whose writes
  // would hand it their fields.
  for (const Stored &s : c.stored)
    ASSERT_EQ(Write(s.name, s.guid, s.attributes, s.data), EFI_SUCCESS);
  for (const auto &[item, value] : c.items) items.Put(item, value);
  for (uint64_t item : c.refused) items.Refuse(item);
  items.ClearCalls();

  if (c.room) {
    Bytes buffer(*c.room, 0xCC);
    UINTN size = buffer.size();
    UINT32 attributes = 0;
    EXPECT_EQ(Client().GetVariable(c.name, c.guid, &attributes, &size, buffer.data()), c.status);
    EXPECT_EQ(size, c.size);
    if (c.value) EXPECT_EQ(Slice(buffer, 0, size), *c.value);
    if (c.attributes) EXPECT_EQ(attributes, *c.attributes);
    return;
  }
  EXPECT_EQ(Write(c.name, c.guid, c.write_attributes, c.write), c.status);
  if (c.calls) {
    const auto &calls = items.Calls();
    ASSERT_EQ(calls.size(), c.calls->size());
    for (size_t i = 0; i < calls.size(); i++) {
      const ExpectedCall &expected = (*c.calls)[i];
      EXPECT_EQ(calls[i].kind, expected.kind) << "call " << i;
      EXPECT_EQ(calls[i].item_id, expected.item) << "call " << i;
      EXPECT_EQ(calls[i].status, expected.status) << "call " << i;
      if (expected.kind == Kind::kSet) EXPECT_EQ(calls[i].value, expected.value) << "call " << i;
    }
  }
  // The value as read back, with the board's live fields in place.
  platform::VariableClient::Value stored = Read(c.name, c.guid);
  if (c.value) {
    EXPECT_EQ(stored.status, EFI_SUCCESS);
    EXPECT_EQ(stored.data, *c.value);
  } else {
    EXPECT_EQ(stored.status, EFI_NOT_FOUND);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BoardHookTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HookCase> &info) {
                           std::string name;
                           // A test name may not hold spaces or punctuation, so "BootFlow 6
                           // swallowed" becomes BootFlow_6_swallowed. The cast is needed because
                           // isalnum is undefined for a negative char.
                           for (const char *p = info.param.what; *p != 0; p++)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
}  // namespace system_test
