// The whole-store update service: how firmware-update code running in SMM
// replaces the NVRAM area (with the area of a new firmware image, or with
// new areas it has already written) without losing the variables that must
// survive: the essential variables (Secure Boot keys among them),
// "BootOrder" and the boot options it lists, and the setup password state.
#pragma once

#include "uefi/base.h"

// F3224A5E-17A3-47C2-A38B-481456863C74
extern const EFI_GUID gWholeStoreUpdateProtocolGuid;

struct WHOLE_STORE_UPDATE_PROTOCOL;

// Copies the preserved variables of the main store into the NVRAM area
// image Image (Size bytes, a firmware volume with the NVRAM file); those
// the image already holds keep the image's value, except the Secure Boot
// mode that comes with the keys and the password state: the board's
// stored passwords replace the image's, and while the board's "Setup"
// switches password protection on, the image's "Setup" keeps it on. With
// WriteBack the main store then takes the image's records (Size must be
// the main store's); "SecureBoot" keeps the value this boot started with.
//   EFI_INVALID_PARAMETER  no image or a size of 0
//   EFI_BAD_BUFFER_SIZE    WriteBack with a size other than the store's
//   EFI_VOLUME_CORRUPTED   no valid firmware-volume header of that length
//   EFI_INCOMPATIBLE_VERSION the image's "Setup" ends before the protection
//                          switch the board has on (nothing written)
//   others                 of the copy or of the write-back
typedef EFI_STATUS(EFIAPI *WHOLE_STORE_MIGRATE_INTO_IMAGE)(WHOLE_STORE_UPDATE_PROTOCOL *This,
                                                           VOID *Image, UINTN Size,
                                                           BOOLEAN WriteBack);
// Switches the main store to new flash areas the caller has written: a main
// area holding the NVRAM file and an erased spare (0: none), both AreaSize
// bytes inside the flash region of the current areas and apart from the
// store's areas, except that the main area may be the one in use when an
// updater rewrote it in place with a complete store (the spare may then be
// the store's own). The preserved variables the new main area lacks, and
// the password state as MigrateIntoImage carries it, are programmed into
// it.
//   EFI_UNSUPPORTED        the store is not flash-backed, or no memory for a
//                          larger store
//   EFI_INVALID_PARAMETER  a size of 0
//   EFI_SECURITY_VIOLATION an area outside the region, a spare not erased,
//                          a main area without the NVRAM file, or the area
//                          in use without a complete store (nothing changed)
//   EFI_INCOMPATIBLE_VERSION the new area's "Setup" ends before the
//                          protection switch the board has on (nothing changed)
//   others                 of the reload or of the copy
typedef EFI_STATUS(EFIAPI *WHOLE_STORE_INSTALL_NEW_AREAS)(WHOLE_STORE_UPDATE_PROTOCOL *This,
                                                          EFI_PHYSICAL_ADDRESS MainArea,
                                                          EFI_PHYSICAL_ADDRESS SpareArea,
                                                          UINTN AreaSize);

struct WHOLE_STORE_UPDATE_PROTOCOL {
  WHOLE_STORE_MIGRATE_INTO_IMAGE MigrateIntoImage;
  WHOLE_STORE_INSTALL_NEW_AREAS InstallNewAreas;
};

extern WHOLE_STORE_UPDATE_PROTOCOL gWholeStoreUpdateProtocol;

EFI_STATUS EFIAPI MigrateIntoImage(WHOLE_STORE_UPDATE_PROTOCOL *This, VOID *Image, UINTN Size,
                                   BOOLEAN WriteBack);
EFI_STATUS EFIAPI InstallNewAreas(WHOLE_STORE_UPDATE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS MainArea,
                                  EFI_PHYSICAL_ADDRESS SpareArea, UINTN AreaSize);
