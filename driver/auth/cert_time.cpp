// Calendar conversions: certificate times to 32-bit seconds, EFI_TIME to
// 64-bit seconds, both counted from 1970-01-01 00:00:00 in the Gregorian
// calendar without leap seconds.
#include "auth/certificate.h"

const INT32 DaysBeforeMonth[28] = {
    0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0,  // common year
    0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 0,  // leap year
};

namespace {

BOOLEAN IsLeapYear(UINT64 Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

// Leap years in [1, Year).
UINT64 LeapYearsBefore(UINT64 Year) {
  UINT64 Last = Year - 1;
  return Last / 4 - Last / 100 + Last / 400;
}

BOOLEAN FieldsValid(UINT64 Year, UINT64 Month, UINT64 Day, UINT64 Hour, UINT64 Minute,
                    UINT64 Second) {
  return Year >= 1970 && Month >= 1 && Month <= 12 && Day >= 1 && Day <= 31 && Hour <= 23 &&
         Minute <= 59 && Second <= 60;
}

// Days from 1970-01-01 to the first of the fields' year, then seconds. The
// day is not compared with the month's length.
UINT64 DaysSinceEpoch(UINT64 Year, UINT64 Month, UINT64 Day) {
  UINT64 Days = 365 * (Year - 1970) + (LeapYearsBefore(Year) - LeapYearsBefore(1970));
  UINT64 Row = IsLeapYear(Year) ? 14 : 0;
  return Days + (UINT64)DaysBeforeMonth[Row + Month] + Day - 1;
}

}  // namespace

INTN CertTimeToSeconds(UINT32 Year, UINT32 Month, UINT32 Day, UINT32 Hour, UINT32 Minute,
                       UINT32 Second, INT32 *Seconds) {
  *Seconds = 0;
  if (!FieldsValid(Year, Month, Day, Hour, Minute, Second)) {
    return -1;
  }
  // Every term is taken modulo 2^32, as a 32-bit running sum would.
  UINT32 Days = (UINT32)DaysSinceEpoch(Year, Month, Day);
  UINT32 Sum = ((Days * 24u + Hour) * 60u + Minute) * 60u + Second;
  *Seconds = (INT32)Sum;
  return 0;
}

EFI_STATUS EfiTimeToSeconds(const EFI_TIME *Time, UINT64 *Seconds) {
  if (Time == nullptr || Seconds == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Seconds = 0;
  if (!FieldsValid(Time->Year, Time->Month, Time->Day, Time->Hour, Time->Minute, Time->Second)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Days = DaysSinceEpoch(Time->Year, Time->Month, Time->Day);
  *Seconds = ((Days * 24 + Time->Hour) * 60 + Time->Minute) * 60 + Time->Second;
  return EFI_SUCCESS;
}
