// Power cuts during a firmware update's whole-store operations, at every
// flash event in turn, on a board whose store holds keys, "BootOrder" with
// its boot options, a boot option it does not list and a vendor variable no
// update carries.
//  - MigrateIntoImage with write back of a new image (its own records, one
//    of the boot options with a new value): after the cut the board boots
//    and reads every variable as before the update or every one as after
//    it (the write-back goes through the spare, so there is no mixture);
//    the store then takes a write and keeps it across a power cycle.
//  - InstallNewAreas onto larger new areas with a spare: after the cut the
//    old areas are byte for byte as they were, the board boots on them as
//    before, and calling InstallNewAreas again completes the switch: after a
//    power cycle on the new areas the store reads as after an uncut switch.
//    The new areas as the cut left them hold the mode the carry replaces
//    with its old value or its new one, never neither.
//
// Each cut has an id, "write-back/cut 12" or "install/cut 12", printed with
// any failure; SMMVAR_UPDATE_CUT set to an id runs that cut alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/tool/guids.h"
#include "cli/tool/values.h"
#include "platform/firmware_update.h"
#include "platform/host_boot.h"
#include "platform/nvram_volume.h"
#include "platform/variable_ids.h"
#include "store/store.h"
#include "tests/fixture/nvram_area_image.h"
#include "uefi/guids.h"

namespace {

using fixture::AreaWith;
using fixture::Bytes;
using platform::CutAt;

constexpr EFI_GUID kVendor = {
    0x6D1F0C3A, 0x2B7E, 0x4F19, {0x9C, 0x42, 0x51, 0x0E, 0x7A, 0x3D, 0x88, 0x16}};
constexpr UINT32 kNvBsRt = 0x7;
constexpr size_t kArea = 0x2000;  // two blocks per area
constexpr size_t kPart = 0x10000;
constexpr size_t kNewArea = 0x4000;  // the larger areas of an update that moved the NVRAM region
constexpr size_t kNewMain = 0x8000;
constexpr size_t kNewSpare = 0xC000;
constexpr uint8_t kKeyFlags = RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME;  // keys as plain records

fixture::Head Global(std::u16string name, Bytes data, uint8_t flags = RECORD_FLAG_VALID) {
  return {.name = std::move(name),
          .guid = gEfiGlobalVariableGuid,
          .data = std::move(data),
          .flags = flags};
}

// The new firmware's own records: a vendor variable, a new value of one
// carried boot option, and setup mode, which gives way to the board's mode
// when the keys arrive.
fixture::Head Mode(uint8_t mode) {
  return {.name = u"DeploymentModeNv", .guid = platform::kDeploymentModeNvGuid, .data = {mode}};
}
std::vector<fixture::Head> NewImageRecords() {
  return {{.name = u"Fresh", .guid = kVendor, .data = Bytes(40, 0x5A)},
          Global(u"Boot0001", Bytes(30, 0xC1)), Mode(1)};
}

// The value of a variable in the area at `offset` of the flash content, or
// nullopt.
std::optional<Bytes> AreaValue(std::span<const uint8_t> content, size_t offset, size_t size,
                               const char16_t *name, const EFI_GUID &guid) {
  Bytes area(content.begin() + offset, content.begin() + offset + size);
  StoreDescriptor store{};
  store.StoreBase = area.data();
  store.StoreSize = area.size();
  store.HeaderLength = platform::kAreaRecordsOffset;
  store.StoreFlags = STORE_FLAG_NON_VOLATILE;
  ResetStoreView(&store);
  ScanStoreTail(&store);
  Bytes data(size);
  UINTN length = data.size();
  if (LookupAndReadVariable(name, &guid, nullptr, &length, data.data(), &store, nullptr) !=
      EFI_SUCCESS)
    return std::nullopt;
  data.resize(length);
  return data;
}

// Every variable the service lists, by name and GUID: attributes and data.
using Key = std::pair<std::u16string, std::string>;
using Content = std::map<Key, std::pair<UINT32, Bytes>>;

Key KeyOf(const std::u16string &name, const EFI_GUID &guid) {
  return {name, std::string(reinterpret_cast<const char *>(&guid), sizeof guid)};
}

std::string NameOf(const Key &key) {
  EFI_GUID guid;
  std::memcpy(&guid, key.second.data(), sizeof guid);
  return "\"" + cli::Utf16ToUtf8(key.first) + "\" " + cli::FormatGuid(guid);
}

// The variables of `actual` that differ from `expected`, for messages.
std::string Differences(const Content &expected, const Content &actual) {
  std::ostringstream text;
  auto describe = [](const Content &content, const Key &key) -> std::string {
    auto it = content.find(key);
    if (it == content.end()) return "absent";
    return std::to_string(it->second.second.size()) + " bytes";
  };
  std::map<Key, bool> keys;
  for (const auto &entry : expected) keys[entry.first] = true;
  for (const auto &entry : actual) keys[entry.first] = true;
  for (const auto &[key, unused] : keys) {
    auto want = expected.find(key), got = actual.find(key);
    if (want != expected.end() && got != actual.end() && want->second == got->second) continue;
    text << "\n  " << NameOf(key) << ": " << describe(actual, key) << " (expected "
         << describe(expected, key) << ")";
  }
  return text.str();
}

class UpdatePowerLoss : public ::testing::Test {
 public:
  void SetUp() override {
    flash.Part().Load(
        0, AreaWith(kArea, {Global(u"PK", Bytes(60, 0xA1), kKeyFlags),
                            Global(u"KEK", Bytes(60, 0xA2), kKeyFlags),
                            {.name = u"db",
                             .guid = gEfiImageSecurityDatabaseGuid,
                             .data = Bytes(90, 0xA3),
                             .flags = kKeyFlags},
                            Global(u"BootOrder", {1, 0, 3, 0}),
                            Global(u"Boot0001", Bytes(30, 0xB1)),
                            Global(u"Boot0003", Bytes(30, 0xB3)),
                            Global(u"Boot0002", Bytes(30, 0xB2)),
                            {.name = u"Other", .guid = kVendor, .data = Bytes(20, 0x0E)},
                            Mode(0)}));
    flash.Part().Load(kNewMain, AreaWith(kNewArea, NewImageRecords()));
    // The starting point: the board after a boot, which writes what start-up
    // writes, so that each replay's boot programs nothing.
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    const auto content = flash.Part().Content();
    start.assign(content.begin(), content.end());
    before = List();
  }
  void TearDown() override { host.reset(); }

