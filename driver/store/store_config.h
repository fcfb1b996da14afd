// What the store engine takes from the service above it: a few choices
// that are policy rather than storage, given once by start-up
// (StoreEngineConfigure) and read for the rest of the run, as a file system
// takes its tunables when it is mounted. Until start-up gives one, and for
// every member left null, the engine behaves as each member's comment says.
#pragma once

#include "store/compaction.h"

struct StoreEngineConfig {
  // Whether a firmware write (StoreWriteRequest::Firmware) whose record
  // still does not fit after the first compaction (which keeps every live
  // variable) deserves a second one that keeps only the variables of
  // PressureFilter and KeptFilter; no other write ever gets one. Given the
  // request's name, GUID and data size and the size of the variable's
  // current value (0 when it has none). Null: no write gets a second
  // attempt.
  BOOLEAN (*DeservesSecondAttempt)
  (const CHAR16 *Name, const EFI_GUID *Guid, UINTN DataSize, UINTN ExistingSize);
  // The variables the second compaction attempt keeps: a CopyFilter over
  // the store's live variables, with its context. Null: there is no second
  // attempt.
  CopyFilter PressureFilter;
  const VOID *PressureContext;
  // Runs after the second attempt's copy, with the copy's source and
  // fresh image (CopyStore's extra step). Null: nothing runs.
  CopyExtraStep PressureStep;
  // Whether progress and error status codes about the store may still be
  // reported: asked before each report of a store erase and of a failed
  // flash enable or program. Null: they always may.
  BOOLEAN (*StatusReportsAllowed)(VOID);
  // The variables the second attempt keeps as well, whatever PressureFilter
  // says: those whose loss would hand their owner's protection to whoever
  // writes them next. The engine adds every variable whose head record is
  // authenticated: one left out could be created again with an older time
  // stamp or counter. Null: only those.
  CopyFilter KeptFilter;
  const VOID *KeptContext;
  // The board's essential variables (a null-terminated pattern list): those
  // a recovery after a media change keeps (PreservedListedFilter). Null:
  // none.
  const VariablePattern *EssentialVariables;
  // Room the callers that are not the firmware (StoreWriteRequest::Firmware)
  // cannot take in a non-volatile store (store/quota.h), in percent of the
  // store. Their own variables, those QuotaFilter counts, may fill at most
  // OutsideSharePercent; KeyReservePercent stays free for the variables
  // KeyReserveFilter names (the key databases), and BootReservePercent
  // more for those BootReserveFilter names as well (boot options, the
  // board's). Null filters and zero percentages: no such limit.
  CopyFilter QuotaFilter;
  const VOID *QuotaContext;
  CopyFilter KeyReserveFilter;
  const VOID *KeyReserveContext;
  CopyFilter BootReserveFilter;
  const VOID *BootReserveContext;
  UINT8 OutsideSharePercent;
  UINT8 KeyReservePercent;
  UINT8 BootReservePercent;
  // The variables the boot reserve is measured against (boot options):
  // BootReservePercent is room they may hold, and what they hold is no
  // longer kept free for them. Within that room one of theirs needs no
  // more free space than it takes, so that a key-database update that took
  // the key reserve does not shut them out; past it, it leaves
  // KeyReservePercent free like any other. Null: the boot reserve is a
  // fixed amount of free space, and BootReserveFilter's variables leave
  // the key reserve.
  CopyFilter BootRoomFilter;
  const VOID *BootRoomContext;
};

// Makes Config the engine's configuration (null: the defaults above). The
// engine keeps the pointer, so Config stays valid for the whole run.
VOID StoreEngineConfigure(const StoreEngineConfig *Config);
// The configuration in force: never null.
const StoreEngineConfig *StoreEngineSettings(VOID);
// StatusReportsAllowed of the configuration, TRUE without one.
BOOLEAN StoreReportsAllowed(VOID);
