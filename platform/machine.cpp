/*
 * Brings a simulated board up and down. Powering on builds a fresh Boot, whose constructor fills
 * the protocol databases and the configuration table; the port traffic is then routed to this
 * machine's bus, and the attached devices and hooks are run against the new boot. Powering off
 * undoes this while the boot still exists, then destroys it. One file-wide pointer records which
 * machine is on, and the lists of devices and hooks can change only while the machine is off.
 */
#include "platform/machine.h"

#include <algorithm>
#include <stdexcept>

#include "platform/driver_image.h"
#include "uefi/guids.h"

namespace platform {
namespace {

Machine *g_powered = nullptr;

void Require(EFI_STATUS status, const char *what) {
  if (EFI_ERROR(status)) throw std::runtime_error(what);
}

}  // namespace

// Members are built in the order the class declares them, and this constructor leans on it: smram_
// must exist before smm_ takes it, and runtime_ before services_ takes its table.
Boot::Boot(const MachineOptions &options)
    : smram_(options.smram_size), smm_(smram_), services_(runtime_.Table()), hobs_(options.hobs) {
  EFI_HANDLE handle = nullptr;
  Require(services_.Protocols().Install(&handle, &gEfiSmmBase2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                        smm_.Base2()),
          "installing the SMM base protocol");
  handle = nullptr;
  Require(services_.Protocols().Install(&handle, &gEfiSmmAccess2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                        smram_.Access2()),
          "installing the SMM access protocol");
  handle = nullptr;
  Require(smm_.Protocols().Install(&handle, &gEfiSmmStatusCodeProtocolGuid, EFI_NATIVE_INTERFACE,
                                   status_codes_.Protocol()),
          "installing the status-code protocol");
  handle = nullptr;
  Require(smm_.Protocols().Install(&handle, &gBufferValidationProtocolGuid, EFI_NATIVE_INTERFACE,
                                   smram_.BufferValidation()),
          "installing the buffer validation service");
  Require(services_.Tables().Install(&gEfiHobListGuid, hobs_.Start()), "publishing the HOB list");
  services_.AddMemoryRange(MemoryRange{smram_.Base(), smram_.Size(), EfiGcdMemoryTypeReserved, 0});
}

// The parameter is moved from first, so the later initialisers read options_ instead. That works
// because options_ is declared ahead of super_io_ and cmos_.
Machine::Machine(MachineOptions options)
    : options_(std::move(options)), super_io_(options_.super_io), cmos_(options_.cmos_size) {
  ports_.Map(platform::SuperIo::kIndexPort, platform::SuperIo::kDataPort, super_io_);
  ports_.Map(PortSink::kPort, PortSink::kPort, sink_);
  ports_.Map(platform::Cmos::kIndexPort, platform::Cmos::kDataPort, cmos_);
}

Machine::~Machine() { PowerOff(); }

Machine *Machine::Current() { return g_powered; }

void Machine::PowerOn() {
  if (boot_ != nullptr) throw std::logic_error("the machine is already on");
  if (g_powered != nullptr) throw std::logic_error("another machine is on");
  ReloadDriverImage();
  // If the Boot constructor throws, boot_ and g_powered are both still null, so the machine counts
  // as off and PowerOn can be tried again.
  boot_ = std::make_unique<Boot>(options_);
  g_powered = this;
  RoutePortIo(&ports_);
  ++boots_;
  for (Device *device : devices_) device->PowerOn(*boot_);
  for (auto &hook : hooks_) hook(*boot_);
}

void Machine::PowerOff() {
  if (boot_ == nullptr) return;
  // Reverse order of attachment, so a device that builds on an earlier one is shut down before it.
  for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) (*it)->PowerOff();
  super_io_.PowerOff();
  sink_.PowerOff();
  cmos_.PowerOff();
  RoutePortIo(nullptr);
  g_powered = nullptr;
  boot_.reset();
  // Nothing of the driver may point into the boot that just went.
  ReloadDriverImage();
}

void Machine::PowerCycle() {
  PowerOff();
  PowerOn();
}

void Machine::Attach(Device &device) {
  if (Powered()) throw std::logic_error("attach devices while the machine is off");
  // Attaching the same device twice keeps one entry, so it gets one PowerOn per boot.
  if (std::find(devices_.begin(), devices_.end(), &device) == devices_.end())
    devices_.push_back(&device);
}

void Machine::Detach(Device &device) {
  if (Powered()) throw std::logic_error("detach devices while the machine is off");
  devices_.erase(std::remove(devices_.begin(), devices_.end(), &device), devices_.end());
}

void Machine::AddBootHook(std::function<void(Boot &)> hook) {
  if (Powered()) throw std::logic_error("add boot hooks while the machine is off");
  hooks_.push_back(std::move(hook));
}

Boot &Machine::CurrentBoot() {
  if (boot_ == nullptr) throw std::logic_error("the machine is off");
  return *boot_;
}

}  // namespace platform
