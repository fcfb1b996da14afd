// The host machine the driver runs on. A Machine is the board: its port
// devices and every attached Device (flash, ...) outlive boots. A Boot is
// what one power-on brings up: SMRAM, the SMM core, boot and runtime
// services, the HOB list, the status-code recorder; power-off tears it all
// down and puts the driver's state back to its load-time image.
//
//   platform::Machine m;
//   m.PowerOn();
//   m.SystemTable(); m.Smst(); m.Smram().LivePoolBlocks();
//   m.PowerCycle();
//
// Only one machine is powered at a time (the driver's state is global).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/boot_services.h"
#include "platform/hob_builder.h"
#include "platform/port_devices.h"
#include "platform/port_io.h"
#include "platform/runtime_services.h"
#include "platform/smm_core.h"
#include "platform/smram.h"
#include "platform/status_code.h"

namespace platform {

struct MachineOptions {
  size_t smram_size = 8u << 20;
  size_t cmos_size = 128;
  HobListOptions hobs;
  SuperIoOptions super_io;
};

// Everything one power-on brings up. At construction it installs
// EFI_SMM_BASE2_PROTOCOL and EFI_SMM_ACCESS2_PROTOCOL in the boot-services
// database, the status-code recorder and the BufferValidationService in the
// SMM database, the HOB list and the DXE services in the system
// configuration table, and SMRAM as a memory range.
class Boot {
 public:
  explicit Boot(const MachineOptions &options);
  Boot(const Boot &) = delete;
  Boot &operator=(const Boot &) = delete;

  SmramArena &Smram() { return smram_; }
  SmmCore &Smm() { return smm_; }
  BootServices &Services() { return services_; }
  RuntimeServices &Runtime() { return runtime_; }
  HobList &Hobs() { return hobs_; }
  StatusCodeRecorder &StatusCodes() { return status_codes_; }
  EFI_SYSTEM_TABLE *SystemTable() { return services_.SystemTable(); }
  EFI_SMM_SYSTEM_TABLE2 *Smst() { return smm_.Smst(); }

 private:
  SmramArena smram_;
  SmmCore smm_;
  RuntimeServices runtime_;
  BootServices services_;
  HobList hobs_;
  StatusCodeRecorder status_codes_;
};

// Board hardware that keeps its content across boots. At every power-on,
// once the boot is up, it installs what it offers (protocols, memory
// ranges); at power-off, before the boot goes, it drops its volatile state.
class Device {
 public:
  virtual ~Device() = default;
  virtual void PowerOn(Boot &boot) {}
  virtual void PowerOff() {}
};

class Machine {
 public:
  explicit Machine(MachineOptions options = {});
  ~Machine();  // powers off
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // PowerOn throws std::logic_error when this or another machine is on.
  void PowerOn();
  void PowerOff();
  void PowerCycle();
  bool Powered() const { return boot_ != nullptr; }
  uint64_t Boots() const { return boots_; }  // power-ons so far
  static Machine *Current();                 // the powered machine, or null

  // Devices (not owned) and plain hooks, run in the order added at every
  // power-on after the boot is up. Only while the machine is off.
  void Attach(Device &device);
  void Detach(Device &device);
  void AddBootHook(std::function<void(Boot &)> hook);

  PortBus &Ports() { return ports_; }
  platform::SuperIo &SuperIo() { return super_io_; }
  PortSink &Port0xED() { return sink_; }
  platform::Cmos &Cmos() { return cmos_; }

  // The current boot; these throw std::logic_error while the machine is off.
  Boot &CurrentBoot();
  EFI_SYSTEM_TABLE *SystemTable() { return CurrentBoot().SystemTable(); }
  EFI_SMM_SYSTEM_TABLE2 *Smst() { return CurrentBoot().Smst(); }
  SmramArena &Smram() { return CurrentBoot().Smram(); }
  SmmCore &Smm() { return CurrentBoot().Smm(); }
  BootServices &Services() { return CurrentBoot().Services(); }
  RuntimeServices &Runtime() { return CurrentBoot().Runtime(); }
  HobList &Hobs() { return CurrentBoot().Hobs(); }
  StatusCodeRecorder &StatusCodes() { return CurrentBoot().StatusCodes(); }
  // One SMI for the handlers of `handler_type` (SmmCore::RaiseSmi).
  EFI_STATUS RaiseSmi(const EFI_GUID &handler_type, VOID *buffer, UINTN *size) {
    return Smm().RaiseSmi(handler_type, buffer, size);
  }

 private:
  MachineOptions options_;
  PortBus ports_;
  platform::SuperIo super_io_;
  PortSink sink_;
  platform::Cmos cmos_;
  std::vector<Device *> devices_;
  std::vector<std::function<void(Boot &)>> hooks_;
  std::unique_ptr<Boot> boot_;
  uint64_t boots_ = 0;
};

}  // namespace platform
