/*
 * Turns a raw buffer into an aligned base and length, then bounds every later access by that pair.
 * CommViewOpen publishes the pair only after its last test, and the accessors all go through
 * CommViewFits before they form an address.
 */
#include "support/comm_view.h"

#include "support/buffer_validation.h"
#include "support/memory.h"
#include "support/pool.h"

BOOLEAN CommViewOpen(VOID *Buffer, const UINTN *BufferSize, const CommBufferRules *Rules,
                     CommView *View) {
  // A failed open leaves a view of length 0, which refuses every range but the empty one at offset
  // 0.
  View->Base = nullptr;
  View->Length = 0;
  if (Buffer == nullptr || BufferSize == nullptr) return FALSE;
  const UINTN Size = *BufferSize;  // read once: the caller may change it
  const UINTN Address = (UINTN)Buffer;
  const UINTN Mask = Rules->Alignment - 1;
  if (Size > Rules->MaxSize || Address + Size < Address || Address + Mask < Address) return FALSE;
  if (!BufferIsOutsideSmram(Buffer, Size)) return FALSE;
  if (Size < Rules->MinLength) return FALSE;
  // With alignment 8, an address ending in 0x1003 rounds up to 0x1008, so Skip is 5.
  const UINTN Skip = ((Address + Mask) & ~Mask) - Address;
  if (Skip > Size || Size - Skip < Rules->MinLength) return FALSE;
  View->Base = (UINT8 *)Buffer + Skip;
  View->Length = Size - Skip;
  return TRUE;
}

BOOLEAN CommViewFits(const CommView *View, UINTN Offset, UINTN Size) {
  // Testing Offset first keeps the subtraction from wrapping, and no sum of Offset and Size is
  // formed that could overflow.
  return Offset <= View->Length && Size <= View->Length - Offset;
}

VOID *CommViewAt(const CommView *View, UINTN Offset, UINTN Size) {
  return CommViewFits(View, Offset, Size) ? View->Base + Offset : nullptr;
}

EFI_STATUS CommViewRead(const CommView *View, UINTN Offset, VOID *Out, UINTN Size) {
  if (!CommViewFits(View, Offset, Size)) return EFI_INVALID_PARAMETER;
  MemCopy(Out, View->Base + Offset, Size);
  return EFI_SUCCESS;
}

EFI_STATUS CommViewWrite(const CommView *View, UINTN Offset, const VOID *In, UINTN Size) {
  if (!CommViewFits(View, Offset, Size)) return EFI_INVALID_PARAMETER;
  MemCopy(View->Base + Offset, In, Size);
  return EFI_SUCCESS;
}

EFI_STATUS CommViewCopyToPool(const CommView *View, UINTN Offset, UINTN Size, VOID **Copy) {
  *Copy = nullptr;
  if (!CommViewFits(View, Offset, Size)) return EFI_INVALID_PARAMETER;
  *Copy = PoolAllocateCopy(Size, View->Base + Offset);
  return *Copy == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}
