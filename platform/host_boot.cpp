#include "platform/host_boot.h"

#include <stdexcept>
#include <iterator>
#include <string>

#include "smm/startup.h"
#include "platform/variable_ids.h"
#include "uefi/guids.h"

namespace platform {
namespace {

// EFI_LOADED_IMAGE_PROTOCOL_GUID: the protocol that marks the driver's
// image handle.
constexpr EFI_GUID kLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

void Require(EFI_STATUS status, const char *what) {
  if (EFI_ERROR(status)) throw std::runtime_error(what);
}

}  // namespace

// The check also covers a boot without flash, where Attach is not there to refuse a powered
// machine.
HostBoot::HostBoot(Machine &machine, NvramFlash *flash, HostBootOptions options)
    : machine_(machine), flash_(flash), options_(std::move(options)) {
  if (machine.Powered()) throw std::logic_error("set up a boot while the machine is off");
  if (flash_ != nullptr) machine_.Attach(*flash_);
}

// The order matters: Detach throws while the machine is on.
HostBoot::~HostBoot() {
  PowerOff();
  if (flash_ != nullptr) machine_.Detach(*flash_);
}

// Relies on the declaration order of BootPhase. ReadyToLock called from kOff asks for
// kDriverStarted, so this loop runs PowerOn, BuildHobs, StartBootHalf and StartDriver. Each of
// those calls Reach again, finds its own phase already current and returns at once. kStartFailed
// is declared last and is tested first, so that it gets its own message and not the one for a
// passed step.
void HostBoot::Reach(BootPhase before) {
  if (phase_ == BootPhase::kStartFailed) throw std::logic_error("start-up failed in this boot");
  if (phase_ > before) throw std::logic_error("this step of the boot has passed");
  while (phase_ < before) {
    switch (phase_) {
      case BootPhase::kOff:
        PowerOn();
        break;
      case BootPhase::kPoweredOn:
        BuildHobs();
        break;
      case BootPhase::kHobsBuilt:
        StartBootHalf();
        break;
      case BootPhase::kBootHalfUp:
        // Of the steps run here, only this one has its status checked; the statuses of the later
        // events are returned only to a caller that invokes them directly.
        if (EFI_ERROR(StartDriver()))
          throw std::logic_error("start-up failed with status " + std::to_string(start_status_));
        break;
      case BootPhase::kDriverStarted:
        ReadyToLock();
        break;
      case BootPhase::kReadyToLock:
        ReadyToBoot();
        break;
      case BootPhase::kReadyToBoot:
        ExitBootServices();
        break;
      default:
        EnterRuntime();
        break;
    }
  }
}

void HostBoot::PowerOn() {
  Reach(BootPhase::kOff);
  // A machine the caller has already powered on is taken as it is, with whatever its boot already
  // holds.
  if (!machine_.Powered()) machine_.PowerOn();
  client_ = std::make_unique<VariableClient>(machine_);
  phase_ = BootPhase::kPoweredOn;
}

void HostBoot::BuildHobs() {
  Reach(BootPhase::kPoweredOn);
  HobList &hobs = machine_.Hobs();
  record_.reset();
  if (options_.handoff_hob) {
    if (options_.record)
      record_ = options_.record;
    else if (flash_ != nullptr)
      record_ = flash_->HandoffRecord(options_.nvram_mode_flags);
  }
  if (record_) hobs.AddGuidHob(kNvramHandoffHobGuid, &*record_, sizeof(*record_));
  for (const VariableNameRecord &record : options_.name_records) {
    const std::vector<uint8_t> bytes = VariableNameRecordBytes(record);
    hobs.AddGuidHob(kVariableNameHobGuid, bytes.data(), bytes.size());
  }
  if (options_.handoff_store) {
    const std::vector<uint8_t> bytes =
        HandoffStoreBytes(options_.handoff_store->format, options_.handoff_store->variables);
    hobs.AddGuidHob(HandoffStoreGuid(options_.handoff_store->format), bytes.data(), bytes.size());
  }
  for (const auto &[name, bytes] : options_.extra_hobs)
    hobs.AddGuidHob(name, bytes.data(), bytes.size());
  phase_ = BootPhase::kHobsBuilt;
}

void HostBoot::StartBootHalf() {
  Reach(BootPhase::kHobsBuilt);
  // Without a flash the boot-time half gets an empty span.
  const std::span<const uint8_t> content =
      flash_ != nullptr ? flash_->Part().Content() : std::span<const uint8_t>{};
  half_ = std::make_unique<BootHalf>(machine_, record_ ? &*record_ : nullptr, content,
                                     options_.boot_half);
  phase_ = BootPhase::kBootHalfUp;
}

// On an error the phase becomes kStartFailed and nothing more is installed or created. Every later
// step then throws until PowerOff or PowerCycle resets the phase.
EFI_STATUS HostBoot::StartDriver() {
  Reach(BootPhase::kBootHalfUp);
  // The SMM core loads the image and calls its entry point with the image's
  // handle and the system table.
  static int image_marker;
  EFI_HANDLE image = nullptr;
  Require(machine_.Services().Protocols().Install(&image, &kLoadedImageProtocolGuid,
                                                  EFI_NATIVE_INTERFACE, &image_marker),
          "creating the driver's image handle");
  if (options_.crypto == HostBootOptions::Crypto::kBeforeStart) InstallCrypto();
  start_status_ = VariableServiceEntryPoint(image, machine_.SystemTable());
  phase_ = EFI_ERROR(start_status_) ? BootPhase::kStartFailed : BootPhase::kDriverStarted;
  if (EFI_ERROR(start_status_)) return start_status_;
  // Comes before the mode variables, so their reads and writes run with the service already
  // installed.
  if (options_.crypto == HostBootOptions::Crypto::kAfterStart) InstallCrypto();
  if (options_.secure_boot_variables) CreateSecureBootVariables();
  return start_status_;
}

// The service object belongs to the HostBoot and outlives each boot, but the SMM protocol database
// does not, so it is installed again in every boot.
void HostBoot::InstallCrypto() {
  EFI_HANDLE handle = nullptr;
  Require(machine_.Smm().Protocols().Install(&handle, &kCryptoServiceProtocolGuid,
                                             EFI_NATIVE_INTERFACE, crypto_.Protocol()),
          "installing the cryptographic service");
}

void HostBoot::CreateSecureBootVariables() {
  VariableClient &client = *client_;
  auto first_byte = [&](const char16_t *name, const EFI_GUID &guid, uint8_t absent) {
    uint8_t value[8] = {};
    UINTN size = sizeof(value);
    UINT32 attributes = 0;
    EFI_STATUS status = client.GetVariable(name, guid, &attributes, &size, value);
    return EFI_ERROR(status) || size == 0 ? absent : value[0];
  };
  uint8_t probe[1];
  UINTN pk_size = 0;
  UINT32 pk_attributes = 0;
  EFI_STATUS pk =
      client.GetVariable(u"PK", gEfiGlobalVariableGuid, &pk_attributes, &pk_size, probe);
  // A PK that is there but cannot be read counts as enrolled, as it does
  // for the driver: a damaged key never turns Secure Boot off.
  const bool readable = pk == EFI_BUFFER_TOO_SMALL || pk == EFI_SUCCESS;
  const bool enrolled =
      pk != EFI_NOT_FOUND &&
      (!readable || (pk_attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                      EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0);
  const uint8_t mode = first_byte(u"DeploymentModeNv", kDeploymentModeNvGuid, 0);
  const uint8_t setup_mode = (mode == 1 || mode == 2 || !enrolled) ? 1 : 0;
  const uint8_t values[] = {setup_mode, static_cast<uint8_t>(enrolled && setup_mode == 0 ? 1 : 0),
                            static_cast<uint8_t>(mode == 2 ? 1 : 0),
                            static_cast<uint8_t>(mode == 3 ? 1 : 0),
                            first_byte(u"VendorKeysNv", kVendorKeysNvGuid, 1)};
  const char16_t *names[] = {u"SetupMode", u"SecureBoot", u"AuditMode", u"DeployedMode",
                             u"VendorKeys"};
  const UINT32 bs_rt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  for (size_t i = 0; i < std::size(names); i++) {
    uint8_t value = values[i];
    client.SetVariable(names[i], gEfiGlobalVariableGuid, bs_rt, 1, &value);
  }
  // The signature types the board verifies.
  std::vector<uint8_t> types;
  for (const EFI_GUID *guid : {&gEfiCertSha256Guid, &gEfiCertRsa2048Guid, &gEfiCertX509Guid}) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(guid);
    types.insert(types.end(), bytes, bytes + sizeof(EFI_GUID));
  }
  client.SetVariable(u"SignatureSupport", gEfiGlobalVariableGuid, bs_rt, types.size(),
                     types.data());
}

// The interface is null because the protocol's arrival is itself the signal. The phase advances
// even if the installation fails, and the caller gets the status. Callers must have called Reach
// first.
EFI_STATUS HostBoot::SmmEvent(const EFI_GUID &protocol, BootPhase reached) {
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status =
      machine_.Smm().Protocols().Install(&handle, &protocol, EFI_NATIVE_INTERFACE, nullptr);
  phase_ = reached;
  return status;
}

EFI_STATUS HostBoot::ReadyToBoot() {
  Reach(BootPhase::kReadyToLock);
  return SmmEvent(gEdkiiSmmReadyToBootProtocolGuid, BootPhase::kReadyToBoot);
}

EFI_STATUS HostBoot::ReadyToLock() {
  Reach(BootPhase::kDriverStarted);
  return SmmEvent(gEfiSmmReadyToLockProtocolGuid, BootPhase::kReadyToLock);
}

EFI_STATUS HostBoot::ExitBootServices() {
  Reach(BootPhase::kReadyToBoot);
  // The boot-services event group is signalled first, and SMM is told afterwards.
  machine_.Services().SignalEventGroup(gEfiEventExitBootServicesGuid);
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = machine_.Smm().Protocols().Install(
      &handle, &gEdkiiSmmExitBootServicesProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  phase_ = BootPhase::kExitBootServices;
  return status;
}

EFI_STATUS HostBoot::EnterRuntime() {
  Reach(BootPhase::kExitBootServices);
  const EFI_STATUS status = client_->EnterRuntime();
  phase_ = BootPhase::kRuntime;
  return status;
}

// Runs while the machine is still on, as the client and the boot-time half were built on it. The
// half goes before the record because it was given the record's address.
void HostBoot::Teardown() {
  client_.reset();
  half_.reset();
  record_.reset();
}

void HostBoot::PowerCycle() {
  Teardown();
  machine_.PowerOff();
  // Must come before PowerOn, which accepts no phase but kOff.
  phase_ = BootPhase::kOff;
  PowerOn();
}

// Skips Reach, so it works in any phase, a failed start-up included, and may be repeated.
void HostBoot::PowerOff() {
  Teardown();
  machine_.PowerOff();
  phase_ = BootPhase::kOff;
}

BootHalf &HostBoot::Half() {
  if (half_ == nullptr) throw std::logic_error("the boot-time half is not up");
  return *half_;
}

VariableClient &HostBoot::Client() {
  if (client_ == nullptr) throw std::logic_error("the machine is off");
  return *client_;
}

}  // namespace platform
