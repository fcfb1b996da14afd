#include "board/superio_bracket.h"

#include "support/port_io.h"

namespace {

const UINT8 kLogicalDeviceSelect = 0x07;
const UINT8 kEnterConfigKey = 0x87;
const UINT8 kExitConfigKey = 0xAA;

VOID SelectRegister(UINT8 Device, UINT8 Register) {
  IoWrite8(SUPERIO_INDEX_PORT, kLogicalDeviceSelect);
  IoWrite8(SUPERIO_DATA_PORT, Device);
  IoWrite8(SUPERIO_INDEX_PORT, Register);
}

// A read-modify-write selects the device and register again before the write.
VOID ModifyRegister(UINT8 Device, UINT8 Register, UINT8 AndMask, UINT8 OrMask) {
  SelectRegister(Device, Register);
  UINT8 Value = IoRead8(SUPERIO_DATA_PORT);
  SelectRegister(Device, Register);
  IoWrite8(SUPERIO_DATA_PORT, (UINT8)((Value & AndMask) | OrMask));
}

VOID WriteRegister(UINT8 Device, UINT8 Register, UINT8 Value) {
  SelectRegister(Device, Register);
  IoWrite8(SUPERIO_DATA_PORT, Value);
}

// Reads the chip through device 0x0B's select register. A chip outside
// configuration mode does not answer and reads 0xFF.
UINT8 Probe(VOID) {
  SelectRegister(0x0B, kLogicalDeviceSelect);
  return IoRead8(SUPERIO_DATA_PORT);
}

VOID EnterConfiguration(VOID) {
  IoWrite8(SUPERIO_INDEX_PORT, kEnterConfigKey);
  IoWrite8(SUPERIO_INDEX_PORT, kEnterConfigKey);
}

// Leaves configuration mode only when the chip was outside it before.
VOID RestoreConfiguration(UINT8 Probed) {
  if (Probed == 0xFF) IoWrite8(SUPERIO_INDEX_PORT, kExitConfigKey);
}

}  // namespace

VOID SuperIoBracketEntry(VOID) {
  UINT8 Probed = Probe();
  EnterConfiguration();
  ModifyRegister(0x0B, 0xE6, 0xFF, 0x40);
  ModifyRegister(0x0D, 0xF0, 0xFF, 0x80);
  ModifyRegister(0x08, 0x30, 0xFF, 0x01);
  ModifyRegister(0x08, 0xF5, 0xFD, 0x00);
  WriteRegister(0x08, 0xF6, 0x00);
  ModifyRegister(0x08, 0xF7, 0xEF, 0x00);
  ModifyRegister(0x08, 0xF5, 0xF7, 0x00);
  WriteRegister(0x08, 0xF6, 0x0F);
  RestoreConfiguration(Probed);
}

VOID SuperIoBracketExit(VOID) {
  for (int i = 0; i < 5; i++) {
    IoWrite8(SUPERIO_POST_PORT, 0x55);
    IoWrite8(SUPERIO_POST_PORT, 0xAA);
    IoWrite8(SUPERIO_POST_PORT, 0x55);
    IoWrite8(SUPERIO_POST_PORT, 0xAA);
  }
  UINT8 Probed = Probe();
  EnterConfiguration();
  ModifyRegister(0x0B, 0xE6, 0xBF, 0x00);
  ModifyRegister(0x08, 0x30, 0xFF, 0x01);
  WriteRegister(0x08, 0xF6, 0x00);
  ModifyRegister(0x08, 0xF7, 0xEF, 0x00);
  ModifyRegister(0x08, 0x30, 0xFE, 0x00);
  RestoreConfiguration(Probed);
}
