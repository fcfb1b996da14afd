// The located cryptographic service. Absent until start-up finds it or its
// protocol is installed later; authenticated writes are refused while it
// is absent.
#pragma once

#include "auth/crypto_service.h"
#include "uefi/smm.h"

extern const CRYPTO_SERVICE_PROTOCOL *gCryptoService;

// Locates the service, or registers a notification that binds it when its
// protocol is installed.
EFI_STATUS LocateCryptoService(VOID);
EFI_STATUS EFIAPI CryptoServiceNotify(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
