// Verification of authenticated writes, between the core write and the
// record writer.
//
// A time-based write (EFI_VARIABLE_AUTHENTICATION_2 in front of the data)
// carries a PKCS #7 signature over the variable's name, vendor GUID,
// attributes, time stamp and payload; which key must have signed it follows
// from the variable's class. A counter-based write (EFI_VARIABLE_AUTHENTICATION)
// carries an RSA-2048/SHA-256 signature; new requests of that form are
// refused, variables already stored with it are still verified. The
// cryptography itself is the outside service's.
#pragma once

#include "services/service_parts.h"  // WriteVerified
#include "store/writer.h"
#include "uefi/base.h"

typedef enum {
  AuthClassSecurityDatabase,  // any name under EFI_IMAGE_SECURITY_DATABASE_GUID
  AuthClassPlatformKey,       // "PK"
  AuthClassKeyExchangeKey,    // "KEK"
  AuthClassRecovery,          // "OsRecoveryOrder", "OsRecovery####" (upper-case hex)
  AuthClassPrivate,           // everything else
} AuthClass;

AuthClass AuthVariableClass(const CHAR16 *Name, const EFI_GUID *Guid);

// Verifies a write of Name/Guid against the stored variable (Existing, its
// current value, and Info, its authentication data; both empty for a new
// variable). On success *Data and *DataSize are the payload without the
// descriptor (an append may have lost the signatures already stored),
// Info holds the new authentication data and *Verified says whether
// anything is to be written (WRITE_VERIFIED_NOTHING for an append that
// adds nothing). When the append merge needed a copy of the
// payload, *Copy is that pool block, which the caller frees after the
// write; otherwise null.
//   EFI_SUCCESS            accepted (*Verified)
//   EFI_UNSUPPORTED        a counter-based request, or no crypto service
//   EFI_SECURITY_VIOLATION descriptor, signature or time stamp refused
//   EFI_INVALID_PARAMETER  a key variable without NV, PK with several
//                          lists or with append, a malformed signature list
EFI_STATUS VerifyAuthenticatedWrite(const CHAR16 *Name, const EFI_GUID *Guid,
                                    const UINT32 *Attributes, const VOID **Data, UINTN *DataSize,
                                    const UINT8 *Existing, UINTN ExistingSize, TrailerInfo *Info,
                                    VOID **Copy, WriteVerified *Verified);

// The payload check of PK, KEK and the security databases: EFI_SIGNATURE_LIST
// after EFI_SIGNATURE_LIST, each of a known type with consistent sizes, the
// first certificate of each X.509 list parseable. *ListCount (optional) is
// the number of lists.
EFI_STATUS ValidateSignatureLists(const UINT8 *Payload, UINTN Size, UINTN *ListCount);

// Removes from the new lists every entry whose signature data (owner
// aside) the existing lists already hold. EFI_ALREADY_STARTED when nothing
// is left.
EFI_STATUS MergeAppendedSignatures(UINT8 *New, UINTN *NewSize, const UINT8 *Existing,
                                   UINTN ExistingSize);
