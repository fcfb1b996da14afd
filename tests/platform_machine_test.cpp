// Power cycles: the boot goes, the board stays.
#include <gtest/gtest.h>

#include "platform/machine.h"
#include "support/port_io.h"
#include "support/services.h"
#include "uefi/guids.h"

namespace {

const EFI_GUID kFlashProtocol = EFI_GUID_INIT(0xF1A5F1A5, 0x1, 0x2, 3, 4, 5, 6, 7, 8, 9, 10);

// A non-volatile device: keeps a counter across boots, offers a protocol
// in each boot's SMM database.
struct CountingDevice : platform::Device {
  void PowerOn(platform::Boot &boot) override {
    ++powered_on;
    EFI_HANDLE handle = nullptr;
    boot.Smm().Protocols().Install(&handle, &kFlashProtocol, EFI_NATIVE_INTERFACE, this);
  }
  void PowerOff() override { ++powered_off; }
  int powered_on = 0;
  int powered_off = 0;
};

TEST(Machine, PowerCycleKeepsTheBoardAndResetsTheBoot) {
  platform::Machine m;
  CountingDevice device;
  m.Attach(device);
  m.PowerOn();
  EXPECT_EQ(platform::Machine::Current(), &m);

  IoWrite8(0x70, 0x78);
  IoWrite8(0x71, 0x04);
  IoWrite8(0x2E, 0x87);
  IoWrite8(0x2E, 0x87);
  gST = m.SystemTable();  // driver state
  VOID *block = nullptr;
  ASSERT_EQ(m.Smst()->SmmAllocatePool(EfiRuntimeServicesData, 100, &block), EFI_SUCCESS);
  m.Runtime().Variables().Put(u"Volatile", gEfiGlobalVariableGuid, 3, "x", 1);

  m.PowerCycle();
  EXPECT_EQ(m.Boots(), 2u);
  EXPECT_EQ(gST, nullptr);
  EXPECT_EQ(m.Smram().LiveBlocks(), 0u);
  EXPECT_EQ(m.Cmos().Get(0x78), 0x04);
  EXPECT_FALSE(m.SuperIo().InConfigMode());
  EXPECT_TRUE(m.Runtime().Variables().All().empty());
  EXPECT_EQ(device.powered_on, 2);
  EXPECT_EQ(device.powered_off, 1);
  VOID *found = nullptr;
  EXPECT_EQ(m.Smst()->SmmLocateProtocol(&kFlashProtocol, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &device);

  m.PowerOff();
  EXPECT_EQ(platform::Machine::Current(), nullptr);
  EXPECT_EQ(IoRead8(0x71), 0xFF);  // nothing answers while off
  EXPECT_THROW(m.Smst(), std::logic_error);
}

TEST(Machine, OnlyOneMachineIsOnAtATime) {
  platform::Machine a, b;
  a.PowerOn();
  EXPECT_THROW(b.PowerOn(), std::logic_error);
  EXPECT_THROW(a.PowerOn(), std::logic_error);
  a.PowerOff();
  b.PowerOn();
  EXPECT_EQ(platform::Machine::Current(), &b);
}

}  // namespace
