/*
 * Models index/data port pairs: a write to the index port picks a register, and the data port then
 * reads or writes it. The Super I/O chip puts a key sequence in front of this and picks between
 * global and per-device registers, while the CMOS is a flat array.
 */
#include "platform/port_devices.h"

#include <stdexcept>

namespace platform {
namespace {

constexpr UINT8 kEnterKey = 0x87;
constexpr UINT8 kExitKey = 0xAA;
constexpr UINT8 kDeviceSelect = 0x07;
constexpr UINT8 kChipId = 0x20;

}  // namespace

SuperIo::SuperIo(SuperIoOptions options) : options_(std::move(options)), devices_(256) { Reset(); }

void SuperIo::Reset() {
  config_mode_ = false;
  key_started_ = false;
  index_ = 0;
  global_.fill(0);
  for (auto &device : devices_) device.fill(0);
  for (const SuperIoRegister &preset : options_.presets)
    Slot(preset.device, preset.reg) = preset.value;
  // Set after the presets, so a preset for register 0x20 or 0x21 cannot change the chip ID.
  global_[kChipId] = options_.chip_id[0];
  global_[kChipId + 1] = options_.chip_id[1];
}

UINT8 &SuperIo::Slot(UINT8 device, UINT8 reg) {
  // Device registers are stored from 0x30 on: register 0x30 is element 0 and 0xFF is element 0xCF,
  // the last.
  return reg < 0x30 ? global_[reg] : devices_[device][reg - 0x30];
}

UINT8 SuperIo::Register(UINT8 device, UINT8 reg) const {
  return reg < 0x30 ? global_[reg] : devices_[device][reg - 0x30];
}

void SuperIo::SetRegister(UINT8 device, UINT8 reg, UINT8 value) { Slot(device, reg) = value; }

UINT8 SuperIo::Read(UINT16 port) {
  if (!config_mode_) return 0xFF;
  if (port == kIndexPort) return index_;
  return Slot(global_[kDeviceSelect], index_);
}

void SuperIo::Write(UINT16 port, UINT8 value) {
  if (!config_mode_) {
    if (port != kIndexPort) return;
    if (value == kEnterKey && key_started_) {
      config_mode_ = true;
      key_started_ = false;
    } else {
      // Any other index value restarts the sequence, so 87 55 87 does not enter configuration mode
      // but 87 87 does.
      key_started_ = value == kEnterKey;
    }
    return;
  }
  if (port == kIndexPort) {
    if (value == kExitKey)
      config_mode_ = false;
    else
      index_ = value;
    return;
  }
  if (index_ == kChipId || index_ == kChipId + 1) return;  // read-only
  Slot(global_[kDeviceSelect], index_) = value;
}

Cmos::Cmos(size_t size) : ram_(size) {
  if (size != 128 && size != 256) throw std::invalid_argument("CMOS holds 128 or 256 bytes");
}

UINT8 Cmos::Read(UINT16 port) {
  if (port == kIndexPort) return 0xFF;
  return ram_[index_];
}

void Cmos::Write(UINT16 port, UINT8 value) {
  // The latched index always fits the array: with 128 bytes 0x8A selects 0x0A, and with 256 every
  // byte value is a valid index.
  if (port == kIndexPort)
    index_ = ram_.size() == 128 ? (value & 0x7F) : value;
  else
    ram_[index_] = value;
}

}  // namespace platform
