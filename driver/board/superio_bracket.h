// The board's Super I/O register sequence that runs around every
// ProcessSetVariable call, whatever its outcome.
#pragma once

#include "uefi/base.h"

#define SUPERIO_INDEX_PORT 0x2E
#define SUPERIO_DATA_PORT 0x2F
#define SUPERIO_POST_PORT 0xED

VOID SuperIoBracketEntry(VOID);
VOID SuperIoBracketExit(VOID);
