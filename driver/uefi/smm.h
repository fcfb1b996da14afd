// PI SMM services the driver runs on: the SMM system table, SMM base and
// access protocols, SMRAM descriptors and the SMM status-code protocol,
// after the PI standard. Members the service never calls keep their
// slot as an untyped pointer so that the layout stays whole.
#pragma once

#include "uefi/system_table.h"

// SMRAM descriptors as GetCapabilities reports them (32 bytes each).
#define EFI_SMRAM_OPEN 0x00000001ULL
// RegionState is a bit mask, so a region can hold several of these at once: closed, locked and
// allocated together read 0x2 + 0x4 + 0x10 = 0x16. Test single bits with an AND rather than
// comparing the whole value.
#define EFI_SMRAM_CLOSED 0x00000002ULL
#define EFI_SMRAM_LOCKED 0x00000004ULL
#define EFI_CACHEABLE 0x00000008ULL
#define EFI_ALLOCATED 0x00000010ULL

// One contiguous SMRAM range. PhysicalStart is the address on the bus and CpuStart the address the
// processor uses for the same bytes; the two may differ, so pick the one that matches the
// addresses being compared. The end is start plus PhysicalSize, exclusive.
typedef struct {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
} EFI_SMRAM_DESCRIPTOR;
// Four 8-byte fields make 32 bytes. The firmware fills an array of these, so a different size here
// would misread the second and later entries.
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32, "SMRAM descriptor layout");

// Declared ahead because the function type below takes a pointer to the very structure that holds
// it. The same pattern repeats for the other protocols here.
struct EFI_SMM_ACCESS2_PROTOCOL;
// SmramMapSize counts bytes, not descriptors, and is both input and output. With too small a
// buffer the call answers EFI_BUFFER_TOO_SMALL and writes the size needed, so callers ask once for
// the size and again for the map; 96 bytes then means 96 / 32 = 3 descriptors.
typedef EFI_STATUS(EFIAPI *EFI_SMM_CAPABILITIES2)(const EFI_SMM_ACCESS2_PROTOCOL *This,
                                                  UINTN *SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR *SmramMap);
struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_UNUSED_SLOT Open;
  EFI_UNUSED_SLOT Close;
  EFI_UNUSED_SLOT Lock;
  // Found by position: the three pointer slots above put it at offset 24 in a 64-bit build.
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};

struct EFI_SMM_SYSTEM_TABLE2;

struct EFI_SMM_BASE2_PROTOCOL;
// The answer comes back through InSmram; the returned status tells just whether the question could
// be answered, so check both.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(const EFI_SMM_BASE2_PROTOCOL *This,
                                                BOOLEAN *InSmram);
// Writes the address of the SMM system table to Smst. The table's layout follows further down, so
// the forward declaration above is enough here.
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(const EFI_SMM_BASE2_PROTOCOL *This,
                                                       EFI_SMM_SYSTEM_TABLE2 **Smst);
struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};

// What an SMI handler answers, and what the dispatch of one SMI answers:
// the PI DXE status codes (bit 61 set).
#define EFI_WARN_INTERRUPT_SOURCE_PENDING ((EFI_STATUS)0x2000000000000000ULL)
// Warnings keep bit 63 clear, so EFI_ERROR does not catch these two values; a caller has to
// compare for them by name.
#define EFI_WARN_INTERRUPT_SOURCE_QUIESCED ((EFI_STATUS)0x2000000000000001ULL)
// 0xA in the top digit sets bits 63 and 61, which makes this an error code to EFI_ERROR, unlike
// the two warnings above.
#define EFI_INTERRUPT_PENDING ((EFI_STATUS)0xA000000000000000ULL)

// SMM system table services.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE2)(
    const EFI_SMM_SYSTEM_TABLE2 *SystemTable, const EFI_GUID *Guid, VOID *Table, UINTN TableSize);
