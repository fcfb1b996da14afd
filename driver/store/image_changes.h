// Which bytes of a store image changed since they were last taken.
//
// The boot-time half keeps copies of the main and the volatile image; after
// a write they need only the bytes the write changed. Every change of an
// image goes through its store's access operations, which report it here
// (NoteImageChange), and the operations that rewrite a whole image report
// that (NoteImageRewritten). A tracked image keeps a few disjoint changed
// ranges; reports about images that are not tracked are ignored.
#pragma once

#include "uefi/base.h"

#define IMAGE_CHANGE_RANGES 8u  // ranges kept per image; more are merged

struct ImageChangeRange {
  UINTN Offset;
  UINTN Length;
};

// The changes of one image since they were last taken.
struct ImageChanges {
  const UINT8 *Base;  // null while nothing is tracked
  UINTN Size;
  BOOLEAN Whole;  // every byte counts as changed
  UINT32 Count;
  ImageChangeRange Ranges[IMAGE_CHANGE_RANGES];
};

// Starts tracking the image [Base, Base + Size) in Changes, with nothing
// changed yet.
VOID TrackImageChanges(ImageChanges *Changes, const VOID *Base, UINTN Size);
// Stops tracking it.
VOID ForgetImageChanges(ImageChanges *Changes);
// Whether Changes tracks exactly the image [Base, Base + Size).
BOOLEAN TracksImage(const ImageChanges *Changes, const VOID *Base, UINTN Size);

// [Address, Address + Length) of some image changed (or may have).
VOID NoteImageChange(const VOID *Address, UINTN Length);
// The whole image that contains Address was (or may have been) rewritten.
VOID NoteImageRewritten(const VOID *Address);

// Clears what Changes holds after the caller copied it.
VOID ClearImageChanges(ImageChanges *Changes);

// Makes the Size bytes at Copy equal to those at Image, writing only where
// they differ: a copy held outside SMRAM may have been changed by others in
// any byte, and reading it is cheaper than writing it. Returns the number
// of bytes written.
UINTN MendCopy(UINT8 *Copy, const UINT8 *Image, UINTN Size);
