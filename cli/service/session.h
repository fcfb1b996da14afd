// One run of the variable service over an image: the host machine boots
// with the image's NVRAM areas as its flash, the driver starts, and every
// request goes through the communication buffer as the boot-time half sends
// it. The flash is a copy of the image in memory; the caller decides
// whether its content goes back to the file.
//
//   cli::Session session(image, layout, settings);
//   if (EFI_ERROR(session.Start())) ...
//   session.Set(u"Timeout", global, 0x7, {5, 0});
//   if (session.PowerLost()) ...
//   WriteImageFile(path, session.Content());
//
// One session exists at a time (the machine and the driver are global).
// What the stores hold, read beside the requests, is StoreReader's
// (store_reader.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <map>
#include <set>
#include <vector>

#include "cli/image/areas.h"
#include "platform/firmware_volume.h"
#include "uefi/base.h"

namespace platform {
class BoardItemService;
class Machine;
class NvramFlash;
class HostBoot;
}  // namespace platform

namespace cli {

// How far the boot goes before the first request.
enum class Phase {
  kDxe,      // the driver started; before ready-to-lock
  kLocked,   // after SMM ready-to-lock
  kBooting,  // after ready-to-boot: the pre-boot phase has ended
  kRuntime,  // after exit of boot services and ENTER_RUNTIME
};

// The board item service's settings: each ItemId's value, and the items
// whose new values the board refuses.
struct BoardSettings {
  std::map<uint64_t, std::vector<uint8_t>> items;
  std::set<uint64_t> refused;
};

struct SessionSettings {
  uint32_t mode_flags = 0;  // NvramModeFlags of the hand-off record
  Phase phase = Phase::kDxe;
  // The power fails in the Nth flash event (a programmed byte or an erased
  // block) of the run, counted from power-on: that event is left torn and
  // nothing after it reaches the flash.
  std::optional<uint64_t> cut_after;
  // The built-in defaults image the firmware volumes offer, if any.
  std::vector<uint8_t> builtin_defaults;
  // The volumes of the firmware image, each with the files it holds, as
  // the board's DXE core installs them; the built-in defaults volume, when
  // there is one, comes after them.
  std::vector<std::vector<platform::VolumeFile>> image_volumes;
  // Receives one line per request sent through the buffer, and per boot
  // step, when set (--verbose).
  std::function<void(const std::string &)> trace;
  // The board item service of the machine; none when absent.
  std::optional<BoardSettings> board;
  // When set, the flash is this file mapped shared instead of a copy in
  // memory: every programmed byte and erased block lands in the file as it
  // happens (Sync makes it durable). The file must be the image the
  // session was given.
  std::string backing_file;
};

struct VariableId {
  std::u16string name;
  EFI_GUID guid;
};

struct StorageInfo {
  uint64_t maximum_storage = 0;
  uint64_t remaining_storage = 0;
  uint64_t maximum_variable_size = 0;
};

class Session {
 public:
  // Image is the whole file; Layout says where the areas are in it (see
  // CheckLayout). Nothing runs until Start.
  Session(std::vector<uint8_t> image, const AreaLayout &layout, SessionSettings settings);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Powers on and boots up to the phase of the settings. The entry point's
  // status (an error: the service did not start and no request can be sent).
  EFI_STATUS Start();
  // True while the driver runs: from a good start to the next power cycle.
  bool Started() const { return started_; }
  Phase CurrentPhase() const { return phase_; }
  // The platform events of a boot, one step each; a step whose phase has
  // passed answers EFI_ALREADY_STARTED. EnterRuntime runs the exit of boot
  // services first when it has not happened.
  EFI_STATUS ReadyToLock();
  EFI_STATUS ReadyToBoot();
  EFI_STATUS ExitBootServices();
  EFI_STATUS EnterRuntime();
  // ARM_WRITE_GUARD, as the boot-time half sends it once its setup
  // protection is in place.
  EFI_STATUS ArmWriteGuard();
  // A power cycle, then a boot up to the phase of the settings again.
  EFI_STATUS Reboot();
  // The board's CMOS RAM at Index (index port 0x70, data port 0x71).
  void SetCmos(uint8_t index, uint8_t value);

  // The variable services, one communication-buffer request each (Get and
  // List send as many as they need).
  EFI_STATUS Get(const std::u16string &name, const EFI_GUID &guid, uint32_t *attributes,
                 std::vector<uint8_t> *data);
  EFI_STATUS Set(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                 const std::vector<uint8_t> &data);
  EFI_STATUS List(std::vector<VariableId> *variables);
  EFI_STATUS Query(uint32_t attributes, StorageInfo *info);
  // REQUEST_LOCK: a policy that makes the variable read-only for the rest
  // of the boot, accepted before ready-to-lock.
  EFI_STATUS RequestLock(const std::u16string &name, const EFI_GUID &guid);

  // The board's own way out of deployed mode, back to user mode: the
  // owner's offline request, which no request through the service reaches.
  // EFI_NOT_READY when the board is not in deployed mode.
  EFI_STATUS LeaveDeployedMode();

  // Attributes and size of a value, from one request that reads no data.
  EFI_STATUS Probe(const std::u16string &name, const EFI_GUID &guid, uint32_t *attributes,
                   size_t *size);

  // Where the boot read the defaults image from: the index of the image
  // volume (in the settings' image_volumes), -1 for the built-in volume,
  // nullopt when it read none (the store had its own defaults).
  std::optional<int> DefaultsVolume() const;

  // A variable a compaction left out, and why: to make room for the
  // firmware's write of `for_name`, or (for_name empty) because its value
  // could not be read.
  struct DroppedVariable {
    VariableId id;
    std::u16string for_name;
  };
  // The variables a compaction left out since the last call, as the
  // service reported them through the status-code service.
  std::vector<DroppedVariable> TakeDroppedVariables();

  // True from a power cut on: the flash takes nothing more.
  bool PowerLost() const;
  // Flash events (programmed bytes and erased blocks) so far in the run.
  uint64_t FlashEvents() const;
  // Makes what the flash holds durable in its backing file (nothing for a
  // flash in memory).
  void Sync();
  // The flash content: the whole image as it is now.
  std::span<const uint8_t> Content() const;
  const AreaLayout &Layout() const { return layout_; }
  // The machine the session boots, for the platform's own SMM callers.
  platform::Machine &Board() { return *machine_; }
  // One line of the trace (--verbose), for work done beside the requests.
  void Trace(const std::string &line) const;

 private:
  EFI_STATUS Boot();
  std::string Decode(const uint8_t *buffer, size_t size) const;
  // A request's trace line, once its status is known.
  EFI_STATUS Traced(EFI_STATUS status);

  AreaLayout layout_;
  SessionSettings settings_;
  Phase phase_ = Phase::kDxe;
  bool started_ = false;
  std::string pending_;  // the request in flight, for the trace
  std::unique_ptr<platform::Machine> machine_;
  std::unique_ptr<platform::NvramFlash> flash_;
  std::unique_ptr<platform::FirmwareVolume> volume_;
  std::vector<std::unique_ptr<platform::FirmwareVolume>> image_volumes_;
  std::unique_ptr<platform::BoardItemService> board_;
  std::unique_ptr<platform::HostBoot> boot_;
  uint64_t codes_boot_ = 0;  // the boot whose status codes were read so far
  size_t codes_seen_ = 0;
};

std::string PhaseName(Phase phase);
std::optional<Phase> ParsePhase(const std::string &text);

}  // namespace cli