typedef EFI_STATUS(EFIAPI *EFI_SMM_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                                  VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SMM_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SMM_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type,
                                                   EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                   EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_SMM_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle,
                                                               const EFI_GUID *Protocol,
                                                               EFI_INTERFACE_TYPE InterfaceType,
                                                               VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_SMM_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                    VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(const EFI_GUID *Protocol, VOID *Interface,
                                              EFI_HANDLE Handle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol,
                                                             EFI_SMM_NOTIFY_FN Function,
                                                             VOID **Registration);
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration,
                                                    VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle,
                                                         const VOID *Context, VOID *CommBuffer,
                                                         UINTN *CommBufferSize);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_REGISTER)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                       const EFI_GUID *HandlerType,
                                                       EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_UNREGISTER)(EFI_HANDLE DispatchHandle);

// The CPU I/O member of the SMM system table (memory and I/O accessors).
typedef struct {
  EFI_UNUSED_SLOT Read;
  EFI_UNUSED_SLOT Write;
} EFI_SMM_IO_ACCESS2;
// Two pairs of pointers, 32 bytes in a 64-bit build. The size matters even though nothing here is
// callable, because the system table embeds this structure by value.
typedef struct {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
} EFI_SMM_CPU_IO2_PROTOCOL;

// Stored little-endian, the lowest byte 0x53 comes first, so memory reads 53 4D 53 54, the letters
// S M S T.
#define SMM_SMST_SIGNATURE 0x54534D53ULL  // "SMST"

// The firmware builds this table and the driver reads it by offset, so members must not be
// reordered, removed or resized.
struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2 SmmInstallConfigurationTable;
  // Held in place, not through a pointer: it starts at offset 48 in a 64-bit build and pushes
  // SmmAllocatePool to offset 80.
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_SMM_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMM_FREE_POOL SmmFreePool;
  EFI_SMM_ALLOCATE_PAGES SmmAllocatePages;
  EFI_SMM_FREE_PAGES SmmFreePages;
  EFI_UNUSED_SLOT SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // This and CpuSaveState point to arrays indexed by processor number, valid from 0 to
  // NumberOfCpus - 1.
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNUSED_SLOT SmmUninstallProtocolInterface;
  EFI_SMM_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_UNUSED_SLOT SmmLocateHandle;
  EFI_SMM_LOCATE_PROTOCOL SmmLocateProtocol;
  EFI_UNUSED_SLOT SmiManage;
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;
  EFI_SMM_INTERRUPT_UNREGISTER SmiHandlerUnRegister;
};

// SMM status-code protocol.
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

struct EFI_SMM_STATUS_CODE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_REPORT_STATUS_CODE)(const EFI_SMM_STATUS_CODE_PROTOCOL *This,
                                                       EFI_STATUS_CODE_TYPE CodeType,
                                                       EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                       const EFI_GUID *CallerId, VOID *Data);
struct EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_SMM_REPORT_STATUS_CODE ReportStatusCode;
};

// Firmware-volume protocol: only ReadSection is called.
typedef UINT8 EFI_SECTION_TYPE;
#define EFI_SECTION_RAW 0x19

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                const EFI_GUID *NameGuid,
                                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                                                VOID **Buffer, UINTN *BufferSize,
                                                UINT32 *AuthenticationStatus);
struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_UNUSED_SLOT GetVolumeAttributes;
  EFI_UNUSED_SLOT SetVolumeAttributes;
  EFI_UNUSED_SLOT ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_UNUSED_SLOT WriteFile;
  EFI_UNUSED_SLOT GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_UNUSED_SLOT GetInfo;
  EFI_UNUSED_SLOT SetInfo;
};

// The outside SMM service that tells whether a buffer lies outside SMRAM.
// Success means the whole range lies outside SMRAM.
typedef EFI_STATUS(EFIAPI *BUFFER_VALIDATION_IS_OUTSIDE_SMRAM)(const VOID *Buffer, UINTN Size);
typedef struct {
  BUFFER_VALIDATION_IS_OUTSIDE_SMRAM IsBufferOutsideSmram;
} BUFFER_VALIDATION_PROTOCOL;
extern const EFI_GUID gBufferValidationProtocolGuid;
