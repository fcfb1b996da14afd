// The SMI handler through which the boot-time half drives the variable
// policy engine: disable, query, register, paged dump and lock, in "VCPC"
// requests (little-endian, byte-packed):
//
//   0 u32 signature "VCPC"   4 u32 revision 1   8 u32 command   12 u64 result
//   20 payload: is-enabled: u8 out; register: one policy entry;
//      dump: u32 page in, u32 total size out, u32 page size out,
//            u8 has more out, then the page's data (at offset 33).
#pragma once

#include "uefi/smm.h"

extern const EFI_GUID gVariablePolicyHandlerGuid;  // DA1B0D11-D1A7-46C4-9DC9-F3714875C6EB

#define VAR_CHECK_POLICY_COMM_SIGNATURE 0x43504356u  // "VCPC"
#define VAR_CHECK_POLICY_COMM_REVISION 1
#define VAR_CHECK_POLICY_COMMAND_DISABLE 1
#define VAR_CHECK_POLICY_COMMAND_IS_ENABLED 2
#define VAR_CHECK_POLICY_COMMAND_REGISTER 3
#define VAR_CHECK_POLICY_COMMAND_DUMP 4
#define VAR_CHECK_POLICY_COMMAND_LOCK 5

#define VAR_CHECK_POLICY_COMM_HEADER_SIZE 20
#define VAR_CHECK_POLICY_DUMP_HEADER_SIZE 13
#define VAR_CHECK_POLICY_COMM_BUFFER_MAX 0x4000
#define VAR_CHECK_POLICY_DUMP_PAGE_MAX 16327
#define VAR_CHECK_POLICY_DUMP_BUFFER_MIN \
  (VAR_CHECK_POLICY_COMM_HEADER_SIZE + VAR_CHECK_POLICY_DUMP_HEADER_SIZE + \
   VAR_CHECK_POLICY_DUMP_PAGE_MAX)

// Handles one request. EFI_INVALID_PARAMETER, with the buffer untouched, for
// a buffer it refuses (null, above 16 KiB, below 20 bytes, not wholly outside
// SMRAM); otherwise EFI_SUCCESS with the command's status in the result
// field. A dump snapshot is kept between calls until its last page is
// fetched or another command arrives.
EFI_STATUS EFIAPI VariablePolicySmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context,
                                           VOID *CommBuffer, UINTN *CommBufferSize);

// Binds the buffer validation service the handler asks before touching a
// buffer; null makes the handler refuse every request.

