#include <gtest/gtest.h>

#include <cstring>

#include "platform/flash.h"

namespace {

// A stand-in protocol database of one entry: what the flash device installs.
struct Installed {
  EFI_GUID guid;
  VOID *interface;
  int count;
} g_installed;

EFI_STATUS EFIAPI RecordInstall(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                EFI_INTERFACE_TYPE type, VOID *interface) {
  if (handle == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  // The GUID is copied, so the later memcmp does not depend on the caller's storage. The count
  // rises across calls, which is why the test clears g_installed before Install.
  g_installed = {*protocol, interface, g_installed.count + 1};
  *handle = &g_installed;
  return EFI_SUCCESS;
}

}  // namespace

TEST(FlashService, InstalledInterfaceHandsOutTheSixSlotTable) {
  auto flash = platform::FlashDevice::InMemory(2 * platform::FlashDevice::kBlockSize);
  EFI_SMM_SYSTEM_TABLE2 smst{};
  smst.SmmInstallProtocolInterface = RecordInstall;
  g_installed = {};
  ASSERT_EQ(flash->Install(&smst), EFI_SUCCESS);

  ASSERT_EQ(g_installed.count, 1);
  const EFI_GUID expected = {
      0x00FED7C6, 0xAD32, 0x4793, {0x81, 0x94, 0xD2, 0xD2, 0x41, 0xA3, 0x3F, 0x10}};
  EXPECT_EQ(std::memcmp(&g_installed.guid, &expected, sizeof expected), 0);
  EXPECT_EQ(std::memcmp(&gFlashServiceProtocolGuid, &expected, sizeof expected), 0);

  auto *service = static_cast<FlashServiceProtocol *>(g_installed.interface);
  FlashOperationTable *table = nullptr;
  ASSERT_EQ(service->GetFlashInterface(&table), EFI_SUCCESS);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(service->GetFlashInterface(nullptr), EFI_INVALID_PARAMETER);

  // Slot by slot, as the driver indexes the table.
  auto *slots = reinterpret_cast<VOID **>(table);
  EXPECT_EQ(slots[0], reinterpret_cast<VOID *>(table->ReadFlash));
  EXPECT_EQ(slots[3], nullptr);
  EXPECT_EQ(slots[5], reinterpret_cast<VOID *>(table->DisableFlashWrite));

  // The table drives the installed device.
  const uint8_t bytes[] = {0x12, 0x34};
  uint8_t read[2] = {};
  ASSERT_EQ(table->EnableFlashWrite(), EFI_SUCCESS);
  EXPECT_TRUE(flash->WriteEnabled());
  ASSERT_EQ(table->EraseFlash(flash->Base(), platform::FlashDevice::kBlockSize), EFI_SUCCESS);
  ASSERT_EQ(table->WriteFlash(flash->AddressOf(4094), 2, bytes), EFI_SUCCESS);
  ASSERT_EQ(table->DisableFlashWrite(), EFI_SUCCESS);
  EXPECT_FALSE(flash->WriteEnabled());
  ASSERT_EQ(table->ReadFlash(flash->AddressOf(4094), 2, read), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(read, bytes, 2), 0);
  EXPECT_EQ(flash->Counters().erase_calls, 1u);

  // Once the part is gone the service answers but the operations fail.
  flash.reset();
  EXPECT_EQ(service->GetFlashInterface(&table), EFI_NOT_READY);
  EXPECT_EQ(table->ReadFlash(0, 0, nullptr), EFI_DEVICE_ERROR);
}
