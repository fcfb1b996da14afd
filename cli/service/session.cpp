#include "cli/service/session.h"

#include <cstring>
#include <stdexcept>

#include "cli/tool/attributes.h"
#include "cli/tool/guids.h"
#include "cli/tool/status.h"
#include "cli/tool/values.h"
#include "auth/secure_boot.h"
#include "board/setup_password.h"
#include "platform/board_items.h"
#include "platform/firmware_volume.h"
#include "platform/host_boot.h"
#include "platform/machine.h"
#include "platform/nvram_flash.h"
#include "platform/variable_ids.h"
#include "services/set_variable.h"
#include "smm/comm_buffer.h"
#include "store/record.h"
#include "store/store.h"
#include "support/report.h"

namespace cli {
namespace {

template <typename T>
T Field(const uint8_t *buffer, size_t size, size_t offset) {
  T value{};
  if (offset <= size && size - offset >= sizeof(T)) std::memcpy(&value, buffer + offset, sizeof(T));
  return value;
}

// A UTF-16 name of at most Bytes bytes at Offset of the buffer, quoted.
std::string QuotedName(const uint8_t *buffer, size_t size, size_t offset, uint64_t bytes) {
  std::u16string name;
  for (uint64_t i = 0; i + 1 < bytes && offset + i + 1 < size; i += 2) {
    char16_t unit = static_cast<char16_t>(buffer[offset + i] | buffer[offset + i + 1] << 8);
    if (unit == 0) break;
    name += unit;
  }
  return "\"" + Utf16ToUtf8(name) + "\"";
}

std::string GuidText(const EFI_GUID &guid) {
  std::string text = FormatGuid(guid);
  std::string_view name = GuidName(guid);
  if (!name.empty()) text += " (" + std::string(name) + ")";
  return text;
}

// Machines sized for the store: the driver takes three scratch images,
// the main image and the name cache from SMRAM.
platform::MachineOptions MachineFor(const AreaLayout &layout) {
  platform::MachineOptions options;
  options.smram_size = (8u << 20) + 6 * layout.size;
  return options;
}

}  // namespace

std::string PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kDxe:
      return "dxe";
    case Phase::kLocked:
      return "locked";
    case Phase::kBooting:
      return "ready-to-boot";
    case Phase::kRuntime:
      return "runtime";
  }
  return "?";
}

std::optional<Phase> ParsePhase(const std::string &text) {
  for (Phase phase : {Phase::kDxe, Phase::kLocked, Phase::kBooting, Phase::kRuntime})
    if (text == PhaseName(phase)) return phase;
  return std::nullopt;
}

Session::Session(std::vector<uint8_t> image, const AreaLayout &layout, SessionSettings settings)
    : layout_(layout), settings_(std::move(settings)) {
  machine_ = std::make_unique<platform::Machine>(MachineFor(layout));
  std::unique_ptr<platform::FlashDevice> part;
  if (settings_.backing_file.empty()) {
    part = platform::FlashDevice::InMemory(image.size());
    part->Load(0, image);
  } else {
    part = platform::FlashDevice::OpenFile(settings_.backing_file);
    if (part->Size() != image.size()) throw std::runtime_error("the image changed size");
  }
  // The areas may lie anywhere in the part: the hand-off record names them.
  flash_ = std::make_unique<platform::NvramFlash>(std::move(part), layout.size, false);
  platform::HostBootOptions options;
  NVRAM_HANDOFF_RECORD record{};
  record.MainArea = flash_->Part().AddressOf(layout.offset);
  record.BackupArea = layout.spare_offset ? flash_->Part().AddressOf(*layout.spare_offset) : 0;
  record.StoreSize = static_cast<UINT32>(layout.size);
  record.NvramModeFlags = settings_.mode_flags;
  options.record = record;
  for (std::vector<platform::VolumeFile> &files : settings_.image_volumes) {
    image_volumes_.push_back(std::make_unique<platform::FirmwareVolume>(std::move(files)));
    machine_->Attach(*image_volumes_.back());
  }
  settings_.image_volumes.clear();
  if (!settings_.builtin_defaults.empty()) {
    volume_ = std::make_unique<platform::FirmwareVolume>(platform::kBuiltInDefaultsFileGuid,
                                                         settings_.builtin_defaults);
    machine_->Attach(*volume_);
  }
  if (settings_.board) {
    board_ = std::make_unique<platform::BoardItemService>();
    for (const auto &[item, value] : settings_.board->items) board_->Put(item, value);
    for (uint64_t item : settings_.board->refused) board_->Refuse(item);
    machine_->Attach(*board_);
  }
  boot_ = std::make_unique<platform::HostBoot>(*machine_, flash_.get(), std::move(options));
  if (settings_.cut_after)
    flash_->Part().ArmPowerLoss(platform::CutAt::kAnyEvent, *settings_.cut_after,
                                *settings_.cut_after);
}

