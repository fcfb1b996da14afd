// The power-loss sweep: a scripted workload on the flash-backed main store
// (creates, updates, append-writes, deletes, and enough traffic for several
// compactions) is cut at every programmed byte and every block erase in
// turn. After each cut the platform is power-cycled and the store started
// again; it must load, hold the last committed value of every variable but
// the one being written (which holds its old or its new value), accept a
// write and survive one more power cycle.
//
// The workload runs in sessions of a few writes with a power cycle between
// them, so that a cut replays only its own session: the flash is set back
// to what it held at the session's start and the session runs again up to
// the cut.
//
// Writes go through a small stand-in for the SetVariable pipeline:
// lookup, recovery, consistency test, create/update/delete, and on a full
// or inconsistent store a compaction into a fresh image that already holds
// the new value.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/firmware_volume.h"
#include "store/compaction.h"
#include "store/scratch_pool.h"
#include "tests/fixture/store_values.h"
#include "tests/nvram_board.h"
#include "uefi/guids.h"

using fixture::Bytes;

namespace {

constexpr size_t kAreaSize = 0x4000;  // four blocks per area

enum class Kind { kSet, kAppend, kDelete };

struct Op {
  Kind kind;
  std::u16string name;
  EFI_GUID guid;
  Bytes data;
};

using Key = std::pair<std::u16string, std::string>;  // name, GUID bytes
Key KeyOf(const std::u16string &name, const EFI_GUID &guid) {
  return {name, std::string(reinterpret_cast<const char *>(&guid), sizeof(guid))};
}
using Model = std::map<Key, Bytes>;

// What a write does to the committed values.
void ApplyToModel(Model &model, const Op &op) {
  const Key key = KeyOf(op.name, op.guid);
  switch (op.kind) {
    case Kind::kSet: model[key] = op.data; break;
    case Kind::kAppend: {
      Bytes &value = model[key];
      value.insert(value.end(), op.data.begin(), op.data.end());
      break;
    }
    case Kind::kDelete: model.erase(key); break;
  }
}

// The write path of the SetVariable pipeline, reduced to what the store
// engine needs. Counts the compactions and where their write-backs lie
// among the flash events.
class Pipeline {
 public:
  explicit Pipeline(platform::FlashDevice &flash) : flash_(flash) {}

  EFI_STATUS Write(const Op &op) {
    StoreDescriptor *main = gStoreSet.MainStore;
    UINT32 attributes = fixture::kNvBs | (op.kind == Kind::kAppend ? EFI_VARIABLE_APPEND_WRITE : 0);
    NvarHeader *head = nullptr;
    UINTN length = 0;
    for (int reloads = 0;; reloads++) {
      head = LookupVariableInStore(op.name.c_str(), &op.guid, &length, main);
      EFI_STATUS status = RecoverStore(main);
      if (EFI_ERROR(status)) return status;
      if (status != STORE_STATUS_RELOADED && status != STORE_STATUS_MEDIA_CHANGED) break;
      if (reloads == 1) return EFI_DEVICE_ERROR;
    }
    const BOOLEAN consistent = IsStoreConsistent(main);
    if (op.kind == Kind::kDelete) {
      return head == nullptr ? EFI_NOT_FOUND : DeleteVariableRecord(head, main);
    }
    TrailerInfo info{};
    EFI_STATUS status = EFI_OUT_OF_RESOURCES;
    if (consistent && head == nullptr) {
      status = CreateVariableRecord(op.name.c_str(), &op.guid, attributes, op.data.size(),
                                    op.data.data(), main, nullptr, &info, nullptr, 0);
    } else if (consistent) {
      status = UpdateVariableData(head, length, attributes, op.data.size(), op.data.data(),
                                  ChainTail(head, main), &info, main, main->AccessOps);
    }
    if (!consistent || status == EFI_OUT_OF_RESOURCES ||
        (status == EFI_DEVICE_ERROR && !IsStoreConsistent(main))) {
      status = Compact(op, attributes, head, length);
    }
    return status;
  }