  // Power on (again) and start up, on the areas of `record` (default: the
  // old ones).
  EFI_STATUS Boot(std::optional<NVRAM_HANDOFF_RECORD> record = std::nullopt) {
    if (host == nullptr) {
      host = std::make_unique<platform::HostBoot>(machine, &flash, options);
    } else if (host->Phase() != platform::BootPhase::kOff) {
      host->PowerCycle();
    }
    host->Options().record = record;
    return host->StartDriver();
  }
  NVRAM_HANDOFF_RECORD NewAreas() const {
    NVRAM_HANDOFF_RECORD record{};
    record.MainArea = flash.Part().AddressOf(kNewMain);
    record.BackupArea = flash.Part().AddressOf(kNewSpare);
    record.StoreSize = kNewArea;
    return record;
  }
  Content List() {
    Content content;
    std::vector<platform::VariableClient::Name> names;
    EXPECT_EQ(host->Client().List(&names), EFI_SUCCESS);
    for (const auto &name : names) {
      const auto value = host->Client().Read(name.name, name.guid);
      EXPECT_EQ(value.status, EFI_SUCCESS) << cli::Utf16ToUtf8(name.name);
      content[KeyOf(name.name, name.guid)] = {value.attributes, value.data};
    }
    return content;
  }
  EFI_STATUS WriteBack() {
    Bytes image = AreaWith(kArea, NewImageRecords());
    return update.MigrateInto(image, true);
  }
  EFI_STATUS Install() {
    return update.InstallAreas(flash.Part().AddressOf(kNewMain), flash.Part().AddressOf(kNewSpare),
                               kNewArea);
  }

  // The flash events of `operation` on the board as it starts, recorded
  // without a cut.
  std::vector<platform::FlashCut> Events(EFI_STATUS (UpdatePowerLoss::*operation)()) {
    flash.Part().ResetCounters();
    flash.Part().LogEvents(true);
    EXPECT_EQ((this->*operation)(), EFI_SUCCESS);
    flash.Part().LogEvents(false);
    return flash.Part().EventLog();
  }

  // Sets the flash back to the start, boots and runs `operation` with the
  // power cut at its event `cut`, which must strike where the recorded run
  // had that event.
  void CutIn(EFI_STATUS (UpdatePowerLoss::*operation)(), uint64_t cut,
             const std::vector<platform::FlashCut> &log) {
    flash.Part().Load(0, start);
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    flash.Part().ResetCounters();
    flash.Part().ArmPowerLoss(CutAt::kAnyEvent, cut, cut);
    (this->*operation)();
    ASSERT_TRUE(flash.Part().PowerLost()) << "the cut did not strike";
    flash.Part().DisarmPowerLoss();
    ASSERT_EQ(flash.Part().LastCut()->kind, log[cut - 1].kind);
    ASSERT_EQ(flash.Part().LastCut()->address, log[cut - 1].address);
  }

  // The cuts to run: every one, or the one SMMVAR_UPDATE_CUT names.
  std::vector<uint64_t> Cuts(const std::string &sweep, size_t events) {
    const char *only = std::getenv("SMMVAR_UPDATE_CUT");
    std::vector<uint64_t> cuts;
    for (uint64_t cut = 1; cut <= events; cut++)
      if (only == nullptr || Id(sweep, cut) == only) cuts.push_back(cut);
    if (only != nullptr && std::string(only).rfind(sweep + "/", 0) == 0 && cuts.empty())
      ADD_FAILURE() << "SMMVAR_UPDATE_CUT names no cut of this sweep";
    return cuts;
  }
  static std::string Id(const std::string &sweep, uint64_t cut) {
    return sweep + "/cut " + std::to_string(cut);
  }

