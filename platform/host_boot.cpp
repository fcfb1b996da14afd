#include "platform/host_boot.h"

#include <stdexcept>
#include <string>

#include "smm/startup.h"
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

HostBoot::HostBoot(Machine &machine, NvramFlash *flash, HostBootOptions options)
    : machine_(machine), flash_(flash), options_(std::move(options)) {
  if (machine.Powered()) throw std::logic_error("set up a boot while the machine is off");
  if (flash_ != nullptr) machine_.Attach(*flash_);
}

HostBoot::~HostBoot() {
  PowerOff();
  if (flash_ != nullptr) machine_.Detach(*flash_);
}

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
        if (EFI_ERROR(StartDriver()))
          throw std::logic_error("start-up failed with status " + std::to_string(start_status_));
        break;
      case BootPhase::kDriverStarted:
        ReadyToLock();
        break;
      case BootPhase::kReadyToLock:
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
    hobs.AddGuidHob(HandoffStoreGuid(options_.handoff_store->format), bytes.data(),
                    bytes.size());
  }
  for (const auto &[name, bytes] : options_.extra_hobs)
    hobs.AddGuidHob(name, bytes.data(), bytes.size());
  phase_ = BootPhase::kHobsBuilt;
}

void HostBoot::StartBootHalf() {
  Reach(BootPhase::kHobsBuilt);
  const std::span<const uint8_t> content =
      flash_ != nullptr ? flash_->Part().Content() : std::span<const uint8_t>{};
  half_ = std::make_unique<BootHalf>(machine_, record_ ? &*record_ : nullptr, content,
                                     options_.boot_half);
  phase_ = BootPhase::kBootHalfUp;
}

EFI_STATUS HostBoot::StartDriver() {
  Reach(BootPhase::kBootHalfUp);
  // The SMM core loads the image and calls its entry point with the image's
  // handle and the system table.
  static int image_marker;
  EFI_HANDLE image = nullptr;
  Require(machine_.Services().Protocols().Install(&image, &kLoadedImageProtocolGuid,
                                                  EFI_NATIVE_INTERFACE, &image_marker),
          "creating the driver's image handle");
  start_status_ = VariableServiceEntryPoint(image, machine_.SystemTable());
  phase_ = EFI_ERROR(start_status_) ? BootPhase::kStartFailed : BootPhase::kDriverStarted;
  return start_status_;
}

EFI_STATUS HostBoot::ReadyToLock() {
  Reach(BootPhase::kDriverStarted);
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = machine_.Smm().Protocols().Install(
      &handle, &gEfiSmmReadyToLockProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  phase_ = BootPhase::kReadyToLock;
  return status;
}

EFI_STATUS HostBoot::ExitBootServices() {
  Reach(BootPhase::kReadyToLock);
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

void HostBoot::Teardown() {
  client_.reset();
  half_.reset();
  record_.reset();
}

void HostBoot::PowerCycle() {
  Teardown();
  machine_.PowerOff();
  phase_ = BootPhase::kOff;
  PowerOn();
}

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
