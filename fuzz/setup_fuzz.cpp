// The setup-password protection and the board hooks: each input boots the
// service over a fresh store (the formatted flash restored per input) with
// "Setup" and "ZORUIBSetup" as the input shapes them, then sends password
// requests, mailbox writes, counter steps and writes the locked-state guard
// judges, arms the guard, suspends the enforcement and moves through the
// phases, as the input orders.
//
// Input byte 0: bits 0-1 "Setup": absent, protection on, protection off,
// or one byte too large to be read; bits 2-3 "ZORUIBSetup": no passwords,
// a user password, an administrator password (both "Passw0rd" stored), or
// absent; bit 4 "ZORUIBSetup" one byte short. Then operations, an
// operation byte first (its low 3 bits):
//   0 a password request: bits 3-4 of the operation byte pick the name
//     ("$SETUPPASSWD", "$SETUPPASSWDANY", "$SETADMINPASSWD",
//     "$SETUSERPASSWD"); a length byte and the password ("Passw0rd" when
//     the length byte is 0xFF, its stored form when it is 0xFE)
//   1 "NvLockMailbox": an attributes byte and the u64 value's low byte
//   2 "MonotonicCounter": the stored value plus the next byte (bit 3: 8
//     bytes instead of 4)
//   3 a write the guard judges: a variable byte, then data (length byte)
//   4 arm the guard
//   5 the next phase: ready-to-lock, exit boot services, runtime
//   6 the enforcement table (bit 3: enable) or, with bit 4, the guard's
//     enable byte cleared
//   7 read back "Setup", "ZORUIBSetup", "NvLockMailbox" and the board's
// After each request no SMRAM pool block may be left behind.
#include <memory>
#include <string>

#include "board/setup_password.h"
#include "fuzz/fuzz_support.h"
#include "platform/board_items.h"
#include "platform/setup_browser.h"
#include "platform/variable_ids.h"
#include "store/store.h"
#include "uefi/guids.h"

