// What the variable service is assembled with from above: the board's
// hook lists (services/hook_lists.h), the bracket the board runs around
// every write, the verification of authenticated writes, and the board's
// own answers that mean a request was carried out. The service declares
// them and never names their owners; the board's composition
// (board/board_composition.cpp) defines them once, as constant data, so
// that a second board is a folder of its own with a composition of its
// own.
#pragma once

#include "store/writer.h"
#include "uefi/base.h"

// What an accepted write is to do.
typedef enum {
  WRITE_VERIFIED_STORE,    // store the payload
  WRITE_VERIFIED_NOTHING,  // nothing to write, and success
} WriteVerified;

// Verifies a write of Name/Guid against the stored variable (Existing, its
// current value, and Info, its authentication data; both empty for a new
// variable). EFI_SUCCESS accepts it: *Data and *DataSize are then the
// payload to store, Info holds the new authentication data and *Verified
// says whether anything is to be written; *Copy, when not null, is a pool
// block holding that payload, which the caller frees after the write. An
// error is the request's answer.
typedef EFI_STATUS (*WriteVerification)(const CHAR16 *Name, const EFI_GUID *Guid,
                                        const UINT32 *Attributes, const VOID **Data,
                                        UINTN *DataSize, const UINT8 *Existing, UINTN ExistingSize,
                                        TrailerInfo *Info, VOID **Copy, WriteVerified *Verified);

struct VariableServiceParts {
  // Run before validation and after the post-hooks of every request that
  // ProcessSetVariable takes, whatever its outcome. Null: nothing runs.
  VOID (*WriteBracketEntry)(VOID);
  VOID (*WriteBracketExit)(VOID);
  // The one verification of every write that reaches the stores. Null:
  // every write is stored as it comes.
  WriteVerification VerifyWrite;
  // TRUE for an error number a hook answers although it carried the
  // request out (and may have changed a store): the image copies are
  // refreshed after it as after a success. Null: none.
  BOOLEAN (*CarriedOut)(EFI_STATUS Status);
};

extern const VariableServiceParts gVariableServiceParts;
