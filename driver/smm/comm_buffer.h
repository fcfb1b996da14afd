// The wire format of the variable service's SMI communication buffer. The
// boot-time half writes a request here, raises the SMI for
// VariableServiceGuid and reads the status back over the command word.
#pragma once

#include "policy/var_check.h"
#include "uefi/base.h"

extern const EFI_GUID gVariableServiceGuid;  // 45AC8863-E3FA-4A38-A23C-00BCD10CBD50

#define SMM_VARIABLE_CMD_GET_VARIABLE 0xC000000000000000ULL
#define SMM_VARIABLE_CMD_GET_NEXT_VARIABLE_NAME 0xC000000000000001ULL
#define SMM_VARIABLE_CMD_SET_VARIABLE 0xC000000000000002ULL
#define SMM_VARIABLE_CMD_QUERY_VARIABLE_INFO 0xC000000000000003ULL
#define SMM_VARIABLE_CMD_REQUEST_LOCK 0xC000000000000004ULL
#define SMM_VARIABLE_CMD_ENTER_RUNTIME 0xC000000000000005ULL
#define SMM_VARIABLE_CMD_ARM_WRITE_GUARD 0xC000000000000006ULL
#define SMM_VARIABLE_CMD_PROPERTY_SET 0xC000000000000007ULL
#define SMM_VARIABLE_CMD_PROPERTY_GET 0xC000000000000008ULL

// The first 8 bytes of every request: in, the command code; out, the
// status. ENTER_RUNTIME and ARM_WRITE_GUARD are this word alone.
typedef struct {
  UINT64 Command;
} SMM_VARIABLE_COMMAND_HEADER;
static_assert(sizeof(SMM_VARIABLE_COMMAND_HEADER) == 8, "command word layout");

// GET_VARIABLE and SET_VARIABLE; the name follows at offset 48, the data
// after the name.
typedef struct {
  UINT64 Command;  // in: command; out: status
  EFI_GUID VendorGuid;
  UINT32 Attributes;  // GET: out; SET: in
  UINT32 Reserved;
  UINT64 NameSize;  // N, bytes
  UINT64 DataSize;  // D; GET: in room, out size reported
} SMM_VARIABLE_ACCESS_HEADER;
static_assert(sizeof(SMM_VARIABLE_ACCESS_HEADER) == 48, "access header layout");

// GET_NEXT_VARIABLE_NAME and REQUEST_LOCK; the name follows at offset 32.
typedef struct {
  UINT64 Command;
  UINT64 NameSize;  // GET_NEXT: in room, out size reported
  EFI_GUID VendorGuid;
} SMM_VARIABLE_NAME_HEADER;
static_assert(sizeof(SMM_VARIABLE_NAME_HEADER) == 32, "name header layout");

typedef struct {
  UINT64 Command;
  UINT32 Attributes;
  UINT32 Reserved;
  UINT64 MaximumVariableStorageSize;
  UINT64 RemainingVariableStorageSize;
  UINT64 MaximumVariableSize;
} SMM_VARIABLE_QUERY_INFO;
static_assert(sizeof(SMM_VARIABLE_QUERY_INFO) == 40, "query layout");

// PROPERTY_SET and PROPERTY_GET; the name follows at offset 56.
typedef struct {
  UINT64 Command;
  EFI_GUID VendorGuid;
  UINT64 NameSize;
  VAR_CHECK_VARIABLE_PROPERTY Property;
} SMM_VARIABLE_PROPERTY_HEADER;
static_assert(sizeof(SMM_VARIABLE_PROPERTY_HEADER) == 56, "property header layout");