namespace {

constexpr const char *kTarget = "setup_fuzz";
constexpr size_t kAreaSize = 0x4000;
constexpr UINT32 kNvBsRt = 0x7;
constexpr EFI_GUID kSaSetupGuid = {
    0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
using Bytes = std::vector<uint8_t>;

struct World {
  platform::NvramFlash flash{kAreaSize, false};
  Bytes formatted;
};
World *g_world = nullptr;

Bytes Utf16(const char *text) {
  Bytes out;
  for (; *text != 0; ++text) {
    out.push_back(static_cast<uint8_t>(*text));
    out.push_back(0);
  }
  return out;
}

const char16_t *const kPasswordNames[] = {u"$SETUPPASSWD", u"$SETUPPASSWDANY", u"$SETADMINPASSWD",
                                          u"$SETUSERPASSWD"};

struct Target {
  const char16_t *name;
  const EFI_GUID *guid;
  UINT32 attributes;
};
const Target kGuarded[] = {
    {u"PK", &gEfiGlobalVariableGuid, 0x27},
    {u"PK", &gEfiGlobalVariableGuid, 0x07},
    {u"SecureBootSetup", &platform::kSecureBootSetupGuid, kNvBsRt},
    {u"MemoryOverwriteRequestControl", &gEfiMemoryOverwriteControlDataGuid, kNvBsRt},
    {u"Setup", &gSetupVariableGuid, kNvBsRt},
    {u"ZORUIBSetup", &gSetupBrowserStateGuid, kNvBsRt},
    {u"FuzzPlain", &fuzz::kFuzzVendor, kNvBsRt},
    {u"StdDefaults", &gDefaultsVariableGuid, kNvBsRt},
};

void Step(platform::HostBoot &boot) {
  switch (boot.Phase()) {
    case platform::BootPhase::kDriverStarted:
      boot.ReadyToLock();
      break;
    case platform::BootPhase::kReadyToLock:
    case platform::BootPhase::kReadyToBoot:
      boot.ExitBootServices();
      break;
    case platform::BootPhase::kExitBootServices:
      boot.EnterRuntime();
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_world = new World();                           // kept to the end of the process
  g_world->flash.FormatArea(g_world->flash.MainOffset());
  const auto content = g_world->flash.Part().Content();
  g_world->formatted.assign(content.begin(), content.end());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::MachineScope scope;
  // The board's settings as every input finds them (the hooks change them).
  platform::BoardItemService items;
  items.Put(0x800000000000700B, {0x01});                        // "Setup" 3289
  items.Put(0x8000000000007001, {0x02});                        // "SaSetup" 250
  items.Put(0x8000000000007003, std::vector<uint8_t>(31, 3));   // "SaSetup" 251
  items.Refuse(0x8000000000007003);
  scope.Machine().Attach(items);
  World &w = *g_world;
  fuzz::Input input(data, size);
  const uint8_t shape = input.U8();
  w.flash.Part().Load(0, w.formatted);
  platform::HostBoot boot(fuzz::CurrentMachine(), &w.flash);
  if (EFI_ERROR(boot.StartDriver())) fuzz::Finding(kTarget, "start-up over a fresh store failed");
  platform::VariableClient &client = boot.Client();

  const Bytes password = Utf16("Passw0rd");
  const Bytes stored = platform::StoredPassword(password);
  if ((shape & 3) != 0) {
    Bytes setup(SETUP_VARIABLE_READ_SIZE + ((shape & 3) == 3 ? 1 : 0), 0);
    setup[SETUP_PROTECTION_SWITCH_OFFSET] = (shape & 3) == 2 ? 0 : 1;
    client.SetVariable(u"Setup", gSetupVariableGuid, kNvBsRt, setup.size(), setup.data());
  }
  if (((shape >> 2) & 3) != 3) {
    Bytes state = ((shape >> 2) & 3) == 1   ? platform::BrowserState(stored)
                  : ((shape >> 2) & 3) == 2 ? platform::BrowserState({}, stored)
                                            : platform::BrowserState();
    if (shape & 16) state.pop_back();
    client.SetVariable(u"ZORUIBSetup", gSetupBrowserStateGuid, kNvBsRt, state.size(), state.data());
  }

  for (int steps = 0; steps < 24 && !input.Empty(); ++steps) {
    const uint8_t op = input.U8();
    fuzz::PoolWatch watch(boot.Board());
    switch (op & 7) {
      case 0: {
        const uint8_t length = input.U8();
        const Bytes given = length == 0xFF   ? password
                            : length == 0xFE ? stored
                                             : input.Take(length);
        client.SetVariable(kPasswordNames[(op >> 3) & 3], gSetupPasswordGuid, kNvBsRt, given.size(),
                           given.data());
        break;
      }
      case 1: {
        const UINT32 attributes = input.U8();
        const UINT64 value = input.U8();
        client.SetVariable(u"NvLockMailbox", gNvLockMailboxGuid, attributes, sizeof value, &value);
        break;
      }
      case 2: {
        platform::VariableClient::Value now =
            client.Read(u"MonotonicCounter", gMonotonicCounterGuid);
        UINT32 counter = 0;
        if (now.data.size() >= 4) std::memcpy(&counter, now.data.data(), 4);
        const UINT64 next = counter + static_cast<UINT32>(input.U8());
        client.SetVariable(u"MonotonicCounter", gMonotonicCounterGuid, kNvBsRt, (op & 8) ? 8 : 4,
                           &next);
        break;
      }
      case 3: {
        const Target &t = kGuarded[input.U8() % (sizeof kGuarded / sizeof kGuarded[0])];
        const Bytes bytes = input.Take(input.U8());
        client.SetVariable(t.name, *t.guid, t.attributes, bytes.size(), bytes.data());
        break;
      }
      case 4:
        client.ArmWriteGuard();
        break;
      case 5:
        Step(boot);
        break;
      case 6:
        if (op & 16) {
          auto *enable =
              static_cast<UINT8 *>(boot.Board().Smm().Tables().Find(gWriteGuardEnableTableGuid));
          if (enable != nullptr) *enable = 0;
        } else {
          auto *table = static_cast<EFI_STATUS(EFIAPI **)(BOOLEAN)>(
              boot.Board().Smm().Tables().Find(gPasswordEnforcementTableGuid));
          if (table != nullptr) (*table)((op & 8) ? TRUE : FALSE);
        }
        break;
      default:
        client.Read(u"Setup", gSetupVariableGuid);
        client.Read(u"ZORUIBSetup", gSetupBrowserStateGuid);
        client.Read(u"NvLockMailbox", gNvLockMailboxGuid);
        client.Read(u"SaSetup", kSaSetupGuid);
        break;
    }
    watch.Check(kTarget);
  }
  // Passwords are never stored under the password GUID.
  for (const char16_t *name : kPasswordNames) {
    if (client.Read(name, gSetupPasswordGuid).status != EFI_NOT_FOUND)
      fuzz::Finding(kTarget, "a password pseudo-variable was stored");
  }
  return 0;
}
