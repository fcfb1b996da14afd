// Feeds arbitrary communication buffers to the variable service's SMI
// handler through the host machine, the way the boot-time half sends them.
//
// Input byte 0 shapes the request, the rest is the buffer:
//   bits 0-2  the buffer lies this many bytes past an 8-byte boundary
//   bit 3     make the sizes fit the length (and end the name with a null
//             unit), so that requests get past the size rules more often
//   bits 4-7  below 9: the command word at the aligned start is replaced by
//             that one of the nine codes; otherwise the input's own word
//
// The service runs over a small in-memory flash, so that its stores fill and
// compact. A formatted flash is first provisioned as the factory leaves a
// board (the Secure Boot setup settings, setup mode, "Setup" with password
// protection on and an empty "ZORUIBSetup"), so that authenticated writes
// reach the verification and the host's crypto service and password
// requests the setup-password hook. A board item service with a few
// settings (one of them refusing new values) answers the board hooks. It
// is rebooted every kInputsPerBoot inputs and when a write finds
// no room, into the open, locked or runtime phase in turn; the flash is
// formatted afresh every few boots. After each request no SMRAM pool block
// may be left behind (a property or lock taken on keeps its table entry) and
// no free may have been refused; either is reported as a finding.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "board/setup_password.h"
#include "platform/board_items.h"
#include "platform/host_boot.h"
#include "platform/setup_browser.h"
#include "platform/variable_ids.h"