  int compactions = 0;
  // Flash events (from the counters' CutPoints) spanned by each write-back.
  std::vector<std::pair<uint64_t, uint64_t>> write_backs;

 private:
  EFI_STATUS Compact(const Op &op, UINT32 attributes, NvarHeader *head, UINTN length) {
    StoreDescriptor *main = gStoreSet.MainStore;
    Bytes existing;
    if (head != nullptr) {
      UINTN size = 0;
      const UINT8 *data = LatestDataOf(head, length, main, &size);
      if (data != nullptr) existing.assign(data, data + size);
      head->Flags &= static_cast<UINT8>(~RECORD_FLAG_VALID);  // in the image only
    }
    const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
    TrailerInfo info{};
    StoreDescriptor fresh{};
    EFI_STATUS status = CopyIntoFreshImage(main, nullptr, nullptr, &fresh, nullptr);
    if (!EFI_ERROR(status)) {
      status = CreateVariableRecord(op.name.c_str(), &op.guid, attributes, op.data.size(),
                                    op.data.data(), &fresh, nullptr, &info,
                                    append ? existing.data() : nullptr, append ? existing.size() : 0);
      if (!EFI_ERROR(status)) {
        compactions++;
        const uint64_t start = flash_.Counters().CutPoints();
        status = WriteBackImage(main, &fresh);
        write_backs.emplace_back(start, flash_.Counters().CutPoints());
      }
      ScratchRelease(fresh.StoreBase);
    }
    if (EFI_ERROR(status)) {
      if (head != nullptr) head->Flags |= RECORD_FLAG_VALID;
      RecoverStore(main);
    }
    return status;
  }

  platform::FlashDevice &flash_;
};

// A deterministic script: sessions of a few writes over variables of
// several sizes, name forms and vendor GUIDs.
std::vector<std::vector<Op>> Script() {
  const EFI_GUID a = fixture::kVendorA;
  const EFI_GUID b = fixture::kVendorB;
  const EFI_GUID &global = gEfiGlobalVariableGuid;
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7FFF;
  };
  auto bytes = [&](size_t size) {
    Bytes data(size);
    for (uint8_t &byte : data) byte = uint8_t(next());
    return data;
  };
  std::vector<std::vector<Op>> sessions;
  for (int s = 0; s < 80; s++) {
    std::vector<Op> ops;
    ops.push_back({Kind::kSet, u"Counter", a, bytes(4)});
    ops.push_back({Kind::kAppend, u"BootOrder", global, bytes(2)});
    switch (s % 4) {
      case 0: ops.push_back({Kind::kSet, u"Blob", b, bytes(300 + next() % 300)}); break;
      case 1: ops.push_back({Kind::kSet, u"Z\u00e4hler", a, bytes(1 + next() % 24)}); break;
      case 2: ops.push_back({Kind::kSet, u"\u03a9mega", b, bytes(1 + next() % 40)}); break;
      case 3: ops.push_back({Kind::kSet, u"Lang", a, bytes(3)}); break;
    }
    // A variable under a vendor GUID of its own, created, then deleted a
    // few sessions later.
    const std::u16string temp = u"Temp" + std::u16string(1, char16_t(u'A' + s % 26));
    ops.push_back({Kind::kSet, temp, fixture::NumberedGuid(s % 5), bytes(8 + next() % 60)});
    if (s >= 3) {
      const int old = s - 3;
      ops.push_back({Kind::kDelete, u"Temp" + std::u16string(1, char16_t(u'A' + old % 26)),
                     fixture::NumberedGuid(old % 5), {}});
    }
    if (s % 11 == 10) ops.push_back({Kind::kDelete, u"BootOrder", global, {}});
    sessions.push_back(ops);
  }
  return sessions;
}

// The built-in defaults the first start takes in: a "StdDefaults" that
// gives "Lang" a default.
Bytes BuiltInDefaults() {
  fixture::StoreImage defaults(0x100);
  defaults.Put({.name = u"Lang", .guid = fixture::kVendorA, .data = {'e', 'n', 'g'}});
  fixture::StoreImage image(0x400);
  image.Put(fixture::DefaultsVariable(u"StdDefaults", defaults));
  return image.bytes;
}

