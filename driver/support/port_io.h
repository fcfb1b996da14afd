// Port I/O. The driver reaches board hardware (Super I/O, port 0xED, CMOS)
// only through these two calls; the platform the driver is linked into
// provides them.
#pragma once

#include "uefi/base.h"

extern "C" UINT8 IoRead8(UINT16 Port);
extern "C" VOID IoWrite8(UINT16 Port, UINT8 Value);
