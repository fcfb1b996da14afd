#include "auth/auth_verify.h"

#include "auth/certificate.h"
#include "auth/crypto_binding.h"
#include "auth/secure_boot.h"
#include "support/endian.h"
#include "support/memory.h"
#include "support/heap.h"
#include "support/pool.h"
#include "support/state.h"
#include "support/strings.h"
#include "uefi/guids.h"

namespace {

const UINT32 kAuthBits =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
const UINT16 kWinCertTypeEfiGuid = 0x0EF1;

// EFI_VARIABLE_AUTHENTICATION_2: EFI_TIME, then WIN_CERTIFICATE_UEFI_GUID
// (dwLength, wRevision, wCertificateType, CertType, CertData).
const UINTN kTimeAuthLengthOffset = 16;
// dwLength starts at 16 and takes four bytes, wRevision takes two, which gives 16 + 4 + 2 = 22.
const UINTN kTimeAuthCertTypeOffset = 22;
const UINTN kTimeAuthGuidOffset = 24;
const UINTN kTimeAuthCertDataOffset = 40;
const UINTN kTimeAuthMinimum = 40;
// dwLength counts its own eight-byte header and the 16-byte CertType, so CertData is dwLength - 24
// bytes long.
const UINT32 kWinCertGuidHeader = 24;

// EFI_VARIABLE_AUTHENTICATION: MonotonicCount, WIN_CERTIFICATE_UEFI_GUID
// header and CertType, HashType, PublicKey, Signature.
const UINTN kCountAuthCertTypeOffset = 14;
const UINTN kCountAuthGuidOffset = 16;
const UINTN kCountAuthKeyOffset = 48;
// The key starts at 48 and takes 256 bytes, so the signature starts at 304 and the payload at 304
// + 256 = 560.
const UINTN kCountAuthSignatureOffset = 304;
const UINTN kCountAuthSize = 560;
const UINTN kRsa2048Size = 256;

// EFI_SIGNATURE_LIST.
const UINTN kListTypeOffset = 0;
const UINTN kListSizeOffset = 16;
const UINTN kListHeaderSizeOffset = 20;
const UINTN kListSignatureSizeOffset = 24;
const UINTN kListHeader = 28;
const UINTN kOwnerSize = sizeof(EFI_GUID);
const UINTN kMaxListsSize = 0x30000;
// The 28-byte header plus one 16-byte owner. A list of exactly this size has no signature data,
// which is why validation demands more than 44.
const UINTN kMinListSize = 44;

const EFI_GUID kCertExternalManagementGuid =
    EFI_GUID_INIT(0x452E8CED, 0xDFFF, 0x4B8C, 0xAE, 0x01, 0x51, 0x18, 0x86, 0x2E, 0x68, 0x2C);

const EFI_GUID *const kAcceptedSignatureTypes[] = {
    &gEfiCertX509Sha256Guid,    &gEfiCertX509Sha384Guid,  &gEfiCertX509Sha512Guid,
    &gEfiCertSha256Guid,        &gEfiCertX509Guid,        &gEfiCertRsa2048Guid,
    &gEfiCertRsa2048Sha256Guid, &gEfiCertRsa2048Sha1Guid, &kCertExternalManagementGuid};

// The key identity of the counter-based request being verified.
DRIVER_STATE UINT8 sKeyHash[32] = {};

BOOLEAN GuidAt(const UINT8 *P, const EFI_GUID *Guid) {
  return MemCompare(P, Guid, sizeof(*Guid)) == 0;
}

BOOLEAN IsUpperHexDigit(CHAR16 C) { return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F'); }

// The header fields of the list at List, with Remaining bytes from it on.
struct ListView {
  UINT32 Size;
  UINT32 HeaderSize;
  UINT32 SignatureSize;
};

// Reads a list header when Remaining holds the header and the whole list.
BOOLEAN ReadList(const UINT8 *List, UINTN Remaining, ListView *View) {
  if (Remaining < kListHeader) return FALSE;
  View->Size = ReadLe32(List + kListSizeOffset);
  View->HeaderSize = ReadLe32(List + kListHeaderSizeOffset);
  View->SignatureSize = ReadLe32(List + kListSignatureSizeOffset);
  return View->Size <= Remaining;
}

// Whether a stored list can be walked entry by entry.
BOOLEAN ListIsWalkable(const ListView &View) {
  // The size test comes first so that View.Size - kListHeader cannot wrap. A signature size of at
  // least 16 keeps EntryCount from dividing by zero and the later SignatureSize - kOwnerSize from
  // going negative.
  return View.Size >= kListHeader && View.SignatureSize >= kOwnerSize &&
         View.HeaderSize <= View.Size - kListHeader;
}

// Needs a walkable list. The division rounds down, so bytes that do not fill an entry are ignored:
// size 128, no extra header and 48-byte entries give 100 / 48 = 2 entries.
UINTN EntryCount(const ListView &View) {
  return (View.Size - kListHeader - View.HeaderSize) / View.SignatureSize;
}

// Index must be below EntryCount; the result points at the entry's owner GUID, with the signature
// data 16 bytes further on.
const UINT8 *EntryAt(const UINT8 *List, const ListView &View, UINTN Index) {
  return List + kListHeader + View.HeaderSize + Index * View.SignatureSize;
}

// --- Signature checks ------------------------------------------------------

// A time-based write's signature and the digest of what it signs
// (DigestSize bytes of Digest, by the signer's algorithm).
struct SignedRequest {
  const UINT8 *P7;
  UINTN P7Size;
  UINTN DigestSize;
  UINT8 Digest[64];
};

EFI_STATUS Pkcs7(const SignedRequest &Request, const UINT8 *Trusted, UINTN TrustedSize,
                 UINT8 Operation, const UINT8 **Out, UINTN *OutSize) {
  // The service reads the digest through Data (and points Data at what it
  // hands back); it never writes into the digest.
  VOID *Data = (VOID *)Request.Digest;
  UINTN Size = Request.DigestSize;
  EFI_STATUS Status = gCryptoService->CryptoPkcs7(gCryptoService, Request.P7, Request.P7Size,
                                                  Trusted, TrustedSize, &Data, &Size, Operation, 2);
  if (EFI_ERROR(Status)) return Status;
  if (Out != nullptr) {
    *Out = (const UINT8 *)Data;
    *OutSize = Size;
  }
  return EFI_SUCCESS;
}

// The digest of what a time-based write signs, by the signer's algorithm.
EFI_STATUS ComputeSignedDigest(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                               const UINT8 *TimeStamp, const UINT8 *Payload, UINTN PayloadSize,
                               SignedRequest *Request) {
  UINT8 Algorithm = 0;
  VOID *Out = &Algorithm;
  UINTN OutSize = 0;
  if (EFI_ERROR(gCryptoService->CryptoPkcs7(gCryptoService, Request->P7, Request->P7Size, nullptr,
                                            0, &Out, &OutSize, CRYPTO_PKCS7_DIGEST_ALGORITHM, 1)) ||
      Out == nullptr) {
    return EFI_SECURITY_VIOLATION;
  }
  const EFI_GUID *HashGuid = nullptr;
  switch (*(const UINT8 *)Out) {
    case CRYPTO_DIGEST_SHA256:
      HashGuid = &gEfiHashAlgorithmSha256Guid;
      Request->DigestSize = 32;
      break;
    case CRYPTO_DIGEST_SHA384:
      HashGuid = &gEfiHashAlgorithmSha384Guid;
      Request->DigestSize = 48;
      break;
    case CRYPTO_DIGEST_SHA512:
      HashGuid = &gEfiHashAlgorithmSha512Guid;
      Request->DigestSize = 64;
      break;
    default:
      return EFI_SECURITY_VIOLATION;
  }
  UINT32 Attr = Attributes;
  const VOID *Elements[5] = {Name, Guid, &Attr, TimeStamp, Payload};
  UINT64 Sizes[5] = {2 * WideStrNLength(Name, STRING_MAX_LENGTH), sizeof(EFI_GUID), sizeof(Attr),
                     sizeof(EFI_TIME), PayloadSize};
  if (EFI_ERROR(gCryptoService->CryptoHash(gCryptoService, HashGuid, 5, Elements, Sizes,
                                           Request->Digest))) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

// The signature leads to the key held in PK: its certificate, or its bare
// RSA-2048 key.
EFI_STATUS VerifyWithPlatformKey(const SignedRequest &Request) {
  const UINT8 *Pk = nullptr;
  UINTN PkSize = 0;
  ListView View;
  // Only the first entry of the first list in PK is used. The tests run left to right: View is
  // filled, then found walkable, and only then does EntryCount divide by its signature size.
  if (EFI_ERROR(FindVariableData(u"PK", &gEfiGlobalVariableGuid, nullptr, &Pk, &PkSize)) ||
      PkSize == 0 || !ReadList(Pk, PkSize, &View) || !ListIsWalkable(View) ||
      EntryCount(View) == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  const UINT8 *Key = EntryAt(Pk, View, 0) + kOwnerSize;
  UINTN KeySize = View.SignatureSize - kOwnerSize;
  const UINT8 *Out = nullptr;
  UINTN OutSize = 0;
  EFI_STATUS Status;
  // For a bare key there is no certificate to verify against, so the service is asked for the
  // signer's RSA key and the comparison below decides. For a certificate the service verifies
  // against it and returns the top certificate.
  if (GuidAt(Pk + kListTypeOffset, &gEfiCertRsa2048Guid)) {
    Status = Pkcs7(Request, nullptr, 0, CRYPTO_PKCS7_SIGNER_RSA_KEY, &Out, &OutSize);
  } else if (GuidAt(Pk + kListTypeOffset, &gEfiCertX509Guid)) {
    Status = Pkcs7(Request, Key, KeySize, CRYPTO_PKCS7_VERIFY_TOP_CERT, &Out, &OutSize);
  } else {
    return EFI_SECURITY_VIOLATION;
  }
  // The sizes are compared first, so MemCompare runs only over two buffers of equal length.
  if (EFI_ERROR(Status) || Out == nullptr || OutSize != KeySize ||
      MemCompare(Out, Key, KeySize) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

// The signature leads to one of the X.509 certificates of a key list.
EFI_STATUS VerifyWithKeyList(const CHAR16 *ListName, const EFI_GUID *ListGuid,
                             const SignedRequest &Request) {
  const UINT8 *Lists = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(FindVariableData(ListName, ListGuid, nullptr, &Lists, &Size)) || Size == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  ListView View;
  for (UINTN Offset = 0; ReadList(Lists + Offset, Size - Offset, &View); Offset += View.Size) {
    // Must come before the type test: it guarantees a size of at least 28, so the continue below
    // always moves Offset forward.
    if (!ListIsWalkable(View)) break;
    if (!GuidAt(Lists + Offset + kListTypeOffset, &gEfiCertX509Guid)) continue;
    for (UINTN i = 0; i < EntryCount(View); i++) {
      const UINT8 *Cert = EntryAt(Lists + Offset, View, i) + kOwnerSize;
      // A failed attempt is no error here; the next certificate, and then the next list, is tried
      // until one verifies.
      if (!EFI_ERROR(Pkcs7(Request, Cert, View.SignatureSize - kOwnerSize,
                           CRYPTO_PKCS7_VERIFY_DIGEST, nullptr, nullptr))) {
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_SECURITY_VIOLATION;
}

EFI_STATUS VerifySignature(AuthClass Class, const SignedRequest &Request, BOOLEAN Exists,
                           TrailerInfo *Info) {
  switch (Class) {
    case AuthClassPlatformKey:
    case AuthClassKeyExchangeKey:
      return VerifyWithPlatformKey(Request);
    case AuthClassSecurityDatabase:
      if (!EFI_ERROR(VerifyWithKeyList(u"KEK", &gEfiGlobalVariableGuid, Request)))
        return EFI_SUCCESS;
      return VerifyWithPlatformKey(Request);
    case AuthClassRecovery:
      if (!EFI_ERROR(VerifyWithKeyList(u"dbr", &gEfiImageSecurityDatabaseGuid, Request)) ||
          !EFI_ERROR(VerifyWithKeyList(u"KEK", &gEfiGlobalVariableGuid, Request))) {
        return EFI_SUCCESS;
      }
      return VerifyWithPlatformKey(Request);
    default: {
      const UINT8 *Identity = nullptr;
      UINTN IdentitySize = 0;
      if (EFI_ERROR(
              Pkcs7(Request, nullptr, 0, CRYPTO_PKCS7_SIGNER_IDENTITY, &Identity, &IdentitySize)) ||
          Identity == nullptr || IdentitySize < sizeof(Info->AuthDigest)) {
        return EFI_SECURITY_VIOLATION;
      }
      if (Exists && MemCompare(Identity, Info->AuthDigest, sizeof(Info->AuthDigest)) != 0) {
        return EFI_SECURITY_VIOLATION;
      }
      MemCopy(Info->AuthDigest, Identity, sizeof(Info->AuthDigest));
      return EFI_SUCCESS;
    }
  }
}

BOOLEAN IsKeyClass(AuthClass Class) { return Class != AuthClassPrivate; }

// --- The two procedures ----------------------------------------------------

EFI_STATUS VerifyTimeBased(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Effective,
                           const VOID **Data, UINTN *DataSize, const UINT8 *Existing,
                           UINTN ExistingSize, BOOLEAN Exists, TrailerInfo *Info, VOID **Copy,
                           WriteVerified *Verified) {
  if ((Effective & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Auth = (const UINT8 *)*Data;
  UINTN Size = *DataSize;
  if (Size < kTimeAuthMinimum) return EFI_SECURITY_VIOLATION;
  UINT32 Length = ReadLe32(Auth + kTimeAuthLengthOffset);
  if (Length > Size - 16 || Length < kWinCertGuidHeader ||
      ReadLe16(Auth + kTimeAuthCertTypeOffset) != kWinCertTypeEfiGuid ||
      !GuidAt(Auth + kTimeAuthGuidOffset, &gEfiCertPkcs7Guid)) {
    return EFI_SECURITY_VIOLATION;
  }
  const UINTN Descriptor = (UINTN)Length + 16;
  const UINT8 *Payload = Auth + Descriptor;
  UINTN PayloadSize = Size - Descriptor;
  const BOOLEAN Append = (Effective & EFI_VARIABLE_APPEND_WRITE) != 0;

  BOOLEAN Access = SetupUserKeyAccess();
  BOOLEAN OwnerDeletion = Access && Exists && PayloadSize == 0;

  const UINT64 StoredStamp = Info->AuthStamp;
  if (!OwnerDeletion) {
    EFI_TIME Time;
    MemCopy(&Time, Auth, sizeof(Time));
    UINT64 Seconds = 0;
    if (EFI_ERROR(EfiTimeToSeconds(&Time, &Seconds))) {
      for (UINTN i = 0; i < 7 && !Append; i++) {
        if (Auth[i] != 0) return EFI_SECURITY_VIOLATION;
      }
      Seconds = 0;
    }
    if (Append) {
      Info->AuthStamp = Exists && StoredStamp > Seconds ? StoredStamp : Seconds;
    } else {
      if (Time.Pad1 != 0 || Time.Nanosecond != 0 || Time.TimeZone != 0 || Time.Daylight != 0 ||
          Time.Pad2 != 0 || (Exists && Seconds <= StoredStamp)) {
        return EFI_SECURITY_VIOLATION;
      }
      Info->AuthStamp = Seconds;
    }
  }

  AuthClass Class = AuthVariableClass(Name, Guid);
  BOOLEAN Verify;
  if (IsKeyClass(Class)) {
    if ((Effective & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
    Verify = PlatformKeyEnrolled() && !Access;
  } else {
    Verify = !OwnerDeletion;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (Verify) {
    SignedRequest Request = {Auth + kTimeAuthCertDataOffset, Length - kWinCertGuidHeader, 0, {}};
    Status = ComputeSignedDigest(Name, Guid, Effective, Auth, Payload, PayloadSize, &Request);
    if (!EFI_ERROR(Status)) Status = VerifySignature(Class, Request, Exists, Info);
    if (EFI_ERROR(Status)) return EFI_SECURITY_VIOLATION;
  }

  *Data = Payload;
  *DataSize = PayloadSize;
  if (PayloadSize == 0 || Class == AuthClassRecovery || Class == AuthClassPrivate) return Status;

  UINTN Lists = 0;
  Status = ValidateSignatureLists(Payload, PayloadSize, &Lists);
  if (EFI_ERROR(Status)) return Status;
  if (Class == AuthClassPlatformKey && Lists > 1) return EFI_INVALID_PARAMETER;
  if (!Append) return EFI_SUCCESS;
  if (Class == AuthClassPlatformKey) return EFI_INVALID_PARAMETER;

  if (Existing == nullptr || ExistingSize == 0) return EFI_SUCCESS;
  // The merge shortens the payload: it works on a copy, never on the
  // caller's buffer.
  UINT8 *Merged = (UINT8 *)PoolAllocateCopy(PayloadSize, Payload);
  if (Merged == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN MergedSize = PayloadSize;
  MergeAppendedSignatures(Merged, &MergedSize, Existing, ExistingSize);
  if (MergedSize == 0) {
    PoolFree(Merged);
    if (Info->AuthStamp == StoredStamp) {
      *Verified = WRITE_VERIFIED_NOTHING;
      return EFI_SUCCESS;
    }
    *DataSize = 0;  // the write only refreshes the time stamp
    return EFI_SUCCESS;
  }
  *Copy = Merged;
  *Data = Merged;
  *DataSize = MergedSize;
  return EFI_SUCCESS;
}

EFI_STATUS VerifyCounterBased(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Effective,
                              const VOID **Data, UINTN *DataSize, BOOLEAN Exists,
                              TrailerInfo *Info) {
  if ((Effective & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  const UINT8 *Auth = (const UINT8 *)*Data;
  UINTN Size = *DataSize;
  if (Size < kTimeAuthMinimum || ReadLe16(Auth + kCountAuthCertTypeOffset) != kWinCertTypeEfiGuid ||
      !GuidAt(Auth + kCountAuthGuidOffset, &gEfiCertTypeRsa2048Sha256Guid) ||
      Size < kCountAuthSize) {
    return EFI_SECURITY_VIOLATION;
  }
  if (IsKeyClass(AuthVariableClass(Name, Guid))) return EFI_INVALID_PARAMETER;

  UINT64 Counter = ReadLe64(Auth);
  if ((Effective & EFI_VARIABLE_APPEND_WRITE) != 0) {
    if (!Exists || Counter > Info->AuthStamp) Info->AuthStamp = Counter;
  } else {
    if (Exists && Counter <= Info->AuthStamp) return EFI_SECURITY_VIOLATION;
    Info->AuthStamp = Counter;
  }

  const UINT8 *Payload = Auth + kCountAuthSize;
  UINTN PayloadSize = Size - kCountAuthSize;
  const UINT8 *PublicKey = Auth + kCountAuthKeyOffset;
  const VOID *Elements[2] = {Payload, Auth};
  UINT64 Sizes[2] = {PayloadSize, sizeof(UINT64)};
  UINT8 Signed[32];
  if (EFI_ERROR(gCryptoService->CryptoHash(gCryptoService, &gEfiHashAlgorithmSha256Guid, 2,
                                           Elements, Sizes, Signed))) {
    return EFI_SECURITY_VIOLATION;
  }
  CRYPTO_BLOB Key = {gEfiCertRsa2048Guid, (UINT32)kRsa2048Size, 0, (UINT64)(UINTN)PublicKey};
  CRYPTO_BLOB Digest = {gEfiHashAlgorithmSha256Guid, 32, 0, (UINT64)(UINTN)Signed};
  if (EFI_ERROR(gCryptoService->CryptoVerifyRsa(
          gCryptoService, &Key, &Digest, Auth + kCountAuthSignatureOffset, kRsa2048Size, 1))) {
    return EFI_SECURITY_VIOLATION;
  }
  const VOID *KeyElements[1] = {PublicKey};
  UINT64 KeySizes[1] = {kRsa2048Size};
  EFI_STATUS Status = gCryptoService->CryptoHash(gCryptoService, &gEfiHashAlgorithmSha256Guid, 1,
                                                 KeyElements, KeySizes, sKeyHash);
  if (EFI_ERROR(Status)) return EFI_SECURITY_VIOLATION;
  if (Exists && MemCompare(sKeyHash, Info->AuthDigest, sizeof(sKeyHash)) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  MemCopy(Info->AuthDigest, sKeyHash, sizeof(sKeyHash));
  *Data = Payload;
  *DataSize = PayloadSize;
  return Status;
}

}  // namespace

AuthClass AuthVariableClass(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (GuidEqual(Guid, &gEfiImageSecurityDatabaseGuid)) return AuthClassSecurityDatabase;
  BOOLEAN Global = GuidEqual(Guid, &gEfiGlobalVariableGuid);
  if (Global && WideStrEqual(Name, u"PK")) return AuthClassPlatformKey;
  if (Global && WideStrEqual(Name, u"KEK")) return AuthClassKeyExchangeKey;
  if (Global && WideStrEqual(Name, u"OsRecoveryOrder")) return AuthClassRecovery;
  static const CHAR16 kPrefix[] = u"OsRecovery";
  const UINTN PrefixLength = sizeof(kPrefix) / sizeof(CHAR16) - 1;
  if (WideStrNLength(Name, PrefixLength + 5) == PrefixLength + 4 &&
      WideStrNCompare(Name, kPrefix, PrefixLength) == 0) {
    BOOLEAN Hex = TRUE;
    for (UINTN i = 0; i < 4; i++) Hex = Hex && IsUpperHexDigit(Name[PrefixLength + i]);
    if (Hex) return AuthClassRecovery;
  }
  return AuthClassPrivate;
}

EFI_STATUS VerifyAuthenticatedWrite(const CHAR16 *Name, const EFI_GUID *Guid,
                                    const UINT32 *Attributes, const VOID **Data, UINTN *DataSize,
                                    const UINT8 *Existing, UINTN ExistingSize, TrailerInfo *Info,
                                    VOID **Copy, WriteVerified *Verified) {
  if (Copy != nullptr) *Copy = nullptr;
  WriteVerified Unused;
  if (Verified == nullptr) Verified = &Unused;
  *Verified = WRITE_VERIFIED_STORE;
  if ((*Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_UNSUPPORTED;
  UINT32 Requested = *Attributes & kAuthBits;
  UINT32 Stored = Info->InfoFlags & kAuthBits;
  // An authenticated variable whose kind cannot be read is held to the
  // time-based rules: no write, plain or signed, gets past it unverified.
  if ((Info->InfoFlags & TRAILER_INFO_AUTH_UNREADABLE) != 0) {
    Stored = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  }
  if (Requested == 0 && Stored == 0) return EFI_SUCCESS;
  if (Requested != 0 && Stored != 0 && (Requested & Stored) == 0) return EFI_SECURITY_VIOLATION;
  if (*DataSize == 0 || *Data == nullptr) return EFI_SECURITY_VIOLATION;
  if (gCryptoService == nullptr || Copy == nullptr) return EFI_UNSUPPORTED;

  const UINT32 Effective = *Attributes | Stored;
  const BOOLEAN Exists = Existing != nullptr || Stored != 0;
  if ((Effective & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    return VerifyTimeBased(Name, Guid, Effective, Data, DataSize, Existing, ExistingSize, Exists,
                           Info, Copy, Verified);
  }
  return VerifyCounterBased(Name, Guid, Effective, Data, DataSize, Exists, Info);
}

EFI_STATUS ValidateSignatureLists(const UINT8 *Payload, UINTN Size, UINTN *ListCount) {
  if (ListCount != nullptr) *ListCount = 0;
  if (Size > kMaxListsSize) return EFI_SECURITY_VIOLATION;
  UINTN Count = 0;
  UINTN Offset = 0;
  while (Offset < Size) {
    const UINT8 *List = Payload + Offset;
    UINTN Remaining = Size - Offset;
    // A remainder that cannot hold its SignatureListSize, or holds less
    // than the size it declares, is left in the payload after a first
    // complete list.
    if (Remaining < kListSizeOffset + 4 || ReadLe32(List + kListSizeOffset) > Remaining) {
      if (Count == 0) return EFI_SECURITY_VIOLATION;
      break;
    }
    UINT32 ListSize = ReadLe32(List + kListSizeOffset);
    // Judged by its size first: a list that declares 20 to 27 bytes lies
    // whole in the payload, the header fields after its size do not.
    if (ListSize <= kMinListSize || ListSize > kMaxListsSize) return EFI_INVALID_PARAMETER;
    UINT32 HeaderSize = ReadLe32(List + kListHeaderSizeOffset);
    UINT32 SignatureSize = ReadLe32(List + kListSignatureSizeOffset);
    BOOLEAN Known = FALSE;
    for (const EFI_GUID *Type : kAcceptedSignatureTypes) Known = Known || GuidAt(List, Type);
    // Every entry begins with its 16-byte owner.
    if (!Known || HeaderSize != 0 || SignatureSize < kOwnerSize ||
        (ListSize - kListHeader) % SignatureSize != 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (GuidAt(List, &gEfiCertX509Guid)) {
      HeapReset();
      BOOLEAN Parsed =
          ParseCertificate(List + kListHeader + kOwnerSize, SignatureSize - kOwnerSize) != nullptr;
      HeapReset();
      if (!Parsed) return EFI_INVALID_PARAMETER;
    }
    Count++;
    Offset += ListSize;
  }
  if (ListCount != nullptr) *ListCount = Count;
  return EFI_SUCCESS;
}

namespace {

// Whether the existing lists hold an entry of this type and size with the
// same signature data.
BOOLEAN AlreadyHeld(const UINT8 *Type, UINT32 SignatureSize, const UINT8 *SignatureData,
                    const UINT8 *Existing, UINTN ExistingSize) {
  ListView View;
  for (UINTN Offset = 0; ReadList(Existing + Offset, ExistingSize - Offset, &View);
       Offset += View.Size) {
    // Stored lists whose sizes do not add up end the comparison.
    if (!ListIsWalkable(View)) break;
    const UINT8 *List = Existing + Offset;
    // Entries are comparable only between lists of the same type and entry size; this also keeps
    // the comparison below within both entries.
    if (View.SignatureSize != SignatureSize || MemCompare(List, Type, sizeof(EFI_GUID)) != 0) {
      continue;
    }
    for (UINTN i = 0; i < EntryCount(View); i++) {
      if (MemCompare(EntryAt(List, View, i) + kOwnerSize, SignatureData,
                     SignatureSize - kOwnerSize) == 0) {
        return TRUE;
      }
    }
  }
  return FALSE;
}

}  // namespace

EFI_STATUS MergeAppendedSignatures(UINT8 *New, UINTN *NewSize, const UINT8 *Existing,
                                   UINTN ExistingSize) {
  if (Existing == nullptr || ExistingSize == 0 || New == Existing) return EFI_SUCCESS;
  UINTN Size = *NewSize;
  UINTN Offset = 0;
  ListView View;
  while (ReadList(New + Offset, Size - Offset, &View) && ListIsWalkable(View)) {
    UINT8 *List = New + Offset;
    const BOOLEAN Single = EntryCount(View) == 1;
    UINTN Index = 0;
    while (Index < EntryCount(View)) {
      UINT8 *Entry = (UINT8 *)EntryAt(List, View, Index);
      if (!AlreadyHeld(List, View.SignatureSize, Entry + kOwnerSize, Existing, ExistingSize)) {
        Index++;
        continue;
      }
      if (Single) {
        MemCopy(List, List + View.Size, Size - Offset - View.Size);
        Size -= View.Size;
        View.Size = 0;
        break;
      }
      UINT8 *After = Entry + View.SignatureSize;
      MemCopy(Entry, After, (UINTN)(New + Size - After));
      Size -= View.SignatureSize;
      View.Size -= View.SignatureSize;
      WriteLe32(List + kListSizeOffset, View.Size);
    }
    Offset += View.Size;
  }
  *NewSize = Size;
  return Size == 0 ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}
