// Feeds communication buffers to the variable service's SMI handler through
// the host machine, the way the boot-time half sends them.
//
// Every input is judged on its own: the service boots afresh for each one,
// over the provisioned flash restored byte for byte, on a machine of its
// own, and the phase it runs in is part of the input.
//
// Input byte 0: bits 0-1 the phase (0 open, 1 after ready-to-lock, 2 at
// runtime, 3 the open phase with the phase steps taken as the input's
// requests ask: see below); bit 2 an empty store instead of the provisioned
// one; bits 5-7 of 4 (a shape no earlier seed used): the cryptographic
// service is installed only after the driver started (it binds it through
// its notification), of 5: never. Then requests, each a u16 length and that many bytes: a shape byte,
// the rest the buffer:
//   bits 0-2  the buffer lies this many bytes past an 8-byte boundary
//   bit 3     make the sizes fit the length (and end the name with a null
//             unit), so that requests get past the size rules more often
//   bits 4-7  below 9: the command word at the aligned start is replaced by
//             that one of the nine codes; 15 (with phase 3): the next phase
//             step (ready-to-lock, ready-to-boot, exit-boot-services,
//             runtime) instead of a request; otherwise the input's own word
// A chunk of shape 0xFE and a second byte N (with phase 3) is no request
// either: the next request finds its (N+1)th SMRAM allocation refused, and
// must still leave no block behind.
//
// The service runs over a small in-memory flash, so that its stores fill and
// compact. The provisioned flash holds what the factory leaves on a board
// (the Secure Boot setup settings, setup mode, "Setup" with password
// protection on and an empty "ZORUIBSetup"), so that authenticated writes
// reach the verification and the host's crypto service and password
// requests the setup-password hook. A board item service with a few
// settings (one of them refusing new values) answers the board hooks.
// After each request no SMRAM pool block may be left behind (a property or
// lock taken on keeps its table entry) and no free may have been refused;
// either is reported as a finding.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "board/setup_password.h"
#include "fuzz/fuzz_support.h"
#include "platform/board_items.h"
#include "platform/host_boot.h"
#include "platform/setup_browser.h"
#include "platform/variable_ids.h"

