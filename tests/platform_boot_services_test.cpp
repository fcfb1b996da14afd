// Boot services (events, protocols, pool), the runtime-services variable
// backing and the DXE services' memory-space descriptors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/machine.h"
#include "uefi/guids.h"

namespace {

const EFI_GUID kGroup = EFI_GUID_INIT(0x5A5A5A5A, 0x1, 0x2, 3, 4, 5, 6, 7, 8, 9, 10);
const EFI_GUID kVendor =
    EFI_GUID_INIT(0x45AC8863, 0xE3FA, 0x4A38, 0xA2, 0x3C, 0x00, 0xBC, 0xD1, 0x0C, 0xBD, 0x50);

class BootServices : public ::testing::Test {
 protected:
  void SetUp() override {
    m.PowerOn();
    bs = m.SystemTable()->BootServices;
    rt = m.SystemTable()->RuntimeServices;
  }
  platform::Machine m;
  EFI_BOOT_SERVICES *bs = nullptr;
  EFI_RUNTIME_SERVICES *rt = nullptr;
};

std::vector<std::string> g_ran;

VOID EFIAPI NoteRun(EFI_EVENT, VOID *context) {
  g_ran.push_back(static_cast<const char *>(context));
}

TEST_F(BootServices, SignallingAGroupMemberRunsTheWholeGroup) {
  g_ran.clear();
  EFI_EVENT low = nullptr, high = nullptr, alone = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoteRun, "low", &kGroup, &low),
            EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NoteRun, "high", &kGroup, &high),
            EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NoteRun, "alone", nullptr, &alone),
            EFI_SUCCESS);

  ASSERT_EQ(bs->SignalEvent(low), EFI_SUCCESS);
  EXPECT_EQ(g_ran, (std::vector<std::string>{"high", "low"}));  // higher TPL first
  g_ran.clear();
  ASSERT_EQ(bs->SignalEvent(alone), EFI_SUCCESS);
  EXPECT_EQ(g_ran, std::vector<std::string>{"alone"});

  g_ran.clear();
  ASSERT_EQ(bs->CloseEvent(high), EFI_SUCCESS);
  m.Services().SignalEventGroup(kGroup);
  EXPECT_EQ(g_ran, std::vector<std::string>{"low"});
  EXPECT_EQ(bs->CloseEvent(high), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->SignalEvent(high), EFI_INVALID_PARAMETER);

  EFI_EVENT bad = nullptr;
  EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, nullptr, nullptr, &kGroup, &bad),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, NoteRun, "x", &kGroup, &bad),
            EFI_INVALID_PARAMETER);
}

TEST_F(BootServices, LocateHandleBufferComesFromTheBootPool) {
  int fv1 = 0, fv2 = 0;
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  auto &protocols = m.Services().Protocols();
  ASSERT_EQ(protocols.Install(&h1, &gEfiFirmwareVolume2ProtocolGuid, EFI_NATIVE_INTERFACE, &fv1),
            EFI_SUCCESS);
  ASSERT_EQ(protocols.Install(&h2, &gEfiFirmwareVolume2ProtocolGuid, EFI_NATIVE_INTERFACE, &fv2),
            EFI_SUCCESS);

  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &count,
                                   &handles),
            EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], h1);
  EXPECT_EQ(handles[1], h2);
  VOID *interface = nullptr;
  EXPECT_EQ(bs->HandleProtocol(handles[1], &gEfiFirmwareVolume2ProtocolGuid, &interface),
            EFI_SUCCESS);
  EXPECT_EQ(interface, &fv2);

  EXPECT_FALSE(m.Smram().Overlaps(reinterpret_cast<uintptr_t>(handles), count * sizeof *handles));
  EXPECT_EQ(m.Services().Pool().LiveBlocks(), 1u);
  EXPECT_EQ(bs->FreePool(handles), EFI_SUCCESS);
  EXPECT_EQ(m.Services().Pool().LiveBlocks(), 0u);
  EXPECT_EQ(bs->FreePool(handles), EFI_INVALID_PARAMETER);
  EXPECT_EQ(m.Services().Pool().BadFrees(), 1u);

  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &kGroup, nullptr, &count, &handles), EFI_NOT_FOUND);
  EXPECT_EQ(m.Services().Pool().LiveBlocks(), 0u);
}