class PowerLossSweep : public ::testing::TestWithParam<bool> {
 protected:
  PowerLossSweep() : board(kAreaSize, GetParam()), volume(gBuiltInDefaultsFileGuid, BuiltInDefaults()) {
    board.machine.Attach(volume);
    board.scratch_pool_size = 3 * kAreaSize;
  }
  ~PowerLossSweep() override {
    board.machine.PowerOff();
    board.machine.Detach(volume);
  }

  // Every variable the store holds, by name and GUID.
  static Model StoreContent() {
    Model content;
    StoreDescriptor *main = gStoreSet.MainStore;
    static CHAR16 name[kAreaSize / 2];
    static UINT8 value[kAreaSize];
    name[0] = 0;
    EFI_GUID guid{};
    for (;;) {
      UINTN size = sizeof(name);
      if (NextNameInStore(&size, name, &guid, main) != EFI_SUCCESS) break;
      UINTN length = sizeof(value);
      if (LookupAndReadVariable(name, &guid, nullptr, &length, value, main, nullptr) == EFI_SUCCESS)
        content[KeyOf(name, guid)] = Bytes(value, value + length);
    }
    return content;
  }

  // What differs between the store and the model; the variable of `pending`
  // (when given) may hold either its value in the model or the one in
  // `after`, the model once the write is done. Empty when nothing differs.
  static std::string Mismatch(const Model &model, const Op *pending = nullptr,
                              const Model &after = {}) {
    Model content = StoreContent();
    if (pending != nullptr) {
      const Key key = KeyOf(pending->name, pending->guid);
      auto held = content.find(key);
      auto was = model.find(key);
      auto will = after.find(key);
      auto same = [&](Model::const_iterator it, const Model &m) {
        return (it == m.end() && held == content.end()) ||
               (it != m.end() && held != content.end() && it->second == held->second);
      };
      if (!same(was, model) && !same(will, after)) return "the variable being written";
      Model rest = content;
      rest.erase(key);
      Model expected = model;
      expected.erase(key);
      return rest == expected ? "" : "a variable not being written";
    }
    return content == model ? "" : "the store's variables";
  }

  nvram_test::NvramBoard board;
  platform::FirmwareVolume volume;
};

