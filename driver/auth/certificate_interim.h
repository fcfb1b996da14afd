// Stand-in for the certificate reader until it joins this branch: the same
// two entry points, with only the outermost DER check.
#pragma once

#include "uefi/base.h"

typedef struct {
  UINT8 Unused;
} ParsedCertificate;

ParsedCertificate *ParseCertificate(const UINT8 *Data, UINTN Length);
EFI_STATUS EfiTimeToSeconds(const EFI_TIME *Time, UINT64 *Seconds);