TEST_F(BootServices, RuntimeVariablesServeTheHostMap) {
  const UINT8 record[32] = {1, 2, 3};
  m.Runtime().Variables().Put(u"Lang", kVendor, 0x3, record, 1);
  m.Runtime().Variables().Put(u"NvramMailBox", kVendor, 0x7, record, sizeof record);

  CHAR16 name[] = u"NvramMailBox";
  EFI_GUID vendor = kVendor;
  UINT32 attributes = 0;
  UINTN size = 0;
  ASSERT_EQ(rt->GetVariable(name, &vendor, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 32u);
  UINT8 data[32] = {};
  ASSERT_EQ(rt->GetVariable(name, &vendor, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(attributes, 0x7u);
  EXPECT_EQ(std::memcmp(data, record, sizeof record), 0);

  // The walk goes in creation order and needs room for the next name.
  CHAR16 walk[16] = {};
  UINTN walk_size = sizeof walk;
  ASSERT_EQ(rt->GetNextVariableName(&walk_size, walk, &vendor), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(walk), u"Lang");
  walk_size = sizeof(u"Lang");
  ASSERT_EQ(rt->GetNextVariableName(&walk_size, walk, &vendor), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(walk_size, sizeof(u"NvramMailBox"));
  ASSERT_EQ(rt->GetNextVariableName(&walk_size, walk, &vendor), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(walk), u"NvramMailBox");
  EXPECT_EQ(rt->GetNextVariableName(&walk_size, walk, &vendor), EFI_NOT_FOUND);
  walk_size = 4;  // the name given does not end within the size given
  EXPECT_EQ(rt->GetNextVariableName(&walk_size, walk, &vendor), EFI_INVALID_PARAMETER);

  ASSERT_EQ(rt->SetVariable(name, &vendor, 0, 0, nullptr), EFI_SUCCESS);  // deletes
  EXPECT_EQ(rt->GetVariable(name, &vendor, nullptr, &size, data), EFI_NOT_FOUND);
  EXPECT_EQ(rt->SetVariable(name, &vendor, 0, 0, nullptr), EFI_NOT_FOUND);
}

TEST_F(BootServices, DxeServicesDescribeTheKnownMemoryRanges) {
  EFI_DXE_SERVICES *dxe = nullptr;
  const EFI_SYSTEM_TABLE *st = m.SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (platform::SameGuid(st->ConfigurationTable[i].VendorGuid, gEfiDxeServicesTableGuid))
      dxe = static_cast<EFI_DXE_SERVICES *>(st->ConfigurationTable[i].VendorTable);
  ASSERT_NE(dxe, nullptr);

  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(dxe->GetMemorySpaceDescriptor(m.Smram().Base() + 0x1234, &d), EFI_SUCCESS);
  EXPECT_EQ(d.BaseAddress, m.Smram().Base());
  EXPECT_EQ(d.Length, m.Smram().Size());

  const EFI_PHYSICAL_ADDRESS flash = 0xFF000000;
  m.Services().AddMemoryRange({flash, 0x100000, EfiGcdMemoryTypeMemoryMappedIo, 0});
  EXPECT_TRUE(m.Services().SetMemoryAttributes(flash, EFI_MEMORY_RUNTIME));
  ASSERT_EQ(dxe->GetMemorySpaceDescriptor(flash + 0xFFFFF, &d), EFI_SUCCESS);
  EXPECT_EQ(d.BaseAddress, flash);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(d.Attributes & EFI_MEMORY_RUNTIME, EFI_MEMORY_RUNTIME);
  EXPECT_EQ(dxe->GetMemorySpaceDescriptor(flash + 0x100000, &d), EFI_NOT_FOUND);
  EXPECT_THROW(m.Services().AddMemoryRange({flash + 0x1000, 0x1000, EfiGcdMemoryTypeReserved, 0}),
               std::invalid_argument);
}

}  // namespace
