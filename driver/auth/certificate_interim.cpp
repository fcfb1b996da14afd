/*
 * Checks the outer framing of a DER certificate and turns a firmware time into seconds since the
 * start of 1970. The two functions are independent of each other and share no state.
 */
#include "auth/certificate_interim.h"

#include "support/state.h"

namespace {
DRIVER_STATE ParsedCertificate sParsed = {};

BOOLEAN IsLeap(UINT64 Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }
}  // namespace

ParsedCertificate *ParseCertificate(const UINT8 *Data, UINTN Length) {
  if (Data == nullptr || Length < 2 || Data[0] != 0x30) return nullptr;
  UINTN Content = Data[1];
  UINTN Header = 2;
  // Long form: the low seven bits count the length octets. 30 82 01 00 gives Content 256 and
  // Header 4, so Length must be at least 260.
  if (Content >= 0x80) {
    UINTN Octets = Content & 0x7F;
    if (Octets == 0 || Octets > 4 || Length < 2 + Octets) return nullptr;
    Content = 0;
    for (UINTN i = 0; i < Octets; i++) Content = (Content << 8) | Data[2 + i];
    Header += Octets;
  }
  return Header + Content <= Length ? &sParsed : nullptr;
}

EFI_STATUS EfiTimeToSeconds(const EFI_TIME *Time, UINT64 *Seconds) {
  static const UINT16 kDaysBefore[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  if (Time == nullptr || Seconds == nullptr) return EFI_INVALID_PARAMETER;
  *Seconds = 0;
  if (Time->Year < 1970 || Time->Month < 1 || Time->Month > 12 || Time->Day < 1 ||
      Time->Day > 31 || Time->Hour > 23 || Time->Minute > 59 || Time->Second > 60) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Days = 0;
  for (UINT64 Year = 1970; Year < Time->Year; Year++) Days += IsLeap(Year) ? 366 : 365;
  // Month indexes the table directly, so entry 0 is filler. 1 March 1972 gives 730 + 59 + 1 leap
  // day, 790 days.
  Days += kDaysBefore[Time->Month] + (Time->Month > 2 && IsLeap(Time->Year) ? 1 : 0);
  Days += Time->Day - 1;
  *Seconds = ((Days * 24 + Time->Hour) * 60 + Time->Minute) * 60 + Time->Second;
  return EFI_SUCCESS;
}
