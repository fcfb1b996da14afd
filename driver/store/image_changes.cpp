#include "store/image_changes.h"

#include "support/memory.h"
#include "support/state.h"

namespace {

// The images tracked now: the boot-time half's two copies at most.
#define TRACKED_IMAGES 2u
// A null slot is free. The table only points to the caller's trackers, so one must be forgotten
// before its memory goes away.
DRIVER_STATE ImageChanges *sTracked[TRACKED_IMAGES] = {nullptr, nullptr};

BOOLEAN Contains(const ImageChanges *Changes, UINTN Address) {
  UINTN Base = (UINTN)Changes->Base;
  // Comparing the offset with Size avoids computing Base + Size, which could wrap.
  return Changes->Base != nullptr && Address >= Base && Address - Base < Changes->Size;
}

// Adds [Offset, End) and merges every range it touches; when all slots are
// taken, the two ranges closest to each other become one.
VOID AddRange(ImageChanges *Changes, UINTN Offset, UINTN End) {
  if (Changes->Whole) {
    return;
  }
  UINT32 Kept = 0;
  for (UINT32 Index = 0; Index < Changes->Count; Index++) {
    ImageChangeRange Range = Changes->Ranges[Index];
    UINTN RangeEnd = Range.Offset + Range.Length;
    if (Range.Offset <= End && Offset <= RangeEnd) {
      Offset = Range.Offset < Offset ? Range.Offset : Offset;
      End = RangeEnd > End ? RangeEnd : End;
      continue;
    }
    Changes->Ranges[Kept++] = Range;
  }
  Changes->Count = Kept;
  if (Changes->Count == IMAGE_CHANGE_RANGES) {
    // Ranges are disjoint but not sorted: merge the closest pair, or fold
    // the new range into its nearest one.
    UINT32 Nearest = 0;
    UINTN Gap = ~(UINTN)0;
    for (UINT32 Index = 0; Index < Changes->Count; Index++) {
      ImageChangeRange Range = Changes->Ranges[Index];
      UINTN RangeEnd = Range.Offset + Range.Length;
      UINTN Distance = RangeEnd < Offset ? Offset - RangeEnd : Range.Offset - End;
      if (Distance < Gap) {
        Gap = Distance;
        Nearest = Index;
      }
    }
    ImageChangeRange Range = Changes->Ranges[Nearest];
    Changes->Ranges[Nearest] = Changes->Ranges[--Changes->Count];
    UINTN RangeEnd = Range.Offset + Range.Length;
    AddRange(Changes, Range.Offset < Offset ? Range.Offset : Offset,
             RangeEnd > End ? RangeEnd : End);
    return;
  }
  Changes->Ranges[Changes->Count].Offset = Offset;
  Changes->Ranges[Changes->Count].Length = End - Offset;
  Changes->Count++;
}

}  // namespace

VOID TrackImageChanges(ImageChanges *Changes, const VOID *Base, UINTN Size) {
  // Frees the slot of a tracker that is already registered, so that it never occupies both.
  ForgetImageChanges(Changes);
  Changes->Base = (const UINT8 *)Base;
  Changes->Size = Size;
  ClearImageChanges(Changes);
  for (UINT32 Index = 0; Index < TRACKED_IMAGES; Index++) {
    if (sTracked[Index] == nullptr) {
      sTracked[Index] = Changes;
      return;
    }
  }
  // No room to hear of its changes: every byte counts as changed, always.
  Changes->Whole = TRUE;
  Changes->Base = nullptr;
}

VOID ForgetImageChanges(ImageChanges *Changes) {
  for (UINT32 Index = 0; Index < TRACKED_IMAGES; Index++) {
    if (sTracked[Index] == Changes) {
      sTracked[Index] = nullptr;
    }
  }
  Changes->Base = nullptr;
  Changes->Size = 0;
}

BOOLEAN TracksImage(const ImageChanges *Changes, const VOID *Base, UINTN Size) {
  return Changes->Base != nullptr && Changes->Base == (const UINT8 *)Base && Changes->Size == Size;
}

VOID NoteImageChange(const VOID *Address, UINTN Length) {
  if (Length == 0) {
    return;
  }
  for (UINT32 Index = 0; Index < TRACKED_IMAGES; Index++) {
    ImageChanges *Changes = sTracked[Index];
    if (Changes == nullptr || !Contains(Changes, (UINTN)Address)) {
      continue;
    }
    UINTN Offset = (UINTN)Address - (UINTN)Changes->Base;
    UINTN Room = Changes->Size - Offset;
    // Clips the change to the image: with a Size of 100, 20 bytes at offset 90 are recorded as
    // [90, 100).
    AddRange(Changes, Offset, Offset + (Length < Room ? Length : Room));
  }
}

VOID NoteImageRewritten(const VOID *Address) {
  for (UINT32 Index = 0; Index < TRACKED_IMAGES; Index++) {
    ImageChanges *Changes = sTracked[Index];
    if (Changes != nullptr && Contains(Changes, (UINTN)Address)) {
      Changes->Whole = TRUE;
      Changes->Count = 0;
    }
  }
}

VOID ClearImageChanges(ImageChanges *Changes) {
  // Base, Size and the table slot stay, so tracking goes on.
  Changes->Whole = FALSE;
  Changes->Count = 0;
}

UINTN MendCopy(UINT8 *Copy, const UINT8 *Image, UINTN Size) {
  UINTN Written = 0;
  UINTN Index = 0;
  // Whole words while both sides are aligned alike; a differing word is
  // mended byte by byte, so that only the bytes that differ are written.
  if ((((UINTN)Copy ^ (UINTN)Image) & 7) == 0) {
    for (; Index < Size && (((UINTN)Copy + Index) & 7) != 0; Index++) {
      if (Copy[Index] != Image[Index]) {
        Copy[Index] = Image[Index];
        Written++;
      }
    }
    typedef UINT64 __attribute__((may_alias)) Word64;
    const Word64 *Want = (const Word64 *)(Image + Index);
    const Word64 *Have = (const Word64 *)(Copy + Index);
    UINTN Words = (Size - Index) / 8;
    // Eight words are told equal with one test: the common case costs a
    // read of both sides and little else.
    const UINTN kBlockWords = 8;
    for (UINTN Word = 0; Word < Words; Word += kBlockWords) {
      UINTN Count = Words - Word < kBlockWords ? Words - Word : kBlockWords;
      UINT64 Difference = 0;
      if (Count == kBlockWords) {
        const Word64 *H = Have + Word;
        const Word64 *W = Want + Word;
        Difference = ((H[0] ^ W[0]) | (H[1] ^ W[1])) | ((H[2] ^ W[2]) | (H[3] ^ W[3])) |
                     ((H[4] ^ W[4]) | (H[5] ^ W[5])) | ((H[6] ^ W[6]) | (H[7] ^ W[7]));
      } else {
        for (UINTN Inner = 0; Inner < Count; Inner++)
          Difference |= Have[Word + Inner] ^ Want[Word + Inner];
      }
      if (Difference == 0) continue;
      for (UINTN Byte = Index + Word * 8; Byte < Index + (Word + Count) * 8; Byte++) {
        if (Copy[Byte] != Image[Byte]) {
          Copy[Byte] = Image[Byte];
          Written++;
        }
      }
    }
    Index += Words * 8;
  }
  for (; Index < Size; Index++) {
    if (Copy[Index] != Image[Index]) {
      Copy[Index] = Image[Index];
      Written++;
    }
  }
  return Written;
}
