// One boot of the host platform, step by step, up to runtime:
//
//   PowerOn           the machine on, the NVRAM flash attached
//   BuildHobs         the hand-off record HOB, variable-name HOBs, a hand-off
//                     variable store HOB, any extra GUID HOBs
//   StartBootHalf     the boot-time half reads the flash and publishes
//                     "NvramMailBox"
//   StartDriver       VariableServiceEntryPoint(image handle, system table);
//                     then the Secure Boot variables that other pre-boot
//                     components create, as the mode state reads
//   ReadyToLock       EFI_SMM_READY_TO_LOCK_PROTOCOL installed in SMM
//   ReadyToBoot       the SMM ready-to-boot protocol installed: the pre-boot
//                     phase ends
//   ExitBootServices  the exit-boot-services event group signalled and the
//                     SMM exit-boot-services protocol installed
//   EnterRuntime      SMM_VARIABLE_CMD_ENTER_RUNTIME through the client
//
// Each step first runs the steps before it that have not run, so a test
// stops in any phase by calling the step it wants last. A step whose phase
// has passed, or any step after a failed start-up, throws std::logic_error.
// PowerCycle ends the boot (the flash keeps its content) and the sequence
// can run again, with options changed in between.
//
//   platform::NvramFlash flash(0x40000, true);
//   platform::HostBoot boot(machine, &flash);
//   boot.ReadyToLock();
//   boot.Client().SetVariable(...);
//   boot.PowerCycle();
//   boot.EnterRuntime();
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/boot_half.h"
#include "platform/crypto_service.h"
#include "platform/handoff_hobs.h"
#include "platform/machine.h"
#include "platform/nvram_flash.h"
#include "platform/variable_client.h"

namespace platform {

struct HandoffStore {
  HandoffStoreFormat format = HandoffStoreFormat::kPlain;
  std::vector<HandoffVariable> variables;
};

struct HostBootOptions {
  // The NVRAM hand-off record HOB: the flash's areas with these flags, or
  // `record` as given; none without a flash or when `handoff_hob` is off.
  bool handoff_hob = true;
  uint32_t nvram_mode_flags = 0;
  std::optional<NVRAM_HANDOFF_RECORD> record;
  std::vector<VariableNameRecord> name_records;  // one HOB each, in order
  std::optional<HandoffStore> handoff_store;
  // Further GUID HOBs, added after the others (malformed stores, ...).
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> extra_hobs;
  BootHalfOptions boot_half;
  // When the SMM cryptographic service is installed: before the driver
  // starts, right after it started (the driver binds it through its
  // notification), or never.
  enum class Crypto { kBeforeStart, kAfterStart, kNone } crypto = Crypto::kBeforeStart;
  // Whether the pre-boot stand-in creates "SecureBoot", "SetupMode" and the
  // other mode variables after start-up.
  bool secure_boot_variables = true;
};

enum class BootPhase {
  kOff,
  kPoweredOn,
  kHobsBuilt,
  kBootHalfUp,
  kDriverStarted,
  kReadyToLock,
  kReadyToBoot,
  kExitBootServices,
  kRuntime,
  kStartFailed,  // the entry point answered an error
};

class HostBoot {
 public:
  // `flash` (optional, not owned) is attached to the machine, which must be
  // off; it stays attached for the HostBoot's life.
  HostBoot(Machine &machine, NvramFlash *flash, HostBootOptions options = {});
  // Powers the machine off (the driver must not outlive the boot-time
  // half's memory) and detaches the flash.
  ~HostBoot();
  HostBoot(const HostBoot &) = delete;
  HostBoot &operator=(const HostBoot &) = delete;

  void PowerOn();
  void BuildHobs();
  void StartBootHalf();
  // The entry point's status; an error leaves the boot in kStartFailed.
  EFI_STATUS StartDriver();
  EFI_STATUS ReadyToLock();
  EFI_STATUS ReadyToBoot();
  EFI_STATUS ExitBootServices();
  EFI_STATUS EnterRuntime();
  // Ends the boot: the boot-time half and the client go, the machine is
  // powered off and on again; the phase is kPoweredOn.
  void PowerCycle();
  void PowerOff();

  BootPhase Phase() const { return phase_; }
  EFI_STATUS StartStatus() const { return start_status_; }
  HostBootOptions &Options() { return options_; }
  Machine &Board() { return machine_; }
  NvramFlash *Flash() { return flash_; }
  // The hand-off record given in this boot, if any.
  const std::optional<NVRAM_HANDOFF_RECORD> &Record() const { return record_; }
  // Available from StartBootHalf on; throw std::logic_error before.
  BootHalf &Half();
  VariableClient &Client();

 private:
  // Runs the steps before `phase` that have not run; throws when the boot
  // is already at or past it, or start-up failed.
  void Reach(BootPhase phase);
  void Teardown();
  void InstallCrypto();
  // An SMM event: Protocol installed in SMM; the boot is then in Reached.
  EFI_STATUS SmmEvent(const EFI_GUID &protocol, BootPhase reached);
  // What the board's other pre-boot components do around Secure Boot: the
  // read-only mode variables, from the deployment mode and PK.
  void CreateSecureBootVariables();

  Machine &machine_;
  NvramFlash *flash_;
  HostBootOptions options_;
  BootPhase phase_ = BootPhase::kOff;
  EFI_STATUS start_status_ = EFI_NOT_STARTED;
  std::optional<NVRAM_HANDOFF_RECORD> record_;
  std::unique_ptr<BootHalf> half_;
  std::unique_ptr<VariableClient> client_;
  CryptoService crypto_;
};

}  // namespace platform
