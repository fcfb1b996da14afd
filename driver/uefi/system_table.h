// The EFI system table, boot services, runtime services and DXE services
// layouts, after the UEFI and PI standards. Members the service never
// calls keep their slot as an untyped pointer so that the layout stays whole.
#pragma once

#include "uefi/base.h"

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL      // "IBI SYST"
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544F4F42ULL     // "BOOTSERV"
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544E5552ULL  // "RUNTSERV"
#define DXE_SERVICES_SIGNATURE 0x565245535F455844ULL          // "DXE_SERV"
// The major number sits in the upper 16 bits and the minor in the lower as tens plus a sub-digit,
// so 2.7 is 0x00020000 + 70 = 0x00020046.
#define EFI_SPECIFICATION_REVISION ((2u << 16) | 70u)

// The tables form an unsorted array searched by VendorGuid. VendorTable has no length beside it,
// so a reader must learn the size from the table's own format.
typedef struct {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
} EFI_CONFIGURATION_TABLE;

// One pointer wide, like the function pointer it stands in for, so later offsets hold. Being VOID
// *, it cannot be called by accident; to use such a service, give its slot a proper function type.
typedef VOID *EFI_UNUSED_SLOT;

// Runtime services.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid,
                                             UINT32 *Attributes, UINTN *DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize,
                                                       CHAR16 *VariableName, EFI_GUID *VendorGuid);
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes,
                                                    UINT64 *MaximumVariableStorageSize,
                                                    UINT64 *RemainingVariableStorageSize,
                                                    UINT64 *MaximumVariableSize);
typedef EFI_STATUS(EFIAPI *EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID **Address);

typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SLOT GetTime;
  EFI_UNUSED_SLOT SetTime;
  EFI_UNUSED_SLOT GetWakeupTime;
  EFI_UNUSED_SLOT SetWakeupTime;
  EFI_UNUSED_SLOT SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  // Six pointer slots after the 24-byte header put this at offset 72 in a 64-bit build.
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_UNUSED_SLOT GetNextHighMonotonicCount;
  EFI_UNUSED_SLOT ResetSystem;
  EFI_UNUSED_SLOT UpdateCapsule;
  EFI_UNUSED_SLOT QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
} EFI_RUNTIME_SERVICES;

// Boot services.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
// Events created with the same EventGroup are notified together when one of them is signalled. A
// null group gives an ordinary event.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl,
                                                EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID *NotifyContext,
                                                const EFI_GUID *EventGroup, EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                VOID **Interface);
// The service allocates the handle array from pool and the caller releases it with FreePool.
// NoHandles is a count of handles, not bytes.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     const EFI_GUID *Protocol, VOID *SearchKey,
                                                     UINTN *NoHandles, EFI_HANDLE **Buffer);
// Returns one matching interface, so where several handles may carry the protocol, use
// LocateHandleBuffer and HandleProtocol instead.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration,
                                                VOID **Interface);
// A null Table removes the entry for Guid, and a GUID already present has its pointer replaced
// rather than a second entry added.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(const EFI_GUID *Guid, VOID *Table);