namespace {

constexpr size_t kAreaSize = 0x10000;
constexpr size_t kMaxRequests = 16;
constexpr UINT64 kCodes[9] = {
    SMM_VARIABLE_CMD_GET_VARIABLE,    SMM_VARIABLE_CMD_GET_NEXT_VARIABLE_NAME,
    SMM_VARIABLE_CMD_SET_VARIABLE,    SMM_VARIABLE_CMD_QUERY_VARIABLE_INFO,
    SMM_VARIABLE_CMD_REQUEST_LOCK,    SMM_VARIABLE_CMD_ENTER_RUNTIME,
    SMM_VARIABLE_CMD_ARM_WRITE_GUARD, SMM_VARIABLE_CMD_PROPERTY_SET,
    SMM_VARIABLE_CMD_PROPERTY_GET,
};

struct World {
  platform::NvramFlash flash{kAreaSize, true};
  std::vector<uint8_t> empty;        // the flash formatted
  std::vector<uint8_t> provisioned;  // and provisioned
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

void SetCmosSwitch(platform::Machine &machine, UINT8 value) {
  machine.Cmos().Write(platform::Cmos::kIndexPort, 0x78);
  machine.Cmos().Write(platform::Cmos::kDataPort, value);
}

// The board's settings, as every input finds them.
void PutItems(platform::BoardItemService &items) {
  items.Put(0x800000000000700B, {0x01});                        // "Setup" 3289
  items.Put(0x800000000000700D, std::vector<uint8_t>(180, 7));  // "Mt86Report1"
  items.Put(0x8000000000007001, {0x02});                        // "SaSetup" 250
  items.Put(0x8000000000007003, std::vector<uint8_t>(31, 3));   // "SaSetup" 251
  items.Refuse(0x8000000000007003);
}

// What the factory writes: the setup settings behind the CMOS switch, and
// setup mode; the flash bytes it leaves are kept for every input.
void Provision() {
  World &w = *g_world;
  w.flash.FormatArea(w.flash.MainOffset());
  w.flash.Part().Load(w.flash.SpareOffset(), std::vector<uint8_t>(kAreaSize, 0xFF));
  const auto formatted = w.flash.Part().Content();
  w.empty.assign(formatted.begin(), formatted.end());
  platform::Machine &machine = fuzz::CurrentMachine();
  platform::BoardItemService items;
  PutItems(items);
  machine.Attach(items);
  {
    platform::HostBoot boot(machine, &w.flash);
    if (EFI_ERROR(boot.StartDriver())) Finding("start-up failed");
    const uint8_t setup[7] = {0, 1, 1, 1, 4, 4, 4};
    const uint8_t mode = 1;
    SetCmosSwitch(machine, 0x04);
    boot.Client().SetVariable(u"SecureBootSetup", platform::kSecureBootSetupGuid, 7,
                              sizeof(setup), setup);
    SetCmosSwitch(machine, 0);
    boot.Client().SetVariable(u"DeploymentModeNv", platform::kDeploymentModeNvGuid, 7, 1, &mode);
    std::vector<uint8_t> setup_variable(SETUP_VARIABLE_READ_SIZE, 0);
    setup_variable[SETUP_PROTECTION_SWITCH_OFFSET] = 1;
    boot.Client().SetVariable(u"Setup", gSetupVariableGuid, 7, setup_variable.size(),
                              setup_variable.data());
    const std::vector<uint8_t> browser_state = platform::BrowserState();
    boot.Client().SetVariable(u"ZORUIBSetup", gSetupBrowserStateGuid, 7, browser_state.size(),
                              browser_state.data());
  }
  machine.Detach(items);
  const auto content = w.flash.Part().Content();
  w.provisioned.assign(content.begin(), content.end());
}

// The next step of the boot: ready-to-lock, ready-to-boot,
// exit-boot-services, runtime; nothing once at runtime.
void NextPhase(platform::HostBoot &boot) {
  switch (boot.Phase()) {
    case platform::BootPhase::kDriverStarted:
      boot.ReadyToLock();
      break;
    case platform::BootPhase::kReadyToLock:
      boot.ReadyToBoot();
      break;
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

// One request: the shape byte and the buffer after it.
void Request(platform::HostBoot &boot, const std::vector<uint8_t> &chunk) {
  const uint8_t shape = chunk[0];
  const size_t misalign = shape & 7;
  std::vector<uint8_t> buffer(chunk.begin() + 1, chunk.end());
  // The handler starts the request at the next 8-byte boundary.
  const size_t skip = (8 - misalign) % 8;
  if (buffer.size() >= skip + 8) {
    uint8_t *request = buffer.data() + skip;
    const size_t length = buffer.size() - skip;
    if ((shape >> 4) < 9) Store64(request, kCodes[shape >> 4]);
    if (shape & 8) FitSizes(request, length);
  }

  platform::SmramArena &smram = boot.Board().Smram();
  const size_t blocks = smram.LivePoolBlocks();
  const size_t bad_frees = smram.BadFrees();
  const platform::RawReply reply = boot.Client().Send(buffer, misalign);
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
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_world = new World();  // kept to the end of the process
  Provision();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  World &w = *g_world;
  fuzz::Input input(data, size);
  const uint8_t start = input.U8();
  const unsigned phase = start & 3;
  w.flash.Part().Load(0, (start & 4) ? w.empty : w.provisioned);

  fuzz::MachineScope scope;
  platform::BoardItemService items;
  PutItems(items);
  scope.Machine().Attach(items);
  platform::HostBootOptions options;
  if ((start >> 5) == 4) options.crypto = platform::HostBootOptions::Crypto::kAfterStart;
  if ((start >> 5) == 5) options.crypto = platform::HostBootOptions::Crypto::kNone;
  platform::HostBoot boot(scope.Machine(), &w.flash, options);
  if (EFI_ERROR(boot.StartDriver())) Finding("start-up failed");
  if (phase == 1) boot.ReadyToLock();
  if (phase == 2) boot.EnterRuntime();

  platform::SmramArena &smram = boot.Board().Smram();
  bool refusing = false;
  for (size_t n = 0; n < kMaxRequests && !input.Empty(); ++n) {
    const std::vector<uint8_t> chunk = input.Take(input.U16());
    if (chunk.empty()) continue;
    if (phase == 3 && chunk[0] == 0xFE && chunk.size() >= 2) {
      smram.FailAllocationAfter(chunk[1]);
      refusing = true;
      continue;
    }
    if (phase == 3 && (chunk[0] >> 4) == 15) {
      NextPhase(boot);
      continue;
    }
    Request(boot, chunk);
    if (refusing) smram.ClearFaults();
    refusing = false;
  }
  return 0;
}