Session::~Session() {
  boot_.reset();  // powers off before the flash and the machine go
  flash_.reset();
  if (volume_ != nullptr) machine_->Detach(*volume_);
  for (auto &volume : image_volumes_) machine_->Detach(*volume);
  if (board_ != nullptr) machine_->Detach(*board_);
  machine_.reset();
}

void Session::Trace(const std::string &line) const {
  if (settings_.trace) settings_.trace(line);
}

EFI_STATUS Session::Traced(EFI_STATUS status) {
  if (!pending_.empty()) Trace("request " + pending_ + ": " + DescribeStatus(status));
  pending_.clear();
  return status;
}

std::string Session::Decode(const uint8_t *buffer, size_t size) const {
  const uint64_t command = Field<uint64_t>(buffer, size, 0);
  switch (command) {
    case SMM_VARIABLE_CMD_GET_VARIABLE:
    case SMM_VARIABLE_CMD_SET_VARIABLE: {
      auto guid = Field<EFI_GUID>(buffer, size, offsetof(SMM_VARIABLE_ACCESS_HEADER, VendorGuid));
      auto name_size =
          Field<uint64_t>(buffer, size, offsetof(SMM_VARIABLE_ACCESS_HEADER, NameSize));
      auto data_size =
          Field<uint64_t>(buffer, size, offsetof(SMM_VARIABLE_ACCESS_HEADER, DataSize));
      std::string text =
          command == SMM_VARIABLE_CMD_GET_VARIABLE ? "GET_VARIABLE " : "SET_VARIABLE ";
      text += QuotedName(buffer, size, sizeof(SMM_VARIABLE_ACCESS_HEADER), name_size) + " " +
              GuidText(guid);
      if (command == SMM_VARIABLE_CMD_SET_VARIABLE) {
        auto attributes =
            Field<uint32_t>(buffer, size, offsetof(SMM_VARIABLE_ACCESS_HEADER, Attributes));
        text += " attributes " + AttributeNames(attributes);
        // A password request's size would tell the password's length.
        if (std::memcmp(&guid, &gSetupPasswordGuid, sizeof guid) != 0)
          text += " size " + std::to_string(data_size);
      } else {
        text += " room " + std::to_string(data_size);
      }
      return text;
    }
    case SMM_VARIABLE_CMD_GET_NEXT_VARIABLE_NAME: {
      auto name_size = Field<uint64_t>(buffer, size, offsetof(SMM_VARIABLE_NAME_HEADER, NameSize));
      auto guid = Field<EFI_GUID>(buffer, size, offsetof(SMM_VARIABLE_NAME_HEADER, VendorGuid));
      return "GET_NEXT_VARIABLE_NAME after " +
             QuotedName(buffer, size, sizeof(SMM_VARIABLE_NAME_HEADER), name_size) + " " +
             GuidText(guid) + " room " + std::to_string(name_size);
    }
    case SMM_VARIABLE_CMD_QUERY_VARIABLE_INFO:
      return "QUERY_VARIABLE_INFO attributes " +
             AttributeNames(
                 Field<uint32_t>(buffer, size, offsetof(SMM_VARIABLE_QUERY_INFO, Attributes)));
    case SMM_VARIABLE_CMD_REQUEST_LOCK: {
      auto name_size = Field<uint64_t>(buffer, size, offsetof(SMM_VARIABLE_NAME_HEADER, NameSize));
      auto guid = Field<EFI_GUID>(buffer, size, offsetof(SMM_VARIABLE_NAME_HEADER, VendorGuid));
      return "REQUEST_LOCK " +
             QuotedName(buffer, size, sizeof(SMM_VARIABLE_NAME_HEADER), name_size) + " " +
             GuidText(guid);
    }
    case SMM_VARIABLE_CMD_ENTER_RUNTIME:
      return "ENTER_RUNTIME";
    case SMM_VARIABLE_CMD_ARM_WRITE_GUARD:
      return "ARM_WRITE_GUARD";
    case SMM_VARIABLE_CMD_PROPERTY_SET:
      return "PROPERTY_SET";
    case SMM_VARIABLE_CMD_PROPERTY_GET:
      return "PROPERTY_GET";
  }
  return "command " + std::to_string(command);
}

