// The power-loss sweep of the variable service. A scripted workload of
// SetVariable requests (creates, updates, append-writes, deletes, enough
// traffic for several compactions, and an essential variable the firmware
// writes into a store so full of other variables that only the compaction
// that keeps the essential ones makes room) goes through the communication buffer as the
// boot-time half sends it, and the power is cut at every flash event in
// turn: every programmed byte and every block erase, with a spare area and
// without one (in place).
//
// The workload runs in sessions: a power-on and start-up, then a few
// requests. The start-up is swept too: it writes the service's own variable,
// which after the workload's one deliberate cut (in an update's link) finds
// the store inconsistent and compacts it before it writes. A cut replays
// only its own session: the flash is set back to what it held at the
// session's start and the session runs again up to the cut. After every cut
// the machine boots again and
//  - the store starts;
//  - every variable but the one being written holds its last committed
//    value and that one its old or its new value (the store as a whole reads
//    as before the request or as after it);
//  - without a spare, a cut inside a compaction's erase or write-back may
//    lose variables, but only as far as the limits of docs/power-loss.md say: a cut
//    during the erase leaves the re-created store with the built-in
//    defaults, one during the write-back the variables written before the
//    cut, in store order; no variable ever reads a value it never had;
//  - a write is accepted, and the store survives one more power cycle.
//
// Each cut has an id, "spare/session 3/cut 1234" or "in-place/...", printed
// with any failure; SMMVAR_SWEEP_CUT set to an id runs that cut alone.
// By default a sample of the cuts runs (every cut near the start and end of
// a request or of a compaction's phases, and an even spread of the rest);
// SMMVAR_SWEEP=full runs every cut (tests/power_loss_sweep.sh).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tool/guids.h"
#include "cli/tool/values.h"
#include "platform/firmware_volume.h"
#include "platform/host_boot.h"
#include "platform/variable_ids.h"
#include "tests/fixture/store_image.h"

