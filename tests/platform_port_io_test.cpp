// Port devices behind IoRead8/IoWrite8: the Super I/O chip, the port 0xED
// sink, CMOS and unclaimed ports, compared by their exact access traces.
#include <gtest/gtest.h>

#include "platform/machine.h"
#include "support/port_io.h"

namespace {

using platform::In;
using platform::Out;
using platform::PortTrace;

class PortIo : public ::testing::Test {
 protected:
  void SetUp() override { m.PowerOn(); }
  static platform::MachineOptions WithPresets() {
    platform::MachineOptions options;
    options.super_io.presets = {{0x0B, 0xE6, 0x12}, {0x08, 0x30, 0x01}};
    return options;
  }
  platform::Machine m{WithPresets()};
};

TEST_F(PortIo, SuperIoAnswersOnlyInConfigurationMode) {
  // Probe while locked, enter, read-modify-write a register of device
  // 0x0B, read the chip ID, leave, probe again.
  IoWrite8(0x2E, 0x07);
  IoWrite8(0x2F, 0x0B);
  IoWrite8(0x2E, 0x07);
  EXPECT_EQ(IoRead8(0x2F), 0xFF);
  IoWrite8(0x2E, 0x87);
  IoWrite8(0x2E, 0x87);
  IoWrite8(0x2E, 0x07);
  IoWrite8(0x2F, 0x0B);
  IoWrite8(0x2E, 0xE6);
  UINT8 value = IoRead8(0x2F);
  IoWrite8(0x2F, value | 0x40);
  IoWrite8(0x2E, 0x20);
  EXPECT_EQ(IoRead8(0x2F), 0x5A);
  IoWrite8(0x2E, 0xAA);
  EXPECT_EQ(IoRead8(0x2F), 0xFF);

  const PortTrace expected = {
      Out(0x2E, 0x07), Out(0x2F, 0x0B), Out(0x2E, 0x07), In(0x2F, 0xFF),  Out(0x2E, 0x87),
      Out(0x2E, 0x87), Out(0x2E, 0x07), Out(0x2F, 0x0B), Out(0x2E, 0xE6), In(0x2F, 0x12),
      Out(0x2F, 0x52), Out(0x2E, 0x20), In(0x2F, 0x5A),  Out(0x2E, 0xAA), In(0x2F, 0xFF),
  };
  EXPECT_EQ(m.SuperIo().Trace(), expected);
  EXPECT_EQ(m.SuperIo().Register(0x0B, 0xE6), 0x52);
  EXPECT_EQ(m.SuperIo().Register(0x08, 0xE6), 0x00);  // another device's register
  EXPECT_FALSE(m.SuperIo().InConfigMode());
}

TEST_F(PortIo, SuperIoKeyMustBeTwoConsecutive0x87) {
  IoWrite8(0x2E, 0x87);
  IoWrite8(0x2E, 0x07);
  IoWrite8(0x2E, 0x87);
  EXPECT_FALSE(m.SuperIo().InConfigMode());
  IoWrite8(0x2E, 0x87);
  EXPECT_TRUE(m.SuperIo().InConfigMode());
  IoWrite8(0x2E, 0x21);
  IoWrite8(0x2F, 0x00);  // the chip ID is read-only
  EXPECT_EQ(IoRead8(0x2F), 0x11);
}

TEST_F(PortIo, SinkCmosAndUnclaimedPortsAreTraced) {
  IoWrite8(0xED, 0x55);
  EXPECT_EQ(IoRead8(0xED), 0xFF);
  EXPECT_EQ(m.Port0xED().Trace(), (PortTrace{Out(0xED, 0x55), In(0xED, 0xFF)}));

  IoWrite8(0x70, 0x78);
  IoWrite8(0x71, 0x04);
  IoWrite8(0x70, 0xF8);  // bit 7 is the NMI mask, not an address bit
  EXPECT_EQ(IoRead8(0x71), 0x04);
  EXPECT_EQ(m.Cmos().Get(0x78), 0x04);

  EXPECT_EQ(IoRead8(0x80), 0xFF);
  IoWrite8(0x80, 0x12);
  EXPECT_EQ(m.Ports().Unclaimed(), (PortTrace{In(0x80, 0xFF), Out(0x80, 0x12)}));
  EXPECT_EQ(m.Ports().Trace().size(), 8u);
}

}  // namespace