// These services end with ExitBootServices; code that can run afterwards must not call through
// this table.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SLOT RaiseTPL;
  EFI_UNUSED_SLOT RestoreTPL;
  EFI_UNUSED_SLOT AllocatePages;
  EFI_UNUSED_SLOT FreePages;
  EFI_UNUSED_SLOT GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_UNUSED_SLOT CreateEvent;
  EFI_UNUSED_SLOT SetTimer;
  EFI_UNUSED_SLOT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_UNUSED_SLOT CheckEvent;
  EFI_UNUSED_SLOT InstallProtocolInterface;
  EFI_UNUSED_SLOT ReinstallProtocolInterface;
  EFI_UNUSED_SLOT UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Reserved by the standard but still one pointer wide: it takes offset 160, after HandleProtocol
  // at 152, in a 64-bit build.
  EFI_UNUSED_SLOT Reserved;
  EFI_UNUSED_SLOT RegisterProtocolNotify;
  EFI_UNUSED_SLOT LocateHandle;
  EFI_UNUSED_SLOT LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  EFI_UNUSED_SLOT LoadImage;
  EFI_UNUSED_SLOT StartImage;
  EFI_UNUSED_SLOT Exit;
  EFI_UNUSED_SLOT UnloadImage;
  EFI_UNUSED_SLOT ExitBootServices;
  EFI_UNUSED_SLOT GetNextMonotonicCount;
  EFI_UNUSED_SLOT Stall;
  EFI_UNUSED_SLOT SetWatchdogTimer;
  EFI_UNUSED_SLOT ConnectController;
  EFI_UNUSED_SLOT DisconnectController;
  EFI_UNUSED_SLOT OpenProtocol;
  EFI_UNUSED_SLOT CloseProtocol;
  EFI_UNUSED_SLOT OpenProtocolInformation;
  EFI_UNUSED_SLOT ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_UNUSED_SLOT InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SLOT UninstallMultipleProtocolInterfaces;
  EFI_UNUSED_SLOT CalculateCrc32;
  EFI_UNUSED_SLOT CopyMem;
  EFI_UNUSED_SLOT SetMem;
  // The last slot, at offset 24 + 43 * 8 = 368 in a 64-bit build; a slot lost anywhere above would
  // make this call land on the wrong service.
  EFI_CREATE_EVENT_EX CreateEventEx;
} EFI_BOOT_SERVICES;

typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Followed by four bytes of padding in a 64-bit build, so ConsoleInHandle starts at offset 40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID *ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // Cleared to null at ExitBootServices, while RuntimeServices stays valid.
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
} EFI_SYSTEM_TABLE;

// DXE services: the global coherency domain memory-space descriptor.
typedef enum {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
  EfiGcdMemoryTypePersistent,
  EfiGcdMemoryTypeMoreReliable,
  // An upper bound with the value 6, not a memory type; valid types lie below it.
  EfiGcdMemoryTypeMaximum
} EFI_GCD_MEMORY_TYPE;

// Bit 63 marks memory that must stay mapped for runtime use. It needs a 64-bit mask, since a
// 32-bit one would drop it.
#define EFI_MEMORY_RUNTIME 0x8000000000000000ULL

// Describes the range from BaseAddress up to, not including, BaseAddress + Length. Capabilities
// lists the attributes the range can take, Attributes those in force now.
typedef struct {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
} EFI_GCD_MEMORY_SPACE_DESCRIPTOR;

// BaseAddress may lie anywhere inside a region; the descriptor then gives the whole region, so its
// BaseAddress can be lower than the one asked for. To check a range, compare its end with the
// descriptor's end too.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR)(
    EFI_PHYSICAL_ADDRESS BaseAddress, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);

// The system table has no member for this one; it is reached through the configuration table array
// by GUID.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SLOT AddMemorySpace;
  EFI_UNUSED_SLOT AllocateMemorySpace;
  EFI_UNUSED_SLOT FreeMemorySpace;
  EFI_UNUSED_SLOT RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_UNUSED_SLOT SetMemorySpaceAttributes;
  EFI_UNUSED_SLOT GetMemorySpaceMap;
  EFI_UNUSED_SLOT AddIoSpace;
  EFI_UNUSED_SLOT AllocateIoSpace;
  EFI_UNUSED_SLOT FreeIoSpace;
  EFI_UNUSED_SLOT RemoveIoSpace;
  EFI_UNUSED_SLOT GetIoSpaceDescriptor;
  EFI_UNUSED_SLOT GetIoSpaceMap;
  EFI_UNUSED_SLOT Dispatch;
  EFI_UNUSED_SLOT Schedule;
  EFI_UNUSED_SLOT Trust;
  EFI_UNUSED_SLOT ProcessFirmwareVolume;
  EFI_UNUSED_SLOT SetMemorySpaceCapabilities;
} EFI_DXE_SERVICES;