namespace {

using platform::Bytes;
using platform::CutAt;

constexpr size_t kAreaSize = 0x2000;  // two blocks per area
constexpr int kHistory = 14;          // updates that leave the store nearly full
constexpr UINT32 kNvBsRt = 0x7;
constexpr UINT32 kNvBs = 0x3;
constexpr UINT32 kAppendWrite = 0x40;
constexpr EFI_GUID kGlobal = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EFI_GUID kDefaultsGuid = {
    0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};
constexpr EFI_GUID kVendorA = fixture::kVendorA;
constexpr EFI_GUID kVendorB = fixture::kVendorB;

EFI_GUID NumberedGuid(uint32_t n) {
  return EFI_GUID{
      0x5EED0000u + n, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
}

// ---------------------------------------------------------------------------
// Variables as the client sees them.

using Key = std::pair<std::u16string, std::string>;  // name, GUID bytes
Key KeyOf(const std::u16string &name, const EFI_GUID &guid) {
  return {name, std::string(reinterpret_cast<const char *>(&guid), sizeof(guid))};
}
// "Name" GUID, for messages.
std::string NameOf(const Key &key) {
  EFI_GUID guid;
  std::memcpy(&guid, key.second.data(), sizeof(guid));
  return "\"" + cli::Utf16ToUtf8(key.first) + "\" " + cli::FormatGuid(guid);
}

struct Value {
  UINT32 attributes;
  Bytes data;
  bool operator==(const Value &) const = default;
};
using Content = std::map<Key, Value>;

// Every variable the service lists, and the listing's order.
struct Listing {
  EFI_STATUS status = EFI_SUCCESS;
  Content content;
  std::vector<Key> order;
};

std::string Describe(const Value *value) {
  if (value == nullptr) return "absent";
  std::ostringstream text;
  text << "attributes 0x" << std::hex << value->attributes << std::dec << ", " << value->data.size()
       << " bytes";
  return text.str();
}

// The variables whose values differ between two contents, each with both.
std::string Differences(const Content &expected, const Content &actual) {
  std::ostringstream text;
  auto find = [](const Content &content, const Key &key) -> const Value * {
    auto it = content.find(key);
    return it == content.end() ? nullptr : &it->second;
  };
  std::vector<Key> keys;
  for (const auto &[key, value] : expected) keys.push_back(key);
  for (const auto &[key, value] : actual)
    if (!expected.count(key)) keys.push_back(key);
  for (const Key &key : keys) {
    const Value *want = find(expected, key);
    const Value *got = find(actual, key);
    if (want != nullptr && got != nullptr && *want == *got) continue;
    text << "\n  " << NameOf(key) << ": " << Describe(got) << " (expected " << Describe(want)
         << ")";
  }
  return text.str();
}

// ---------------------------------------------------------------------------
// The workload.

enum class Kind {
  kStartUp,  // the power-on and start-up that begin each session
  kSet,
  kAppend,
  kDelete,
};

struct Op {
  Kind kind;
  std::u16string name = {};
  EFI_GUID guid = {};
  Bytes data = {};
  UINT32 attributes = kNvBsRt;
  // The store is too full for a compaction that keeps every variable: the
  // write keeps only the essential ones (see Essential()).
  bool essential_only = false;
  // The recording run cuts the power in the second byte of this update's
  // link, which leaves the store inconsistent; the request must be the last
  // of its session.
  bool cut_in_link = false;
  // A create sized by the recording run so that, after a compaction, the
  // store has a little more than this many bytes left.
  std::optional<size_t> leave_free = std::nullopt;
};

std::string Name(const Op &op) {
  return op.kind == Kind::kStartUp ? "the start-up" : NameOf(KeyOf(op.name, op.guid));
}

// The variables of the workload that a compaction keeping only the
// essential ones keeps: the defaults variable, those the defaults store also
// holds, the console variables the service always preserves, "BootOrder",
// and the service's own "HwErrRecSupport", which no caller outside SMM may
// delete.
bool Essential(const Key &key) {
  return key == KeyOf(u"StdDefaults", kDefaultsGuid) || key == KeyOf(u"Lang", kVendorA) ||
         key == KeyOf(u"ConOut", kGlobal) || key == KeyOf(u"BootOrder", kGlobal) ||
         key == KeyOf(u"HwErrRecSupport", kGlobal);
}

// What the request leaves of the committed values (before: the values it
// found).
Content Apply(const Content &before, const Op &op) {
  Content after;
  for (const auto &[key, value] : before)
    if (!op.essential_only || Essential(key)) after.emplace(key, value);
  const Key key = KeyOf(op.name, op.guid);
  switch (op.kind) {
    case Kind::kSet:
      after[key] = Value{op.attributes, op.data};
      break;
    case Kind::kAppend: {
      Value &value = after[key];
      value.attributes = op.attributes;
      value.data.insert(value.data.end(), op.data.begin(), op.data.end());
      break;
    }
    case Kind::kDelete:
      after.erase(key);
      break;
    case Kind::kStartUp:
      break;
  }
  return after;
}

// A deterministic script: sessions of a few writes over variables of
// several sizes, name forms and vendor GUIDs.
std::vector<std::vector<Op>> Script() {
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
  auto temp = [](int s) { return u"Temp" + std::u16string(1, char16_t(u'A' + s % 26)); };
  std::vector<std::vector<Op>> sessions;
  int kept_from = 0;  // the first session whose Temp variable still exists
  auto mixed = [&](int s) {
    std::vector<Op> ops;
    ops.push_back({Kind::kSet, u"Counter", kVendorA, bytes(4)});
    ops.push_back({Kind::kAppend, u"BootOrder", kGlobal, bytes(2)});
    if (s % 2 == 0)
      ops.push_back({Kind::kSet, u"Blob", kVendorB, bytes(300 + next() % 300), kNvBs});
    switch (s % 3) {
      case 0:
        ops.push_back({Kind::kSet, u"Z\u00e4hler", kVendorA, bytes(1 + next() % 24)});
        break;
      case 1:
        ops.push_back({Kind::kSet, u"\u03a9mega", kVendorB, bytes(1 + next() % 40)});
        break;
      case 2:
        ops.push_back({Kind::kSet, u"Lang", kVendorA, bytes(3)});
        break;
    }
    // A variable under a vendor GUID of its own, created, then deleted a
    // few sessions later.
    ops.push_back({Kind::kSet, temp(s), NumberedGuid(s % 5), bytes(8 + next() % 60)});
    if (s - 3 >= kept_from)
      ops.push_back({Kind::kDelete, temp(s - 3), NumberedGuid((s - 3) % 5), {}});
    if (s % 11 == 10) ops.push_back({Kind::kDelete, u"BootOrder", kGlobal, {}});
    if (s % 7 == 3) ops.push_back({Kind::kSet, u"ConOut", kGlobal, bytes(20 + next() % 40)});
    return ops;
  };
  int s = 0;
  for (; s < 12; s++) sessions.push_back(mixed(s));
  // A cut in an update's link: the next start-up's write finds the store
  // inconsistent and compacts it before it writes.
  sessions.push_back({{Kind::kSet, u"Counter", kVendorA, bytes(4), kNvBsRt, false, true}});
  for (; s < 24; s++) sessions.push_back(mixed(s));
  // The store filled with variables that are all live, then a console
  // variable of the firmware's that a compaction keeping them all has no
  // room for.
  auto fill = [](char16_t letter, size_t leave_free) {
    return Op{
        Kind::kSet, u"Fill" + std::u16string(1, letter), NumberedGuid(7), {}, kNvBsRt, false, false,
        leave_free};
  };
  sessions.push_back({fill(u'A', 2500), fill(u'B', 1200)});
  sessions.push_back({fill(u'C', 120)});
  sessions.push_back({{Kind::kSet, u"ConIn", kGlobal, bytes(200), kNvBsRt, true}});
  kept_from = s;
  for (; s < 28; s++) sessions.push_back(mixed(s));
  for (auto &ops : sessions) ops.insert(ops.begin(), Op{Kind::kStartUp});
  return sessions;
}

// The built-in defaults the first start takes in: a "StdDefaults" that
// gives "Lang" a default.
Bytes BuiltInDefaults() {
  fixture::StoreImage defaults(0x100);
  defaults.Put({.name = u"Lang", .guid = kVendorA, .data = {'e', 'n', 'g'}});
  fixture::StoreImage image(0x400);
  image.Put(fixture::DefaultsVariable(u"StdDefaults", defaults));
  return image.bytes;
}

// ---------------------------------------------------------------------------
// The machine: NVRAM flash, the firmware volume with the built-in defaults,
// and the host boot up to the started driver, whose boot-time half's client
// sends every request.

class Rig {
 public:
  explicit Rig(bool spare)
      : flash_(kAreaSize, spare), volume_(platform::kBuiltInDefaultsFileGuid, BuiltInDefaults()) {
    machine_.Attach(volume_);
    // The volatile Secure Boot mode variables of the pre-boot stand-in are
    // not the sweep's business (tests/auth_power_loss_test.cpp sweeps the
    // authenticated writes).
    platform::HostBootOptions options;
    options.secure_boot_variables = false;
    host_ = std::make_unique<platform::HostBoot>(machine_, &flash_, options);
  }
  ~Rig() {
    host_.reset();
    machine_.Detach(volume_);
  }

  // Power on (again) and start up to the running driver.
  EFI_STATUS Boot() {
    if (host_->Phase() != platform::BootPhase::kOff) host_->PowerCycle();
    return host_->StartDriver();
  }

  EFI_STATUS Write(const Op &op) {
    platform::VariableClient &client = host_->Client();
    switch (op.kind) {
      case Kind::kSet:
        return client.SetVariable(op.name, op.guid, op.attributes, op.data.size(), op.data.data());
      case Kind::kAppend:
        return client.SetVariable(op.name, op.guid, op.attributes | kAppendWrite, op.data.size(),
                                  op.data.data());
      case Kind::kDelete:
        return client.SetVariable(op.name, op.guid, op.attributes, 0, nullptr);
      case Kind::kStartUp:
        break;
    }
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS Run(const Op &op) { return op.kind == Kind::kStartUp ? Boot() : Write(op); }

  Listing List() {
    Listing listing;
    std::vector<platform::VariableClient::Name> names;
    listing.status = host_->Client().List(&names);
    for (const auto &name : names) {
      const auto value = host_->Client().Read(name.name, name.guid);
      if (value.status != EFI_SUCCESS) {
        listing.status = value.status;
        continue;
      }
      const Key key = KeyOf(name.name, name.guid);
      listing.content[key] = Value{value.attributes, value.data};
      listing.order.push_back(key);
    }
    return listing;
  }

  // What the service has left after a compaction, less one GUID entry.
  uint64_t Remaining() {
    UINT64 maximum = 0, remaining = 0, largest = 0;
    EXPECT_EQ(host_->Client().QueryVariableInfo(kNvBs, &maximum, &remaining, &largest),
              EFI_SUCCESS);
    return remaining;
  }

  platform::FlashDevice &Part() { return flash_.Part(); }
  const platform::NvramFlash &Flash() const { return flash_; }

 private:
  platform::Machine machine_;
  platform::NvramFlash flash_;
  platform::FirmwareVolume volume_;
  std::unique_ptr<platform::HostBoot> host_;
};

// ---------------------------------------------------------------------------
// The recording run.

// Where a request's flash events lie in its session, counted from 1 as the
// cut is armed; `first` > `last` when it made none.
struct OpRecord {
  Op op;
  uint64_t first = 0, last = 0;
  // Without a spare, a compaction erases the area in use and writes the
  // fresh image back in place: its erase (the blocks and the area's
  // headers) and its write-back (the records, the GuidTable and the
  // signatures). 0 when the request did not compact in place.
  uint64_t erase_first = 0, erase_last = 0, write_back_last = 0;
  bool compacted = false;  // erased blocks (of either area)
  Content before, after;
  std::vector<Key> order;  // the listing after the request
};

struct SessionRecord {
  Bytes flash;                          // the whole part at the session's start
  uint64_t events = 0;                  // the cut points the sweep tries: 1 .. events
  std::vector<platform::FlashCut> log;  // where each of them lies
  std::vector<OpRecord> ops;
};

struct Recording {
  Content fresh;  // what a store re-created empty holds
  std::vector<SessionRecord> sessions;
  int compactions = 0;
};

// Finds the in-place compaction in a request's events.
void FindInPlaceCompaction(OpRecord &record, const std::vector<platform::FlashCut> &log,
                           EFI_PHYSICAL_ADDRESS area) {
  for (uint64_t n = record.first; n <= record.last; n++) {
    if (log[n - 1].kind != CutAt::kBlockErase) continue;
    record.compacted = true;
    if (record.erase_first == 0) record.erase_first = n;
    record.erase_last = n;
  }
  if (record.erase_first == 0) return;
  // The erase ends with the area's headers programmed again.
  while (record.erase_last < record.last && log[record.erase_last].kind == CutAt::kProgrammedByte &&
         log[record.erase_last].address < area + platform::kAreaRecordsOffset)
    record.erase_last++;
  record.write_back_last = record.last;
}

Key HwErrRecSupport() { return KeyOf(u"HwErrRecSupport", kGlobal); }

void Record(Rig &rig, bool spare, Recording &recording, std::vector<std::vector<Op>> &sessions) {
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  Listing listing = rig.List();
  ASSERT_EQ(listing.status, EFI_SUCCESS);
  recording.fresh = listing.content;
  ASSERT_TRUE(recording.fresh.count(KeyOf(u"Lang", kVendorA))) << "the built-in defaults";
  ASSERT_TRUE(recording.fresh.count(HwErrRecSupport())) << "the service's own variable";

  // The starting point, not swept: a store that earlier use has left nearly
  // full of superseded values, so that the workload's first compaction
  // comes soon.
  rig.Part().ResetCounters();
  for (uint8_t i = 0; i < 3; i++)
    ASSERT_EQ(rig.Write({Kind::kSet, u"Keep" + std::u16string(1, char16_t(u'0' + i)), kVendorB,
                         Bytes(800, i), kNvBs}),
              EFI_SUCCESS);
  for (uint8_t i = 0; i < kHistory; i++)
    ASSERT_EQ(rig.Write({Kind::kSet, u"History", kVendorA, Bytes(250, i)}), EFI_SUCCESS);
  ASSERT_EQ(rig.Part().Counters().block_erases, 0u) << "the store compacted before the workload";
  Content model = rig.List().content;

  for (size_t s = 0; s < sessions.size(); s++) {
    SCOPED_TRACE(testing::Message() << "recording session " << s);
    std::vector<Op> &ops = sessions[s];
    SessionRecord session;
    const auto content = rig.Part().Content();
    session.flash.assign(content.begin(), content.end());
    rig.Part().ResetCounters();
    rig.Part().LogEvents(true);
    const auto &log = rig.Part().EventLog();
    for (Op &op : ops) {
      OpRecord record;
      if (op.leave_free) {
        // Less the most a record of a short name takes beyond its data.
        constexpr size_t kOverhead = 32;
        const uint64_t remaining = rig.Remaining();
        ASSERT_GT(remaining, *op.leave_free + kOverhead);
        op.data.assign(remaining - *op.leave_free - kOverhead, 0x5A);
      }
      record.op = op;
      record.before = model;
      record.first = log.size() + 1;
      ASSERT_EQ(rig.Run(op), EFI_SUCCESS) << Name(op);
      record.last = log.size();
      listing = rig.List();
      ASSERT_EQ(listing.status, EFI_SUCCESS);
      if (op.kind == Kind::kStartUp) {
        // Start-up writes its own variable back when it is missing.
        model[HwErrRecSupport()] = recording.fresh.at(HwErrRecSupport());
        if (s > 0 && recording.sessions.back().ops.back().op.cut_in_link) {
          // Its write finds the store inconsistent and compacts it first.
          ASSERT_LT(record.first, record.last);
          EXPECT_EQ(log[record.first - 1].kind, CutAt::kBlockErase)
              << "the store left inconsistent was not compacted first";
        }
      } else {
        model = Apply(model, op);
      }
      ASSERT_EQ(Differences(model, listing.content), "") << "after " << Name(op);
      record.after = model;
      record.order = listing.order;
      if (!spare) FindInPlaceCompaction(record, log, rig.Flash().MainArea());
      for (uint64_t n = record.first; n <= record.last; n++)
        record.compacted |= log[n - 1].kind == CutAt::kBlockErase;
      if (op.essential_only) {
        ASSERT_TRUE(record.compacted);
      }
      recording.compactions += record.compacted;
      session.ops.push_back(record);
    }
    session.log = log;
    session.events = log.size();
    rig.Part().LogEvents(false);

    OpRecord &last = session.ops.back();
    if (last.op.cut_in_link) {
      // Run the session again from the same start and cut the update in
      // its link's second byte: the link is the last thing it programs.
      ASSERT_GE(last.last, last.first + 2);
      for (uint64_t n = last.last - 2; n <= last.last; n++)
        ASSERT_EQ(session.log[n - 1].kind, CutAt::kProgrammedByte);
      rig.Part().Load(0, session.flash);
      rig.Part().ResetCounters();
      rig.Part().ArmPowerLoss(CutAt::kAnyEvent, last.last - 1, s);
      for (const OpRecord &op : session.ops) {
        rig.Run(op.op);
        if (rig.Part().PowerLost()) break;
      }
      ASSERT_TRUE(rig.Part().PowerLost());
      ASSERT_EQ(rig.Part().LastCut()->address, session.log[last.last - 2].address);
      // The update is lost, its old value kept; the sweep cuts before the
      // planned cut.
      model = last.before;
      last.after = last.before;
      last.last -= 2;
      session.events = last.last;
      session.log.resize(session.events);
    }
    recording.sessions.push_back(std::move(session));
  }
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  model[HwErrRecSupport()] = recording.fresh.at(HwErrRecSupport());
  ASSERT_EQ(Differences(model, rig.List().content), "");
}

// ---------------------------------------------------------------------------
// Choosing the cuts, and what a cut may leave.

std::string CutId(bool spare, size_t session, uint64_t cut) {
  return std::string(spare ? "spare" : "in-place") + "/session " + std::to_string(session) +
         "/cut " + std::to_string(cut);
}

// Every cut within a few events of the start or end of a request, of a
// block erase or of an in-place compaction's erase, and one in kStride of
// the others.
bool Sampled(const SessionRecord &session, size_t s, uint64_t cut) {
  constexpr uint64_t kNear = 3;
  constexpr uint64_t kStride = 23;
  auto near = [&](uint64_t edge) { return cut + kNear > edge && cut < edge + kNear; };
  for (const OpRecord &op : session.ops) {
    if (near(op.first) || near(op.last)) return true;
    if (op.erase_first != 0 && (near(op.erase_first) || near(op.erase_last))) return true;
  }
  for (uint64_t n = cut > kNear ? cut - kNear + 1 : 1; n < cut + kNear && n <= session.events; n++)
    if (session.log[n - 1].kind == CutAt::kBlockErase) return true;
  return (cut + s * 7) % kStride == 0;
}

enum class Phase { kOutside, kErase, kWriteBack };

Phase PhaseOf(const OpRecord &op, uint64_t cut) {
  if (op.erase_first == 0 || cut < op.erase_first) return Phase::kOutside;
  if (cut <= op.erase_last) return Phase::kErase;
  return cut <= op.write_back_last ? Phase::kWriteBack : Phase::kOutside;
}

// The variables as a start-up finds them: it writes its own variable back
// when it was lost (the compaction keeping only the essential variables
// drops it). `fresh` is what a re-created store holds.
Content Booted(Content content, const Content &fresh) {
  content[HwErrRecSupport()] = fresh.at(HwErrRecSupport());
  return content;
}

// What is wrong with the variables `held` after a cut at `cut` of the
// request and a start-up; empty when nothing is.
std::string Unexpected(const OpRecord &op, uint64_t cut, const Content &held,
                       const Content &fresh) {
  const Content before = Booted(op.before, fresh), after = Booted(op.after, fresh);
  std::ostringstream wrong;
  switch (PhaseOf(op, cut)) {
    case Phase::kOutside:
      // Nothing is lost: the store reads as before the request or as after.
      if (held != before && held != after)
        wrong << "as before the request:" << Differences(before, held)
              << "\nas after it:" << Differences(after, held);
      break;
    case Phase::kErase:
      // The area in use was being erased: the next start re-creates an empty
      // store with the built-in defaults (unless the erase was cut so early
      // that the area still holds it all).
      if (held != fresh && held != before)
        wrong << "as re-created:" << Differences(fresh, held)
              << "\nas before the request:" << Differences(before, held);
      break;
    case Phase::kWriteBack: {
      // The fresh image was being written back: the variables written before
      // the cut, in store order, and none of the others. A variable the
      // store lost reads its built-in default, if it has one.
      bool lost_one = false;
      for (const Key &key : op.order) {
        const auto it = held.find(key);
        const auto standard = fresh.find(key);
        const bool kept = it != held.end() && it->second == op.after.at(key);
        const bool lost = standard == fresh.end()
                              ? it == held.end()
                              : it != held.end() && it->second == standard->second;
        if (!kept && !lost)
          wrong << "\n"
                << NameOf(key) << " reads neither its new value nor its default: "
                << Describe(it == held.end() ? nullptr : &it->second);
        if (kept && lost) continue;  // either way
        if (kept && lost_one) wrong << "\n" << NameOf(key) << " kept after one before it was lost";
        lost_one |= lost;
      }
      for (const auto &[key, value] : held)
        if (!op.after.count(key) && !fresh.count(key))
          wrong << "\n" << NameOf(key) << " is no variable of the image written back";
      break;
    }
  }
  return wrong.str();
}

// ---------------------------------------------------------------------------
// The sweep.

class PowerLossSweep : public ::testing::TestWithParam<bool> {};

TEST_P(PowerLossSweep, EveryCutLeavesAStoreThatStartsWithCommittedValues) {
  const bool spare = GetParam();
  const char *only = std::getenv("SMMVAR_SWEEP_CUT");
  const char *mode = std::getenv("SMMVAR_SWEEP");
  const bool full = mode != nullptr && std::string(mode) == "full";
  if (only != nullptr && std::string(only).rfind(spare ? "spare/" : "in-place/", 0) != 0)
    GTEST_SKIP() << "SMMVAR_SWEEP_CUT names a cut of the other sweep";

  Rig rig(spare);
  auto sessions = Script();
  Recording recording;
  ASSERT_NO_FATAL_FAILURE(Record(rig, spare, recording, sessions));
  EXPECT_GE(recording.compactions, 5);

  uint64_t tried = 0, events = 0, lost = 0;
  uint64_t in_phase[3] = {0, 0, 0};
  bool found = only == nullptr;
  for (size_t s = 0; s < recording.sessions.size(); s++) {
    const SessionRecord &session = recording.sessions[s];
    events += session.events;
    for (uint64_t cut = 1; cut <= session.events; cut++) {
      const std::string id = CutId(spare, s, cut);
      if (only != nullptr ? id != only : !full && !Sampled(session, s, cut)) continue;
      found = true;
      SCOPED_TRACE(id + " (SMMVAR_SWEEP_CUT='" + id + "' runs it alone)");
      tried++;

      rig.Part().Load(0, session.flash);
      rig.Part().ResetCounters();
      rig.Part().ArmPowerLoss(CutAt::kAnyEvent, cut, s * 100003 + cut);
      size_t pending = 0;
      for (; pending < session.ops.size(); pending++) {
        rig.Run(session.ops[pending].op);
        if (rig.Part().PowerLost()) break;
      }
      ASSERT_TRUE(rig.Part().PowerLost()) << "the cut did not strike";
      // The run repeats the recorded one event for event.
      ASSERT_EQ(rig.Part().LastCut()->kind, session.log[cut - 1].kind);
      ASSERT_EQ(rig.Part().LastCut()->address, session.log[cut - 1].address);
      const OpRecord &op = session.ops[pending];
      ASSERT_TRUE(cut >= op.first && cut <= op.last);

      ASSERT_EQ(rig.Boot(), EFI_SUCCESS) << "the store does not start";
      Listing listing = rig.List();
      ASSERT_EQ(listing.status, EFI_SUCCESS);
      ASSERT_EQ(Unexpected(op, cut, listing.content, recording.fresh), "")
          << "after a cut in " << Name(op.op);
      const Phase phase = PhaseOf(op, cut);
      in_phase[static_cast<int>(phase)]++;
      lost += phase != Phase::kOutside && listing.content != Booted(op.after, recording.fresh);

      // Whatever it holds, the store takes writes (to the variable that was
      // being written and to another one) and keeps them, and what it held,
      // across one more power cycle.
      Content expected = listing.content;
      const Bytes value = {uint8_t(s), uint8_t(cut), uint8_t(cut >> 8)};
      const Op again = op.op.kind == Kind::kStartUp
                           ? Op{Kind::kSet, u"Counter", kVendorA, value}
                           : Op{Kind::kSet, op.op.name, op.op.guid, value, op.op.attributes};
      for (const Op &write : {again, Op{Kind::kSet, u"Probe", kVendorB, value}}) {
        ASSERT_EQ(rig.Write(write), EFI_SUCCESS) << "writing " << Name(write);
        expected = Apply(expected, write);
      }
      ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
      listing = rig.List();
      ASSERT_EQ(listing.status, EFI_SUCCESS);
      ASSERT_EQ(Differences(expected, listing.content), "") << "after the writes and a power cycle";
    }
  }
  ASSERT_TRUE(found) << "SMMVAR_SWEEP_CUT names no cut of this sweep";
  std::printf("[ power-loss sweep ] %s: %llu of %llu cuts tried (%s) over %d compactions",
              spare ? "spare" : "in-place", static_cast<unsigned long long>(tried),
              static_cast<unsigned long long>(events),
              only   ? "one"
              : full ? "all"
                     : "sampled",
              recording.compactions);
  if (!spare) {
    std::printf(
        "; %llu in a compaction's erase, %llu in its write-back, %llu of them lost variables",
        static_cast<unsigned long long>(in_phase[static_cast<int>(Phase::kErase)]),
        static_cast<unsigned long long>(in_phase[static_cast<int>(Phase::kWriteBack)]),
        static_cast<unsigned long long>(lost));
  }
  std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Areas, PowerLossSweep, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "WithSpare" : "InPlace"; });

}  // namespace
