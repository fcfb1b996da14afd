// The board's port devices: the Super I/O chip at 0x2E/0x2F, the sink at
// port 0xED and the CMOS at 0x70/0x71.
#pragma once

#include <array>
#include <vector>

#include "platform/port_io.h"

namespace platform {

struct SuperIoRegister {
  UINT8 device;  // logical device; ignored for global registers (below 0x30)
  UINT8 reg;
  UINT8 value;
};

struct SuperIoOptions {
  UINT8 chip_id[2] = {0x5A, 0x11};       // registers 0x20, 0x21 (read-only)
  std::vector<SuperIoRegister> presets;  // power-on values besides the chip ID
};

// A Super I/O chip at index port 0x2E and data port 0x2F. Writing 0x87
// twice in a row to the index port enters configuration mode; writing 0xAA
// there leaves it. Outside configuration mode the chip ignores index and
// data traffic and both ports read 0xFF. Registers 0x00-0x2F are global
// (0x07 selects the logical device), 0x30-0xFF belong to the selected
// logical device. All registers are volatile: power-off restores the
// presets and leaves configuration mode.
class SuperIo : public PortDevice {
 public:
  static constexpr UINT16 kIndexPort = 0x2E;
  static constexpr UINT16 kDataPort = 0x2F;

  explicit SuperIo(SuperIoOptions options = {});

  UINT8 Read(UINT16 port) override;
  void Write(UINT16 port, UINT8 value) override;
  void PowerOff() override { Reset(); }

  // Host-side register access, outside configuration mode.
  UINT8 Register(UINT8 device, UINT8 reg) const;
  void SetRegister(UINT8 device, UINT8 reg, UINT8 value);
  bool InConfigMode() const { return config_mode_; }
  UINT8 SelectedDevice() const { return global_[0x07]; }

 private:
  void Reset();
  UINT8 &Slot(UINT8 device, UINT8 reg);

  SuperIoOptions options_;
  bool config_mode_ = false;
  bool key_started_ = false;  // one 0x87 seen
  UINT8 index_ = 0;
  std::array<UINT8, 0x30> global_{};
  std::vector<std::array<UINT8, 0xD0>> devices_;  // 256 logical devices
};

// Port 0xED: writes are taken and dropped, reads answer 0xFF.
class PortSink : public PortDevice {
 public:
  static constexpr UINT16 kPort = 0xED;
  UINT8 Read(UINT16) override { return 0xFF; }
  void Write(UINT16, UINT8) override {}
};

// CMOS RAM behind index port 0x70 and data port 0x71, 128 or 256 bytes.
// With 128 bytes, bit 7 of the index (the NMI mask) does not address. The
// index port reads 0xFF. The content is non-volatile: it survives power
// cycles.
class Cmos : public PortDevice {
 public:
  static constexpr UINT16 kIndexPort = 0x70;
  static constexpr UINT16 kDataPort = 0x71;

  explicit Cmos(size_t size = 128);

  UINT8 Read(UINT16 port) override;
  void Write(UINT16 port, UINT8 value) override;
  void PowerOff() override { index_ = 0; }  // the index latch only

  // Host-side access.
  UINT8 Get(UINT8 index) const { return ram_[index % ram_.size()]; }
  void Set(UINT8 index, UINT8 value) { ram_[index % ram_.size()] = value; }
  size_t Size() const { return ram_.size(); }

 private:
  std::vector<UINT8> ram_;
  UINT8 index_ = 0;
};

}  // namespace platform
