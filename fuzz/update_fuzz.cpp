// The whole-store update service as firmware-update code calls it:
// MigrateIntoImage over an area image from the input, with or without the
// write-back, and InstallNewAreas onto areas the input places and fills,
// with the power cut at a flash event the input picks. After the call (and
// after the cut) the board must boot on the flash left and answer for
// every variable it lists; the variables the update preserves (the keys,
// "BootOrder" and its boot options) must survive an update that succeeded
// onto the new firmware's own image.
//
// The part is 64 KiB: the store's area (8 KiB) at 0 and its spare at 8 KiB,
// the rest free for new areas. Each input starts from the part as a boot
// over the provisioned store left it.
//
// Input byte 0: bit 0 InstallNewAreas (else MigrateIntoImage); bit 1 the
// write-back; bit 2 the image or new main area framed with the new
// firmware's records before the input's bytes are laid over it; bit 3 a
// power cut; bit 4 a second call after the first (the same operation);
// bits 5-7 of 4, 5 or 6 (shapes no earlier seed used): the store also
// holds the password state ("Setup" with its protection switch on,
// "ZORUIBSetup") and user mode, and with 5 the framed records bring the
// new firmware's "Setup" with the switch off, a platform key and setup
// mode, with 6 a "Setup" too short to hold the switch.
// Then: for a migration a u16 image size in 16-byte units (0: the
// store's); for an install a byte each for the main and the spare area's
// 4 KiB block (spare 0xFF: none) and a byte for the area size in blocks;
// then with a cut a u16 flash event and a tear byte; then the bytes laid
// over the image or the new main area from its start.
#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "auth/secure_boot.h"
#include "board/setup_password.h"
#include "fuzz/fuzz_support.h"
#include "platform/firmware_update.h"
#include "platform/setup_browser.h"
#include "tests/fixture/nvram_area_image.h"
#include "uefi/guids.h"