EFI_STATUS Session::Boot() {
  boot_->PowerOn();
  boot_->Client().OnSmi([this](uint8_t *buffer, size_t size) {
    if (settings_.trace) pending_ = Decode(buffer, size);
  });
  EFI_STATUS status = boot_->StartDriver();
  Trace("boot: driver entry point: " + DescribeStatus(status));
  started_ = !EFI_ERROR(status);
  if (!started_) return status;
  phase_ = Phase::kDxe;
  if (settings_.phase != Phase::kDxe) ReadyToLock();
  if (settings_.phase == Phase::kBooting) ReadyToBoot();
  if (settings_.phase == Phase::kRuntime) EnterRuntime();
  return status;
}

EFI_STATUS Session::Start() {
  if (boot_->Phase() != platform::BootPhase::kOff)
    throw std::logic_error("the session has started");
  return Boot();
}

void Session::SetCmos(uint8_t index, uint8_t value) {
  machine_->Cmos().Write(platform::Cmos::kIndexPort, index);
  machine_->Cmos().Write(platform::Cmos::kDataPort, value);
}

EFI_STATUS Session::ReadyToLock() {
  if (!started_) return EFI_NOT_STARTED;
  if (boot_->Phase() >= platform::BootPhase::kReadyToLock) return EFI_ALREADY_STARTED;
  EFI_STATUS status = boot_->ReadyToLock();
  Trace("boot: SMM ready-to-lock: " + DescribeStatus(status));
  phase_ = Phase::kLocked;
  return status;
}

EFI_STATUS Session::ReadyToBoot() {
  if (!started_) return EFI_NOT_STARTED;
  if (boot_->Phase() < platform::BootPhase::kReadyToLock) ReadyToLock();
  if (boot_->Phase() >= platform::BootPhase::kReadyToBoot) return EFI_ALREADY_STARTED;
  EFI_STATUS status = boot_->ReadyToBoot();
  Trace("boot: SMM ready-to-boot: " + DescribeStatus(status));
  phase_ = Phase::kBooting;
  return status;
}

EFI_STATUS Session::ExitBootServices() {
  if (!started_) return EFI_NOT_STARTED;
  if (boot_->Phase() < platform::BootPhase::kReadyToBoot) ReadyToBoot();
  if (boot_->Phase() >= platform::BootPhase::kExitBootServices) return EFI_ALREADY_STARTED;
  EFI_STATUS status = boot_->ExitBootServices();
  Trace("boot: exit boot services: " + DescribeStatus(status));
  return status;
}

EFI_STATUS Session::ArmWriteGuard() {
  if (!started_) return EFI_NOT_STARTED;
  return Traced(boot_->Client().ArmWriteGuard());
}

EFI_STATUS Session::EnterRuntime() {
  if (!started_) return EFI_NOT_STARTED;
  if (boot_->Phase() < platform::BootPhase::kExitBootServices) ExitBootServices();
  if (boot_->Phase() >= platform::BootPhase::kRuntime) return EFI_ALREADY_STARTED;
  EFI_STATUS status = Traced(boot_->EnterRuntime());
  phase_ = Phase::kRuntime;
  return status;
}

EFI_STATUS Session::Reboot() {
  Trace("boot: power cycle");
  boot_->PowerOff();
  started_ = false;
  return Boot();
}

EFI_STATUS Session::Get(const std::u16string &name, const EFI_GUID &guid, uint32_t *attributes,
                        std::vector<uint8_t> *data) {
  if (!started_) return EFI_NOT_STARTED;
  platform::VariableClient &client = boot_->Client();
  UINTN size = 0;
  uint32_t found = 0;
  EFI_STATUS status = Traced(client.GetVariable(name, guid, &found, &size, nullptr));
  // A value that grows between the two requests is asked for again.
  for (int tries = 0; status == EFI_BUFFER_TOO_SMALL && tries < 4; ++tries) {
    data->assign(size, 0);
    status = Traced(client.GetVariable(name, guid, &found, &size, data->data()));
  }
  if (status == EFI_SUCCESS) {
    data->resize(size);
    if (attributes != nullptr) *attributes = found;
  }
  return status;
}

EFI_STATUS Session::Probe(const std::u16string &name, const EFI_GUID &guid, uint32_t *attributes,
                          size_t *size) {
  if (!started_) return EFI_NOT_STARTED;
  UINTN reported = 0;
  uint32_t found = 0;
  EFI_STATUS status = Traced(boot_->Client().GetVariable(name, guid, &found, &reported, nullptr));
  if (status != EFI_SUCCESS && status != EFI_BUFFER_TOO_SMALL) return status;
  *attributes = found;
  *size = reported;
  return EFI_SUCCESS;
}

