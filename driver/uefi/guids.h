// The standard UEFI and PI GUIDs the service uses, by their UEFI and PI
// names. GUIDs that are this service's own live with the subsystem that owns
// them.
#pragma once

#include "uefi/base.h"

#define EFI_GUID_INIT(d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7)        \
  {                                                                      \
    (d1), (d2), (d3), { (b0), (b1), (b2), (b3), (b4), (b5), (b6), (b7) } \
  }

// Variable vendor GUIDs.
extern const EFI_GUID gEfiGlobalVariableGuid;              // EFI_GLOBAL_VARIABLE
extern const EFI_GUID gEfiImageSecurityDatabaseGuid;       // EFI_IMAGE_SECURITY_DATABASE_GUID
extern const EFI_GUID gEfiHardwareErrorVariableGuid;       // EFI_HARDWARE_ERROR_VARIABLE
extern const EFI_GUID gEfiMemoryOverwriteControlDataGuid;  // "MemoryOverwriteRequestControl"
extern const EFI_GUID gEfiMemoryOverwriteRequestControlLockGuid;
extern const EFI_GUID gEfiVariableGuid;               // EFI_VARIABLE_GUID
extern const EFI_GUID gEfiAuthenticatedVariableGuid;  // EFI_AUTHENTICATED_VARIABLE_GUID

// Certificate and hash types.
extern const EFI_GUID gEfiCertX509Guid;
extern const EFI_GUID gEfiCertSha256Guid;
extern const EFI_GUID gEfiCertRsa2048Guid;
extern const EFI_GUID gEfiCertRsa2048Sha256Guid;
extern const EFI_GUID gEfiCertRsa2048Sha1Guid;
extern const EFI_GUID gEfiCertX509Sha256Guid;
extern const EFI_GUID gEfiCertX509Sha384Guid;
extern const EFI_GUID gEfiCertX509Sha512Guid;
extern const EFI_GUID gEfiCertTypeRsa2048Sha256Guid;
extern const EFI_GUID gEfiCertPkcs7Guid;
extern const EFI_GUID gEfiHashAlgorithmSha256Guid;
extern const EFI_GUID gEfiHashAlgorithmSha384Guid;
extern const EFI_GUID gEfiHashAlgorithmSha512Guid;

// Tables, HOBs and event groups.
extern const EFI_GUID gEfiHobListGuid;                  // EFI_HOB_LIST_GUID
extern const EFI_GUID gEfiDxeServicesTableGuid;         // EFI_DXE_SERVICES_TABLE_GUID
extern const EFI_GUID gEfiSmmRuntimeServicesTableGuid;  // SMM runtime-services table
extern const EFI_GUID gEfiEventExitBootServicesGuid;    // EFI_EVENT_GROUP_EXIT_BOOT_SERVICES

// Protocols.
extern const EFI_GUID gEfiSmmBase2ProtocolGuid;
extern const EFI_GUID gEfiSmmAccess2ProtocolGuid;
extern const EFI_GUID gEfiSmmStatusCodeProtocolGuid;
extern const EFI_GUID gEfiSmmVariableProtocolGuid;
extern const EFI_GUID gEfiSmmReadyToLockProtocolGuid;
extern const EFI_GUID gEdkiiSmmExitBootServicesProtocolGuid;
extern const EFI_GUID gEdkiiSmmReadyToBootProtocolGuid;
extern const EFI_GUID gEfiFirmwareVolume2ProtocolGuid;
extern const EFI_GUID gEdkiiSmmVarCheckProtocolGuid;
extern const EFI_GUID gEdkiiVariablePolicyProtocolGuid;

// Firmware file system.
extern const EFI_GUID gEfiFirmwareFileSystem2Guid;