TEST_P(PowerLossSweep, EveryCutPointLeavesAStoreThatLoadsWithCommittedValues) {
  const bool spare = GetParam();
  const auto sessions = Script();
  const std::u16string probe = u"Probe";
  const EFI_GUID probe_guid = fixture::kVendorB;

  // The starting point, not swept: blank areas formatted, the built-in
  // defaults taken in, and a store that earlier use has left nearly full of
  // superseded values, so that the workload's first compaction comes soon.
  ASSERT_EQ(board.Start(), EFI_SUCCESS);
  {
    Pipeline pipeline(*board.flash);
    for (uint8_t i = 0; StoreFreeSpace(gStoreSet.MainStore) > 1500; i++) {
      ASSERT_EQ(pipeline.Write({Kind::kSet, u"History", fixture::kVendorA, Bytes(250, i)}),
                EFI_SUCCESS);
    }
    ASSERT_EQ(pipeline.compactions, 0);
  }
  Model model = StoreContent();
  ASSERT_EQ(model.size(), 2u) << "\"StdDefaults\" and \"History\"";

  // The recording run: the flash at each session's start, the model after
  // it, and where in each session the write-backs lie.
  struct Session {
    Bytes flash;
    Model before;
    uint64_t events;
    std::vector<std::pair<uint64_t, uint64_t>> write_backs;
  };
  std::vector<Session> recorded;
  int compactions = 0;
  for (const auto &ops : sessions) {
    Session session{Bytes(board.flash->Content().begin(), board.flash->Content().end()), model, 0, {}};
    ASSERT_EQ(board.Restart(), EFI_SUCCESS);
    Pipeline pipeline(*board.flash);
    board.flash->ResetCounters();
    for (const Op &op : ops) {
      ASSERT_EQ(pipeline.Write(op), EFI_SUCCESS);
      ApplyToModel(model, op);
    }
    session.events = board.flash->Counters().CutPoints();
    session.write_backs = pipeline.write_backs;
    compactions += pipeline.compactions;
    ASSERT_EQ(Mismatch(model), "");
    recorded.push_back(std::move(session));
  }
  ASSERT_EQ(board.Restart(), EFI_SUCCESS);
  ASSERT_EQ(Mismatch(model), "");
  EXPECT_GE(compactions, 2);

  uint64_t tried = 0;
  uint64_t in_place = 0;  // cuts inside an in-place write-back
  uint64_t lost = 0;      // of which left the store without some committed value
  for (size_t s = 0; s < recorded.size(); s++) {
    const Session &session = recorded[s];
    const auto &ops = sessions[s];
    for (uint64_t cut = 1; cut <= session.events; cut++) {
      SCOPED_TRACE(testing::Message() << "session " << s << " cut " << cut);
      board.flash->Load(0, session.flash);
      ASSERT_EQ(board.Restart(), EFI_SUCCESS);
      Pipeline pipeline(*board.flash);
      board.flash->ResetCounters();
      board.flash->ArmPowerLoss(platform::CutAt::kAnyEvent, cut, s * 100003 + cut);
      Model committed = session.before;
      size_t pending = 0;
      for (; pending < ops.size(); pending++) {
        pipeline.Write(ops[pending]);
        if (board.flash->PowerLost()) break;
        ApplyToModel(committed, ops[pending]);
      }
      ASSERT_TRUE(board.flash->PowerLost()) << "the cut did not strike";
      tried++;
      Model after = committed;
      ApplyToModel(after, ops[pending]);
      bool limited = false;
      for (const auto &[start, end] : session.write_backs) limited |= !spare && cut > start && cut <= end;

      ASSERT_EQ(board.Restart(), EFI_SUCCESS);
      std::string mismatch = Mismatch(committed, &ops[pending], after);
      if (limited) {
        // A cut in an in-place rewrite may lose variables, but what the
        // store still holds is right.
        in_place++;
        lost += !mismatch.empty();
        for (const auto &[key, value] : StoreContent()) {
          const bool was = committed.count(key) && committed.at(key) == value;
          const bool will = after.count(key) && after.at(key) == value;
          ASSERT_TRUE(was || will) << "a variable that reads a wrong value";
        }
      } else {
        ASSERT_EQ(mismatch, "");
      }
      // Whatever it holds, the store takes writes (to the variable that was
      // being written and to another one) and keeps them, and what it held,
      // across one more power cycle.
      Model held = StoreContent();
      const Bytes value = {uint8_t(s), uint8_t(cut), uint8_t(cut >> 8)};
      const Op again{Kind::kSet, ops[pending].name, ops[pending].guid, value};
      for (const Op &op : {again, Op{Kind::kSet, probe, probe_guid, value}}) {
        ASSERT_EQ(Pipeline(*board.flash).Write(op), EFI_SUCCESS);
        ApplyToModel(held, op);
      }
      ASSERT_EQ(board.Restart(), EFI_SUCCESS);
      ASSERT_EQ(Mismatch(held), "");
    }
  }
  std::printf("[ power-loss sweep ] %s: %llu cut points tried over %d compactions",
              spare ? "with spare" : "in place", static_cast<unsigned long long>(tried), compactions);
  if (!spare) {
    std::printf("; %llu inside in-place write-backs, %llu of them lost variables (none a wrong value)",
                static_cast<unsigned long long>(in_place), static_cast<unsigned long long>(lost));
  }
  std::printf("\n");
  EXPECT_GT(tried, 0u);
}

INSTANTIATE_TEST_SUITE_P(Areas, PowerLossSweep, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "WithSpare" : "InPlace"; });

}  // namespace
