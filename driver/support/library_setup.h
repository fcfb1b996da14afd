// Start-up binding of the support library's own state. Only
// SupportLibraryInitialize calls these; everything else uses the services of
// pool.h, heap.h and report.h.
#pragma once

#include "uefi/smm.h"

// The SMRAM ranges, in SMRAM pool memory, that IsInSmram tests against.
VOID PoolBindSmramRanges(const EFI_SMRAM_DESCRIPTOR *Ranges, UINTN Count);
// The small-block heap region of HEAP_REGION_SIZE bytes, or null when it
// could not be allocated (the heap is then absent). Fills the header; the
// first heap call resets the heap.
VOID HeapBindRegion(VOID *Region);
// The status-code protocol, or null when the platform has none.
VOID ReportBindProtocol(EFI_SMM_STATUS_CODE_PROTOCOL *Protocol);