namespace {

constexpr const char *kTarget = "update_fuzz";
constexpr size_t kArea = 0x2000;
constexpr size_t kPart = 0x10000;
constexpr size_t kBlock = 0x1000;
constexpr uint8_t kKeyFlags = RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME;
using Bytes = std::vector<uint8_t>;

fixture::Head Global(std::u16string name, Bytes data, uint8_t flags = RECORD_FLAG_VALID) {
  return {.name = std::move(name),
          .guid = gEfiGlobalVariableGuid,
          .data = std::move(data),
          .flags = flags};
}

// Which password and mode state the store and the new firmware carry
// (bits 5-7 of the shape byte).
enum class Password { kNone, kBoard, kNewSwitchOff, kNewShort };

Password PasswordOf(uint8_t shape) {
  switch (shape >> 5) {
    case 4:
      return Password::kBoard;
    case 5:
      return Password::kNewSwitchOff;
    case 6:
      return Password::kNewShort;
    default:
      return Password::kNone;
  }
}

constexpr uint8_t kNvFlags = RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME;

fixture::Head SetupOf(size_t size, uint8_t switch_value) {
  Bytes setup(size, 0);
  if (size > SETUP_PROTECTION_SWITCH_OFFSET) setup[SETUP_PROTECTION_SWITCH_OFFSET] = switch_value;
  return {.name = u"Setup", .guid = gSetupVariableGuid, .data = setup, .flags = kNvFlags};
}

fixture::Head ModeOf(uint8_t mode) {
  return {.name = u"DeploymentModeNv", .guid = gDeploymentModeNvGuid, .data = {mode},
          .flags = kNvFlags};
}

// The new firmware's own records.
std::vector<fixture::Head> NewImageRecords(Password password = Password::kNone) {
  std::vector<fixture::Head> records = {
      {.name = u"Fresh", .guid = fuzz::kFuzzVendor, .data = Bytes(40, 0x5A)},
      Global(u"Boot0001", Bytes(30, 0xC1))};
  if (password == Password::kNewSwitchOff) {
    records.push_back(SetupOf(SETUP_VARIABLE_READ_SIZE, 0));
    records.push_back(Global(u"PK", Bytes(60, 0xD1), kKeyFlags));
    records.push_back(ModeOf(DEPLOYMENT_MODE_SETUP));
  } else if (password == Password::kNewShort) {
    records.push_back(SetupOf(SETUP_PROTECTION_SWITCH_OFFSET, 0));
  }
  return records;
}

struct World {
  platform::NvramFlash flash{platform::FlashDevice::InMemory(kPart), kArea, true};
  Bytes start;  // the part after a boot over the provisioned store
  Bytes start_password;  // the same with the password state and user mode
  std::map<std::u16string, Bytes> preserved;
};
World *g_world = nullptr;

// The new firmware's area image, or an erased one where its records do not
// fit.
Bytes Framed(size_t size, Password password) {
  try {
    return fixture::AreaWith(size, NewImageRecords(password));
  } catch (const std::exception &) {
    return Bytes(size, 0xFF);
  }
}

void Overlay(Bytes &image, const Bytes &bytes) {
  std::copy_n(bytes.begin(), std::min(bytes.size(), image.size()), image.begin());
}

// A boot over the flash as it is; every listed variable must be readable.
std::unique_ptr<platform::HostBoot> BootAgain(platform::HostBootOptions options = {}) {
  auto boot = std::make_unique<platform::HostBoot>(fuzz::CurrentMachine(), &g_world->flash, options);
  if (EFI_ERROR(boot->StartDriver())) return nullptr;
  fuzz::ReadEverything(kTarget, *boot);
  return boot;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_world = new World();  // kept to the end of the process
  World &w = *g_world;
  std::vector<fixture::Head> records = {
      Global(u"PK", Bytes(60, 0xA1), kKeyFlags),
      Global(u"KEK", Bytes(60, 0xA2), kKeyFlags),
      Global(u"BootOrder", {1, 0, 3, 0}),
      Global(u"Boot0001", Bytes(30, 0xB1)),
      Global(u"Boot0003", Bytes(30, 0xB3)),
      Global(u"Boot0002", Bytes(30, 0xB2)),
      {.name = u"Other", .guid = fuzz::kFuzzVendor, .data = Bytes(20, 0x0E)}};
  const auto provision = [&](const std::vector<fixture::Head> &heads, Bytes *start) {
    w.flash.Part().Load(0, Bytes(kPart, 0xFF));
    w.flash.Part().Load(0, fixture::AreaWith(kArea, heads));
    // Twice, so that a boot over the part as kept programs nothing.
    for (int i = 0; i < 2; ++i) {
      if (BootAgain() == nullptr)
        fuzz::Finding(kTarget, "start-up over the provisioned store failed");
    }
    const auto content = w.flash.Part().Content();
    start->assign(content.begin(), content.end());
  };
  provision(records, &w.start);
  records.push_back(SetupOf(SETUP_VARIABLE_READ_SIZE, 1));
  records.push_back({.name = u"ZORUIBSetup",
                     .guid = gSetupBrowserStateGuid,
                     .data = platform::BrowserState(),
                     .flags = kNvFlags});
  records.push_back(ModeOf(0));
  provision(records, &w.start_password);
  w.preserved = {{u"PK", Bytes(60, 0xA1)},
                 {u"KEK", Bytes(60, 0xA2)},
                 {u"BootOrder", {1, 0, 3, 0}},
                 {u"Boot0003", Bytes(30, 0xB3)}};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::MachineScope scope;
  World &w = *g_world;
  fuzz::Input input(data, size);
  const uint8_t shape = input.U8();
  const bool install = shape & 1;
  const bool write_back = shape & 2;
  const bool framed = shape & 4;
  const bool cut = shape & 8;
  const bool twice = shape & 16;
  const Password password = PasswordOf(shape);

  size_t image_size = kArea;
  size_t main_offset = 0, spare_offset = 0, area_size = 0;
  bool spare = false;
  if (install) {
    main_offset = (input.U8() % (kPart / kBlock)) * kBlock;
    const uint8_t spare_block = input.U8();
    spare = spare_block != 0xFF;
    spare_offset = (spare_block % (kPart / kBlock)) * kBlock;
    area_size = (1 + input.U8() % 8) * kBlock;
  } else {
    const uint16_t units = input.U16();
    if (units != 0) image_size = std::min<size_t>(units * 16u, 2 * kArea);
  }
  uint64_t event = 0, tear = 0;
  if (cut) {
    event = input.U16() + 1u;
    tear = input.U8();
  }
  const Bytes overlay = input.Rest();

  platform::FlashDevice &part = w.flash.Part();
  part.Load(0, password == Password::kNone ? w.start : w.start_password);
  part.Permit(platform::FlashRule::kProgramSetsBit);
  Bytes image;
  if (install) {
    // The caller writes the new areas before it calls the service, never
    // over the areas in use.
    const auto clear = [&](size_t offset) {
      return offset >= 2 * kArea && offset + area_size <= kPart;
    };
    if (clear(main_offset)) {
      Bytes area = framed ? Framed(area_size, password) : Bytes(area_size, 0xFF);
      Overlay(area, overlay);
      part.Load(main_offset, area);
    }
    if (spare && clear(spare_offset) && spare_offset != main_offset)
      part.Load(spare_offset, Bytes(area_size, 0xFF));
  } else {
    image = framed ? Framed(image_size, password) : Bytes(image_size, 0xFF);
    Overlay(image, overlay);
  }

  auto boot = std::make_unique<platform::HostBoot>(fuzz::CurrentMachine(), &w.flash);
  if (EFI_ERROR(boot->StartDriver()))
    fuzz::Finding(kTarget, "start-up over the provisioned store failed");
  platform::FirmwareUpdate update(boot->Board());
  if (cut) {
    part.ResetCounters();
    part.ArmPowerLoss(platform::CutAt::kAnyEvent, event, tear);
  }
  EFI_STATUS status = EFI_SUCCESS;
  for (int call = 0; call < (twice ? 2 : 1) && !part.PowerLost(); ++call) {
    fuzz::PoolWatch watch(boot->Board());
    Bytes copy = image;
    status = install ? update.InstallAreas(part.AddressOf(main_offset),
                                           spare ? part.AddressOf(spare_offset) : 0, area_size)
                     : update.MigrateInto(copy, write_back);
    // A store switched to new areas keeps its larger image: one page run
    // may stay.
    if (!install || EFI_ERROR(status)) watch.Check(kTarget);
  }
  const bool lost = part.PowerLost();
  part.DisarmPowerLoss();
  if (!lost) fuzz::ReadEverything(kTarget, *boot);
  boot.reset();

  // The next boot: on the new areas after a switch that succeeded, else on
  // the old ones.
  platform::HostBootOptions options;
  const bool switched = install && !lost && status == EFI_SUCCESS;
  if (switched) {
    NVRAM_HANDOFF_RECORD record{};
    record.MainArea = part.AddressOf(main_offset);
    record.BackupArea = spare ? part.AddressOf(spare_offset) : 0;
    record.StoreSize = static_cast<UINT32>(area_size);
    options.record = record;
  }
  auto again = BootAgain(options);
  if (again == nullptr) {
    if (!lost && status == EFI_SUCCESS)
      fuzz::Finding(kTarget, "no start-up after an update that succeeded");
    return 0;
  }
  // Checked where the new image holds only the new firmware's records (the
  // image's own values win over the store's).
  if (!lost && status == EFI_SUCCESS && (switched || write_back) && overlay.empty()) {
    const std::vector<fixture::Head> own = NewImageRecords(password);
    for (const auto &[name, value] : w.preserved) {
      // A variable the new firmware brings keeps its value: only what it
      // lacks is carried.
      const std::u16string &wanted = name;
      if (std::any_of(own.begin(), own.end(), [&](const fixture::Head &head) {
            return head.name == wanted &&
                   std::memcmp(&head.guid, &gEfiGlobalVariableGuid, sizeof(EFI_GUID)) == 0;
          }))
        continue;
      const platform::VariableClient::Value now =
          again->Client().Read(name, gEfiGlobalVariableGuid);
      if (now.status != EFI_SUCCESS || now.data != value)
        fuzz::Finding(kTarget, "a preserved variable did not survive the update");
    }
  }
  return 0;
}
