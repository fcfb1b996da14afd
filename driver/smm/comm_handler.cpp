#include "smm/comm_handler.h"

#include "policy/var_check.h"
#include "policy/variable_policy.h"
#include "services/read_services.h"
#include "services/set_variable.h"
#include "services/query_info.h"
#include "services/shared_flags.h"
#include "smm/comm_buffer.h"
#include "store/name_cache.h"
#include "support/buffer_validation.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/state.h"

DRIVER_STATE BOOLEAN LockedWriteGuardArmed = FALSE;

namespace {

// Set when the first SET_VARIABLE after ready-to-lock has locked the check.
DRIVER_STATE BOOLEAN sCheckLockedBySetVariable = FALSE;

// A request in SMRAM-checked form: its 8-byte aligned start and length.
struct Request {
  UINT8 *Base;
  UINTN Length;
};

// Copies Size bytes of the buffer at Offset into SMRAM pool memory. A name
// is accepted only when its last 16-bit unit is 0.
EFI_STATUS CopyName(const Request &Req, UINTN Offset, UINTN Size, CHAR16 **Name) {
  *Name = (CHAR16 *)PoolAllocateCopy(Size, Req.Base + Offset);
  if (*Name == nullptr) return EFI_OUT_OF_RESOURCES;
  if ((*Name)[Size / 2 - 1] != 0) {
    PoolFree(*Name);
    *Name = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// GET_VARIABLE and SET_VARIABLE share the size rules: L > 48, N even and at
// least 2, N ≤ L − 48, D = L − 48 − N exactly.
BOOLEAN AccessSizesValid(const Request &Req, const SMM_VARIABLE_ACCESS_HEADER &Header) {
  const UINTN Fixed = sizeof(SMM_VARIABLE_ACCESS_HEADER);
  if (Req.Length <= Fixed) return FALSE;
  UINT64 N = Header.NameSize;
  if (N < 2 || (N & 1) != 0 || N > Req.Length - Fixed) return FALSE;
  return Header.DataSize == Req.Length - Fixed - N;
}

// The SMRAM copies of a GET_VARIABLE or SET_VARIABLE header and name. A
// request shorter than its header is refused before the header is read.
EFI_STATUS ReadAccessRequest(const Request &Req, SMM_VARIABLE_ACCESS_HEADER *Header,
                             CHAR16 **Name) {
  if (Req.Length <= sizeof(*Header)) return EFI_INVALID_PARAMETER;
  MemCopy(Header, Req.Base, sizeof(*Header));
  if (!AccessSizesValid(Req, *Header)) return EFI_INVALID_PARAMETER;
  return CopyName(Req, sizeof(*Header), Header->NameSize, Name);
}

EFI_STATUS HandleGetVariable(const Request &Req) {
  SMM_VARIABLE_ACCESS_HEADER Header;
  CHAR16 *Name;
  EFI_STATUS Status = ReadAccessRequest(Req, &Header, &Name);
  if (EFI_ERROR(Status)) return Status;

  UINT8 *Out = Req.Base + sizeof(Header) + Header.NameSize;
  UINTN DataSize = Header.DataSize;
  // Attributes and data are written in place; the request start is 8-byte
  // aligned, so offset 24 is a naturally aligned u32.
  Status = GetVariable(Name, &Header.VendorGuid, (UINT32 *)(Req.Base + 24), &DataSize,
                       DataSize == 0 ? nullptr : Out);
  PoolFree(Name);
  UINT64 Reported = DataSize;
  MemCopy(Req.Base + 40, &Reported, sizeof(Reported));
  return Status;
}

EFI_STATUS HandleGetNextVariableName(const Request &Req) {
  SMM_VARIABLE_NAME_HEADER Header;
  const UINTN Fixed = sizeof(Header);
  if (Req.Length <= Fixed) return EFI_INVALID_PARAMETER;
  MemCopy(&Header, Req.Base, Fixed);
  UINT64 N = Header.NameSize;
  if (N != Req.Length - Fixed || N < 2) return EFI_INVALID_PARAMETER;

  CHAR16 *Name = (CHAR16 *)PoolAllocateCopy(N, Req.Base + Fixed);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  // The current name must end within the N bytes (an odd N is accepted).
  UINTN Units = N / 2;
  UINTN Length = 0;
  while (Length < Units && Name[Length] != 0) Length++;
  if (Length == Units) {
    PoolFree(Name);
    return EFI_INVALID_PARAMETER;
  }

  UINTN NameSize = N;
  EFI_GUID Guid = Header.VendorGuid;
  EFI_STATUS Status = GetNextVariableName(&NameSize, Name, &Guid);
  if (Status == EFI_SUCCESS) {
    // NameSize is the size of the new name, terminator included, and fits N.
    MemCopy(Req.Base + Fixed, Name, NameSize);
    MemCopy(Req.Base + 16, &Guid, sizeof(Guid));
  }
  PoolFree(Name);
  UINT64 Reported = NameSize;
  MemCopy(Req.Base + 8, &Reported, sizeof(Reported));
  return Status;
}

EFI_STATUS HandleSetVariable(const Request &Req) {
  if (ReadyToLockReached && !sCheckLockedBySetVariable) {
    sCheckLockedBySetVariable = TRUE;
    LockVariableCheck();
  }
  SMM_VARIABLE_ACCESS_HEADER Header;
  CHAR16 *Name;
  EFI_STATUS Status = ReadAccessRequest(Req, &Header, &Name);
  if (EFI_ERROR(Status)) return Status;
  VOID *Data = nullptr;
  if (Header.DataSize > 0) {
    Data = PoolAllocateCopy(Header.DataSize, Req.Base + sizeof(Header) + Header.NameSize);
    if (Data == nullptr) {
      PoolFree(Name);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  Status = SetVariable(Name, &Header.VendorGuid, Header.Attributes, Header.DataSize, Data);
  if (Data != nullptr) {
    // The data may be a secret (a memory-overwrite lock key): no copy of it
    // stays behind in pool memory.
    MemZero(Data, Header.DataSize);
    PoolFree(Data);
  }
  PoolFree(Name);
  return Status;
}

EFI_STATUS HandleQueryVariableInfo(const Request &Req) {
  if (Req.Length != sizeof(SMM_VARIABLE_QUERY_INFO)) return EFI_INVALID_PARAMETER;
  UINT32 Attributes;
  MemCopy(&Attributes, Req.Base + 8, sizeof(Attributes));
  // The outputs are 8-byte aligned inside the aligned request.
  return QueryVariableInfo(Attributes, (UINT64 *)(Req.Base + 16), (UINT64 *)(Req.Base + 24),
                           (UINT64 *)(Req.Base + 32));
}

EFI_STATUS HandleRequestLock(const Request &Req) {
  SMM_VARIABLE_NAME_HEADER Header;
  const UINTN Fixed = sizeof(Header);
  if (Req.Length <= Fixed) return EFI_INVALID_PARAMETER;
  MemCopy(&Header, Req.Base, Fixed);
  UINT64 N = Header.NameSize;
  if (N != Req.Length - Fixed || N < 2 || (N & 1) != 0) return EFI_INVALID_PARAMETER;
  CHAR16 *Name;
  EFI_STATUS Status = CopyName(Req, Fixed, N, &Name);
  if (EFI_ERROR(Status)) return Status;
  Status = ReadyToLockReached ? EFI_ACCESS_DENIED : RequestVariableLock(Name, &Header.VendorGuid);
  PoolFree(Name);
  return Status;
}

EFI_STATUS HandleProperty(const Request &Req, BOOLEAN Set) {
  if (Set && ReadyToLockReached) return EFI_ACCESS_DENIED;
  SMM_VARIABLE_PROPERTY_HEADER Header;
  const UINTN Fixed = sizeof(Header);
  if (Req.Length <= Fixed) return EFI_INVALID_PARAMETER;
  MemCopy(&Header, Req.Base, Fixed);
  UINT64 N = Header.NameSize;
  if (N < 2 || (N & 1) != 0 || N > Req.Length - Fixed) return EFI_INVALID_PARAMETER;
  CHAR16 *Name;
  EFI_STATUS Status = CopyName(Req, Fixed, N, &Name);
  if (EFI_ERROR(Status)) return Status;
  if (Set) {
    Status = SmmVariablePropertySet(Name, &Header.VendorGuid, &Header.Property);
  } else {
    VAR_CHECK_VARIABLE_PROPERTY Property;
    Status = SmmVariablePropertyGet(Name, &Header.VendorGuid, &Property);
    if (Status == EFI_SUCCESS) MemCopy(Req.Base + 32, &Property, sizeof(Property));
  }
  PoolFree(Name);
  return Status;
}

EFI_STATUS Dispatch(const Request &Req, UINT64 Command) {
  switch (Command) {
    case SMM_VARIABLE_CMD_GET_VARIABLE:
      return HandleGetVariable(Req);
    case SMM_VARIABLE_CMD_GET_NEXT_VARIABLE_NAME:
      return HandleGetNextVariableName(Req);
    case SMM_VARIABLE_CMD_SET_VARIABLE:
      return HandleSetVariable(Req);
    case SMM_VARIABLE_CMD_QUERY_VARIABLE_INFO:
      return HandleQueryVariableInfo(Req);
    case SMM_VARIABLE_CMD_REQUEST_LOCK:
      return HandleRequestLock(Req);
    case SMM_VARIABLE_CMD_ENTER_RUNTIME:
      if (Req.Length != 8) return EFI_INVALID_PARAMETER;
      RuntimeEntered = TRUE;
      CacheDisable();
      return EFI_SUCCESS;
    case SMM_VARIABLE_CMD_ARM_WRITE_GUARD:
      if (Req.Length != 8) return EFI_INVALID_PARAMETER;
      if (LockedWriteGuardArmed) return EFI_ALREADY_STARTED;
      LockedWriteGuardArmed = TRUE;
      return EFI_SUCCESS;
    case SMM_VARIABLE_CMD_PROPERTY_SET:
      return HandleProperty(Req, TRUE);
    case SMM_VARIABLE_CMD_PROPERTY_GET:
      return HandleProperty(Req, FALSE);
    default:
      return EFI_INVALID_PARAMETER;
  }
}

}  // namespace

EFI_STATUS EFIAPI VariableSmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context,
                                     VOID *CommBuffer, UINTN *CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr) return EFI_SUCCESS;
  UINTN Size = *CommBufferSize;  // read once
  if (!BufferIsOutsideSmram(CommBuffer, Size)) return EFI_SUCCESS;
  if (Size < 8) return EFI_SUCCESS;
  UINTN Address = (UINTN)CommBuffer;
  UINTN Skip = ((Address + 7) & ~(UINTN)7) - Address;
  if (Size - Skip < 8) return EFI_SUCCESS;
  Request Req = {(UINT8 *)CommBuffer + Skip, Size - Skip};

  UINT64 Command;
  MemCopy(&Command, Req.Base, sizeof(Command));
  UINT64 Status = Dispatch(Req, Command);
  MemCopy(Req.Base, &Status, sizeof(Status));
  return EFI_SUCCESS;
}