namespace {

constexpr size_t kAreaSize = 0x10000;
constexpr size_t kInputsPerBoot = 2000;
constexpr size_t kBootsPerFormat = 4;
constexpr UINT64 kCodes[9] = {
    SMM_VARIABLE_CMD_GET_VARIABLE,    SMM_VARIABLE_CMD_GET_NEXT_VARIABLE_NAME,
    SMM_VARIABLE_CMD_SET_VARIABLE,    SMM_VARIABLE_CMD_QUERY_VARIABLE_INFO,
    SMM_VARIABLE_CMD_REQUEST_LOCK,    SMM_VARIABLE_CMD_ENTER_RUNTIME,
    SMM_VARIABLE_CMD_ARM_WRITE_GUARD, SMM_VARIABLE_CMD_PROPERTY_SET,
    SMM_VARIABLE_CMD_PROPERTY_GET,
};

struct World {
  platform::Machine machine;
  platform::NvramFlash flash{kAreaSize, true};
  platform::BoardItemService items;
  std::unique_ptr<platform::HostBoot> boot;
  size_t inputs_this_boot = 0;
  size_t boots = 0;
};
World *g_world = nullptr;

[[noreturn]] void Finding(const char *what) {
  std::fprintf(stderr, "variable_fuzz: %s\n", what);
  std::abort();
}

UINT64 Load64(const uint8_t *at) {
  UINT64 value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}
void Store64(uint8_t *at, UINT64 value) { std::memcpy(at, &value, sizeof(value)); }

void SetCmosSwitch(UINT8 value) {
  g_world->machine.Cmos().Write(platform::Cmos::kIndexPort, 0x78);
  g_world->machine.Cmos().Write(platform::Cmos::kDataPort, value);
}

// What the factory writes: the setup settings behind the CMOS switch, and
// setup mode.
void Provision() {
  World &w = *g_world;
  if (EFI_ERROR(w.boot->StartDriver())) Finding("start-up failed");
  const uint8_t setup[7] = {0, 1, 1, 1, 4, 4, 4};
  const uint8_t mode = 1;
  SetCmosSwitch(0x04);
  w.boot->Client().SetVariable(u"SecureBootSetup", platform::kSecureBootSetupGuid, 7, sizeof(setup),
                               setup);
  SetCmosSwitch(0);
  w.boot->Client().SetVariable(u"DeploymentModeNv", platform::kDeploymentModeNvGuid, 7, 1, &mode);
  std::vector<uint8_t> setup_variable(SETUP_VARIABLE_READ_SIZE, 0);
  setup_variable[SETUP_PROTECTION_SWITCH_OFFSET] = 1;
  w.boot->Client().SetVariable(u"Setup", gSetupVariableGuid, 7, setup_variable.size(),
                               setup_variable.data());
  const std::vector<uint8_t> browser_state = platform::BrowserState();
  w.boot->Client().SetVariable(u"ZORUIBSetup", gSetupBrowserStateGuid, 7, browser_state.size(),
                               browser_state.data());
  w.boot->PowerOff();
}

// Boots into the next phase of the rotation, from a formatted flash every
// few boots.
void Reboot() {
  World &w = *g_world;
  w.boot->PowerOff();
  if (w.boots % kBootsPerFormat == 0) {
    w.flash.FormatArea(w.flash.MainOffset());
    w.flash.Part().Load(w.flash.SpareOffset(), std::vector<uint8_t>(kAreaSize, 0xFF));
    Provision();
  }
  switch (w.boots++ % 3) {
    case 0:
      if (EFI_ERROR(w.boot->StartDriver())) Finding("start-up failed");
      break;
    case 1:
      w.boot->ReadyToLock();
      break;
    default:
      w.boot->EnterRuntime();
      break;
  }
  w.inputs_this_boot = 0;
}

// A name field of N bytes at `name` inside a request of `length` bytes:
// N even, at least 2, at most `room`, ending in a null unit.
UINT64 FitName(uint8_t *name, UINT64 n, UINT64 room) {
  if (room < 2) return n;
  n = 2 * (1 + n % (room / 2));
  name[n - 2] = 0;
  name[n - 1] = 0;
  return n;
}

void FitSizes(uint8_t *request, size_t length) {
  switch (Load64(request)) {
    case SMM_VARIABLE_CMD_GET_VARIABLE:
    case SMM_VARIABLE_CMD_SET_VARIABLE: {
      if (length <= 48) return;
      const UINT64 n = FitName(request + 48, Load64(request + 32), length - 48);
      Store64(request + 32, n);
      if (n <= length - 48) Store64(request + 40, length - 48 - n);
      return;
    }
    case SMM_VARIABLE_CMD_GET_NEXT_VARIABLE_NAME:
    case SMM_VARIABLE_CMD_REQUEST_LOCK:
      if (length <= 32) return;
      Store64(request + 8, length - 32);
      if (length - 32 >= 2) request[length - 2] = request[length - 1] = 0;
      return;
    case SMM_VARIABLE_CMD_PROPERTY_SET:
    case SMM_VARIABLE_CMD_PROPERTY_GET:
      if (length <= 56) return;
      Store64(request + 24, FitName(request + 56, Load64(request + 24), length - 56));
      return;
    default:
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_world = new World();                           // kept to the end of the process
  g_world->items.Put(0x800000000000700B, {0x01});  // "Setup" 3289
  g_world->items.Put(0x800000000000700D, std::vector<uint8_t>(180, 7));  // "Mt86Report1"
  g_world->items.Put(0x8000000000007001, {0x02});                        // "SaSetup" 250
  g_world->items.Put(0x8000000000007003, std::vector<uint8_t>(31, 3));   // "SaSetup" 251
  g_world->items.Refuse(0x8000000000007003);
  g_world->machine.Attach(g_world->items);
  g_world->boot = std::make_unique<platform::HostBoot>(g_world->machine, &g_world->flash);
  Reboot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  World &w = *g_world;
  if (w.inputs_this_boot++ == kInputsPerBoot) Reboot();

  const uint8_t shape = data[0];
  const size_t misalign = shape & 7;
  std::vector<uint8_t> buffer(data + 1, data + size);
  // The handler starts the request at the next 8-byte boundary.
  const size_t skip = (8 - misalign) % 8;
  if (buffer.size() >= skip + 8) {
    uint8_t *request = buffer.data() + skip;
    const size_t length = buffer.size() - skip;
    if ((shape >> 4) < 9) Store64(request, kCodes[shape >> 4]);
    if (shape & 8) FitSizes(request, length);
  }

  platform::SmramArena &smram = w.machine.Smram();
  const size_t blocks = smram.LivePoolBlocks();
  const size_t bad_frees = smram.BadFrees();
  const platform::RawReply reply = w.boot->Client().Send(buffer, misalign);
  const bool has_command = buffer.size() >= skip + 8;
  const UINT64 command = has_command ? Load64(buffer.data() + skip) : 0;
  const UINT64 status = has_command ? Load64(reply.bytes.data() + skip) : 0;

  // Only a property or a lock that was taken on keeps memory: the entry it
  // added to its table.
  const bool keeps = status == EFI_SUCCESS && (command == SMM_VARIABLE_CMD_PROPERTY_SET ||
                                               command == SMM_VARIABLE_CMD_REQUEST_LOCK);
  if (keeps ? smram.LivePoolBlocks() < blocks : smram.LivePoolBlocks() != blocks)
    Finding("a request left an SMRAM pool block behind, or freed one it did not take");
  if (smram.BadFrees() != bad_frees) Finding("a request freed memory it did not own");

  // A store that is full even after compaction makes later writes moot.
  if (command == SMM_VARIABLE_CMD_SET_VARIABLE &&
      status == static_cast<UINT64>(EFI_OUT_OF_RESOURCES))
    Reboot();
  return 0;
}
