#include "auth/crypto_binding.h"

#include "support/services.h"
#include "support/state.h"
#include "uefi/guids.h"

const EFI_GUID gCryptoServiceProtocolGuid =
    EFI_GUID_INIT(0x91ABC830, 0x16FC, 0x4D9E, 0xA1, 0x89, 0x5F, 0xC8, 0xBB, 0x41, 0x14, 0x02);

DRIVER_STATE const CRYPTO_SERVICE_PROTOCOL *gCryptoService = nullptr;

namespace {
DRIVER_STATE VOID *sCryptoRegistration = nullptr;
}  // namespace

EFI_STATUS LocateCryptoService(VOID) {
  VOID *Interface = nullptr;
  if (!EFI_ERROR(gSmst->SmmLocateProtocol(&gCryptoServiceProtocolGuid, nullptr, &Interface)) &&
      Interface != nullptr) {
    gCryptoService = (const CRYPTO_SERVICE_PROTOCOL *)Interface;
    return EFI_SUCCESS;
  }
  // Success here means that the notification is registered, not that the service is bound, so
  // callers must still test gCryptoService for null.
  return gSmst->SmmRegisterProtocolNotify(&gCryptoServiceProtocolGuid, CryptoServiceNotify,
                                          &sCryptoRegistration);
}

EFI_STATUS EFIAPI CryptoServiceNotify(const EFI_GUID *Protocol, VOID *Interface,
                                      EFI_HANDLE Handle) {
  if (gCryptoService != nullptr) return EFI_SUCCESS;
  VOID *Located = Interface;
  if (Located == nullptr &&
      EFI_ERROR(gSmst->SmmLocateProtocol(&gCryptoServiceProtocolGuid, nullptr, &Located))) {
    return EFI_SUCCESS;
  }
  gCryptoService = (const CRYPTO_SERVICE_PROTOCOL *)Located;
  return EFI_SUCCESS;
}
