// A bounded view of an SMI communication buffer. The SMI handlers reach the
// buffer they were given only through a view: every read, write, in-place
// pointer and SMRAM copy names an offset and a width, and is checked there
// against the request's length (wrap-around included). One that does not
// fit fails and touches nothing.
//
// Fields are named by the wire structs of each buffer:
//
//   CommView Req;
//   if (!CommViewOpen(Buffer, BufferSize, &kRules, &Req)) return ...;
//   UINT64 Size;
//   COMM_VIEW_READ(&Req, SMM_VARIABLE_ACCESS_HEADER, DataSize, &Size);
//   COMM_VIEW_WRITE(&Req, SMM_VARIABLE_ACCESS_HEADER, DataSize, Reported);
#pragma once

#include "uefi/base.h"

// A request: its start (after alignment) and its length in bytes.
struct CommView {
  UINT8 *Base;
  UINTN Length;
};

// What a handler accepts before it looks at a request.
struct CommBufferRules {
  UINTN Alignment;  // the request starts at the buffer rounded up to this
                    // power of two (1: where the buffer starts)
  UINTN MinLength;  // the shortest request, after alignment
  UINTN MaxSize;    // the largest buffer size accepted (before alignment)
};

// The preamble every SMI handler shares: both pointers given, the buffer
// size read once, no larger than MaxSize, a range that does not wrap and
// that the buffer validation service places wholly outside SMRAM, and at
// least MinLength bytes from the aligned start on. FALSE when any test
// fails; the buffer has not been touched then.
BOOLEAN CommViewOpen(VOID *Buffer, const UINTN *BufferSize, const CommBufferRules *Rules,
                     CommView *View);

// TRUE when [Offset, Offset + Size) lies inside the request.
BOOLEAN CommViewFits(const CommView *View, UINTN Offset, UINTN Size);
// The address of [Offset, Offset + Size), for a service that reads or
// writes the request in place; null when the range does not fit.
VOID *CommViewAt(const CommView *View, UINTN Offset, UINTN Size);
// Copies between the request and SMRAM. EFI_INVALID_PARAMETER, with
// nothing copied, when the range does not fit.
EFI_STATUS CommViewRead(const CommView *View, UINTN Offset, VOID *Out, UINTN Size);
EFI_STATUS CommViewWrite(const CommView *View, UINTN Offset, const VOID *In, UINTN Size);
// An SMRAM pool copy of [Offset, Offset + Size), for the caller to
// PoolFree. EFI_INVALID_PARAMETER when the range does not fit,
// EFI_OUT_OF_RESOURCES when the pool has no room; *Copy is null on failure.
EFI_STATUS CommViewCopyToPool(const CommView *View, UINTN Offset, UINTN Size, VOID **Copy);

// Field access by wire struct and member: the member's offset and exactly
// its width, with the value converted to the member's type.
#define COMM_VIEW_READ(View, Type, Member, Out) \
  CommViewReadField<decltype(Type::Member)>((View), offsetof(Type, Member), (Out))
#define COMM_VIEW_WRITE(View, Type, Member, Value) \
  CommViewWriteField<decltype(Type::Member)>((View), offsetof(Type, Member), (Value))
// A typed pointer to the member in the request, or null when it does not fit.
#define COMM_VIEW_FIELD(View, Type, Member)                             \
  ((decltype(Type::Member) *)CommViewAt((View), offsetof(Type, Member), \
                                        sizeof(decltype(Type::Member))))

template <typename T>
inline EFI_STATUS CommViewReadField(const CommView *View, UINTN Offset, T *Out) {
  return CommViewRead(View, Offset, Out, sizeof(T));
}
template <typename T>
inline EFI_STATUS CommViewWriteField(const CommView *View, UINTN Offset, T Value) {
  return CommViewWrite(View, Offset, &Value, sizeof(T));
}
