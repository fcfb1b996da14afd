// The SetVariable pipeline: every change to a variable passes through here.
//
//   SetVariable / SmmProtocolSetVariable   the UEFI service and the SMM
//                                          protocol member
//   SetVariableAndSync                     ProcessSetVariable, then the
//                                          refresh of the boot-time half's
//                                          image copies
//   ProcessSetVariable                     Super I/O bracket, validation,
//                                          hook lists, WriteVariable
//   WriteVariable                          the core write: the service's
//                                          rules around the store engine's
//                                          one write path (store_write.h),
//                                          which compacts and retries when
//                                          a store is full
#pragma once

#include "services/set_request.h"
#include "uefi/base.h"

// The largest data size WriteVariable accepts.
#define MAX_VARIABLE_DATA_SIZE 0xFFFFu

EFI_STATUS EFIAPI SetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                              VOID *Data);
// SetVariable of EFI_SMM_VARIABLE_PROTOCOL: the request counts as coming
// from another SMM driver (a trusted source for the variable check).
EFI_STATUS EFIAPI SmmProtocolSetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes,
                                         UINTN DataSize, VOID *Data);
EFI_STATUS SetVariableAndSync(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                              UINTN DataSize, const VOID *Data);
EFI_STATUS ProcessSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                              UINTN DataSize, const VOID *Data);
// The core write, without hooks and bracket; other subsystems call it for
// writes that must bypass the hook lists.
EFI_STATUS WriteVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                         UINTN DataSize, const VOID *Data);

// The same steps for a request carried down as one: the functions above
// make a request of the service (SmmProtocolSetVariable one of an SMM
// driver) and call these. A request is validated once, by the first step
// that validates it (ProcessSetRequest, or WriteRequest for a direct
// caller); a hook that carries a request out hands the validated request
// to WriteRequest, and a write a hook makes on a request's behalf is a
// request of the same caller.
EFI_STATUS SubmitSetVariable(const SetVariableRequest *Request);  // SetVariable
EFI_STATUS ProcessSetRequest(const SetVariableRequest *Request);
EFI_STATUS WriteRequest(const SetVariableRequest *Request);
// A request of the firmware itself: from another SMM driver, or from any
// caller before ready-to-boot (the board's own code). Only such a request
// may make a full store give up variables, and only it may use the room
// the quotas keep (services/store_quota.h).
BOOLEAN IsFirmwareRequest(const SetVariableRequest *Request);

// The boot-time half's copies of the store images, bound once by start-up
// from the "NvramMailBox" record.
struct SharedImageInfo {
  // Byte 0: non-zero when the copies are abandoned. Byte 1: bit 0 set when
  // the main copy was refreshed, bit 1 when the volatile copy was.
  UINT8 *StatusBytes;
  UINT8 *MainImageCopy;
  UINT64 MainImageSize;
  UINT32 MainHeaderLength;
  UINT8 *VolatileImageCopy;
  UINT64 VolatileImageSize;
};

#define SHARED_STATUS_ABANDONED_BYTE 0
#define SHARED_STATUS_REFRESHED_BYTE 1
#define SHARED_REFRESHED_MAIN 0x01u
#define SHARED_REFRESHED_VOLATILE 0x02u

extern SharedImageInfo gSharedImages;
// Once set, the copies are never refreshed again.
extern BOOLEAN SyncStopped;

// Copies the main and/or the volatile image into the boot-time half's
// copies, after setting their refreshed bits. A size that does not match
// the stores stops all copying for good and is reported through byte 0.
VOID SyncSharedImages(BOOLEAN CopyMain, BOOLEAN CopyVolatile);