  platform::Machine machine;
  platform::NvramFlash flash{platform::FlashDevice::InMemory(kPart), kArea, true};
  platform::HostBootOptions options;
  std::unique_ptr<platform::HostBoot> host;
  platform::FirmwareUpdate update{machine};
  Bytes start;     // the flash before the update
  Content before;  // what the board reads before the update
};

TEST_F(UpdatePowerLoss, AWriteBackCutAnywhereLeavesTheStoreAsBeforeOrAsAfter) {
  const auto log = Events(&UpdatePowerLoss::WriteBack);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const Content after = List();
  // What the update changes, so that "as before or as after" tells them apart.
  const Key boot1 = KeyOf(u"Boot0001", gEfiGlobalVariableGuid);
  ASSERT_NE(before.at(boot1), after.at(boot1));
  ASSERT_EQ(before.count(KeyOf(u"Fresh", kVendor)), 0u);
  ASSERT_EQ(after.at(KeyOf(u"PK", gEfiGlobalVariableGuid)),
            before.at(KeyOf(u"PK", gEfiGlobalVariableGuid)));

  uint64_t as_before = 0, as_after = 0;
  for (uint64_t cut : Cuts("write-back", log.size())) {
    const std::string id = Id("write-back", cut);
    SCOPED_TRACE(id + " (SMMVAR_UPDATE_CUT='" + id + "' runs it alone)");
    ASSERT_NO_FATAL_FAILURE(CutIn(&UpdatePowerLoss::WriteBack, cut, log));

    ASSERT_EQ(Boot(), EFI_SUCCESS) << "the store does not start";
    Content held = List();
    ASSERT_TRUE(held == before || held == after)
        << "as before:" << Differences(before, held) << "\nas after:" << Differences(after, held);
    (held == before ? as_before : as_after)++;

    const Bytes value = {uint8_t(cut), uint8_t(cut >> 8)};
    ASSERT_EQ(host->Client().SetVariable(u"Probe", kVendor, kNvBsRt, value.size(), value.data()),
              EFI_SUCCESS);
    held[KeyOf(u"Probe", kVendor)] = {kNvBsRt, value};
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    ASSERT_EQ(Differences(held, List()), "") << "after a write and a power cycle";
  }
  std::printf(
      "[ update power loss ] write-back: %zu events, %llu cuts read as before, %llu as after\n",
      log.size(), static_cast<unsigned long long>(as_before),
      static_cast<unsigned long long>(as_after));
}

TEST_F(UpdatePowerLoss, AnInstallCutAnywhereLeavesTheOldAreasAndCompletesWhenRunAgain) {
  const auto log = Events(&UpdatePowerLoss::Install);
  ASSERT_EQ(Boot(NewAreas()), EFI_SUCCESS);
  const Content after = List();
  ASSERT_EQ(after.count(KeyOf(u"Fresh", kVendor)), 1u);
  ASSERT_EQ(after.count(KeyOf(u"PK", gEfiGlobalVariableGuid)), 1u);

  const Bytes old_areas(start.begin(), start.begin() + 2 * kArea);
  const std::optional<Bytes> carried_mode = AreaValue(
      flash.Part().Content(), kNewMain, kNewArea, u"DeploymentModeNv", platform::kDeploymentModeNvGuid);
  ASSERT_EQ(carried_mode, Bytes{0});
  for (uint64_t cut : Cuts("install", log.size())) {
    const std::string id = Id("install", cut);
    SCOPED_TRACE(id + " (SMMVAR_UPDATE_CUT='" + id + "' runs it alone)");
    ASSERT_NO_FATAL_FAILURE(CutIn(&UpdatePowerLoss::Install, cut, log));
    const auto content = flash.Part().Content();
    ASSERT_TRUE(std::equal(old_areas.begin(), old_areas.end(), content.begin()))
        << "the old areas were written";
    const std::optional<Bytes> mode = AreaValue(content, kNewMain, kNewArea, u"DeploymentModeNv",
                                                platform::kDeploymentModeNvGuid);
    ASSERT_TRUE(mode == Bytes{1} || mode == carried_mode)
        << "the new area's DeploymentModeNv is " << (mode ? "another value" : "absent");

    // The platform still hands over the old areas: the board reads as
    // before, and the update, run again, completes.
    ASSERT_EQ(Boot(), EFI_SUCCESS) << "the store does not start";
    ASSERT_EQ(Differences(before, List()), "") << "on the old areas";
    ASSERT_EQ(Install(), EFI_SUCCESS) << "running the switch again";
    ASSERT_EQ(Boot(NewAreas()), EFI_SUCCESS);
    ASSERT_EQ(Differences(after, List()), "") << "on the new areas";
  }
  std::printf("[ update power loss ] install: %zu events\n", log.size());
}

}  // namespace