EFI_STATUS Session::Set(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                        const std::vector<uint8_t> &data) {
  if (!started_) return EFI_NOT_STARTED;
  return Traced(boot_->Client().SetVariable(name, guid, attributes, data.size(),
                                            data.empty() ? nullptr : data.data()));
}

EFI_STATUS Session::List(std::vector<VariableId> *variables) {
  if (!started_) return EFI_NOT_STARTED;
  variables->clear();
  std::u16string current(1, u'\0');  // the name buffer, terminator included
  EFI_GUID guid{};
  // No store set holds more variables than it has room for records of one
  // byte; a walk longer than that does not end.
  size_t bound = 1;
  for (UINT32 i = 0; i < gStoreSet.Count; ++i)
    bound += gStoreSet.Stores[i].StoreSize / RECORD_MIN_SIZE;
  for (size_t steps = 0; steps <= bound; ++steps) {
    UINTN size = current.size() * sizeof(char16_t);
    EFI_STATUS status = Traced(boot_->Client().GetNextVariableName(
        &size, reinterpret_cast<CHAR16 *>(current.data()), &guid));
    if (status == EFI_BUFFER_TOO_SMALL) {
      if (size <= current.size() * sizeof(char16_t)) return EFI_DEVICE_ERROR;
      current.resize((size + 1) / sizeof(char16_t), u'\0');
      continue;
    }
    if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(status)) return status;
    variables->push_back({std::u16string(current.c_str()), guid});
  }
  return EFI_DEVICE_ERROR;
}

EFI_STATUS Session::Query(uint32_t attributes, StorageInfo *info) {
  if (!started_) return EFI_NOT_STARTED;
  return Traced(boot_->Client().QueryVariableInfo(
      attributes, &info->maximum_storage, &info->remaining_storage, &info->maximum_variable_size));
}

EFI_STATUS Session::RequestLock(const std::u16string &name, const EFI_GUID &guid) {
  if (!started_) return EFI_NOT_STARTED;
  return Traced(boot_->Client().RequestLock(name, guid));
}

std::optional<int> Session::DefaultsVolume() const {
  // The boot reads the volumes in turn until one holds defaults it takes:
  // the last one read answered.
  for (size_t i = image_volumes_.size(); i-- > 0;)
    if (image_volumes_[i]->Reads() != 0) return static_cast<int>(i);
  if (volume_ != nullptr && volume_->Reads() != 0) return -1;
  return std::nullopt;
}

bool Session::PowerLost() const { return flash_->Part().PowerLost(); }

uint64_t Session::FlashEvents() const { return flash_->Part().Counters().CutPoints(); }

void Session::Sync() {
  if (!settings_.backing_file.empty()) flash_->Part().Sync();
}

std::span<const uint8_t> Session::Content() const { return flash_->Part().Content(); }

}  // namespace cli

namespace cli {

std::vector<Session::DroppedVariable> Session::TakeDroppedVariables() {
  std::vector<DroppedVariable> dropped;
  if (machine_ == nullptr || !machine_->Powered()) return dropped;
  if (codes_boot_ != machine_->Boots()) {
    codes_boot_ = machine_->Boots();
    codes_seen_ = 0;
  }
  const std::vector<platform::StatusCodeRecord> &records = machine_->StatusCodes().Records();
  for (; codes_seen_ < records.size(); ++codes_seen_) {
    const platform::StatusCodeRecord &record = records[codes_seen_];
    if (record.type != STATUS_CODE_TYPE_ERROR_MAJOR ||
        record.value != STATUS_CODE_VARIABLE_DROPPED ||
        record.extended.size() < sizeof(EFI_GUID) + 2)
      continue;
    DroppedVariable entry;
    std::memcpy(&entry.id.guid, record.extended.data(), sizeof(EFI_GUID));
    // The name, then the name of the write it made room for.
    std::u16string *into = &entry.id.name;
    for (size_t at = sizeof(EFI_GUID); at + 1 < record.extended.size(); at += 2) {
      char16_t unit = static_cast<char16_t>(record.extended[at] | record.extended[at + 1] << 8);
      if (unit != 0) {
        into->push_back(unit);
      } else if (into == &entry.id.name) {
        into = &entry.for_name;
      } else {
        break;
      }
    }
    dropped.push_back(std::move(entry));
  }
  return dropped;
}

EFI_STATUS Session::LeaveDeployedMode() {
  EFI_STATUS status = ::LeaveDeployedMode();
  SyncSharedImages(TRUE, TRUE);
  return status;
}

}  // namespace cli
