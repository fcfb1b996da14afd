// The SMI handler through which the boot-time half drives the variable
// policy engine: disable, query, register, paged dump and lock, in "VCPC"
// requests (little-endian, byte-packed; the wire structs below).
#pragma once

#include "policy/variable_policy.h"
#include "uefi/smm.h"

extern const EFI_GUID gVariablePolicyHandlerGuid;  // DA1B0D11-D1A7-46C4-9DC9-F3714875C6EB

#define VAR_CHECK_POLICY_COMM_SIGNATURE 0x43504356u  // "VCPC"
#define VAR_CHECK_POLICY_COMM_REVISION 1
#define VAR_CHECK_POLICY_COMMAND_DISABLE 1
#define VAR_CHECK_POLICY_COMMAND_IS_ENABLED 2
#define VAR_CHECK_POLICY_COMMAND_REGISTER 3
#define VAR_CHECK_POLICY_COMMAND_DUMP 4
#define VAR_CHECK_POLICY_COMMAND_LOCK 5

// The wire structs of the request, byte-packed as they travel. Every
// request starts with the communication header; a command's payload follows
// at offset 20.
#pragma pack(push, 1)
typedef struct {
  UINT32 Signature;  // VAR_CHECK_POLICY_COMM_SIGNATURE
  UINT32 Revision;   // VAR_CHECK_POLICY_COMM_REVISION
  UINT32 Command;    // VAR_CHECK_POLICY_COMMAND_*
  UINT64 Result;     // out: the command's status
} VAR_CHECK_POLICY_COMM_HEADER;

typedef struct {
  VAR_CHECK_POLICY_COMM_HEADER Header;
  UINT8 State;  // out: 1 while policies are enforced
} VAR_CHECK_POLICY_IS_ENABLED_REQUEST;

// The entry's own Size field tells its full length, name included.
typedef struct {
  VAR_CHECK_POLICY_COMM_HEADER Header;
  VARIABLE_POLICY_ENTRY Entry;
} VAR_CHECK_POLICY_REGISTER_REQUEST;

// The page's data follows the parameters, at offset 33.
typedef struct {
  VAR_CHECK_POLICY_COMM_HEADER Header;
  UINT32 PageRequested;  // in: 0 starts a dump, n ≥ 1 fetches page n
  UINT32 TotalSize;      // out: bytes in the whole dump
  UINT32 PageSize;       // out: bytes of data in this page
  UINT8 HasMore;         // out: 1 while more pages follow
} VAR_CHECK_POLICY_DUMP_REQUEST;
#pragma pack(pop)

#define VAR_CHECK_POLICY_COMM_HEADER_SIZE 20
#define VAR_CHECK_POLICY_DUMP_HEADER_SIZE 13
#define VAR_CHECK_POLICY_COMM_BUFFER_MAX 0x4000
#define VAR_CHECK_POLICY_DUMP_PAGE_MAX 16327
static_assert(sizeof(VAR_CHECK_POLICY_COMM_HEADER) == VAR_CHECK_POLICY_COMM_HEADER_SIZE,
              "policy header layout");
static_assert(sizeof(VAR_CHECK_POLICY_REGISTER_REQUEST) == 64, "register request layout");
static_assert(sizeof(VAR_CHECK_POLICY_DUMP_REQUEST) ==
                  VAR_CHECK_POLICY_COMM_HEADER_SIZE + VAR_CHECK_POLICY_DUMP_HEADER_SIZE,
              "dump request layout");
#define VAR_CHECK_POLICY_DUMP_BUFFER_MIN                                   \
  (VAR_CHECK_POLICY_COMM_HEADER_SIZE + VAR_CHECK_POLICY_DUMP_HEADER_SIZE + \
   VAR_CHECK_POLICY_DUMP_PAGE_MAX)

// Handles one request. EFI_INVALID_PARAMETER, with the buffer untouched, for
// a buffer it refuses (null, above 16 KiB, below 20 bytes, not wholly outside
// SMRAM); otherwise EFI_SUCCESS with the command's status in the result
// field. A dump snapshot is kept between calls until its last page is
// fetched or another command arrives.
EFI_STATUS EFIAPI VariablePolicySmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context,
                                           VOID *CommBuffer, UINTN *CommBufferSize);
