// The hand-off-block list of one boot: a fixed buffer outside SMRAM that
// always holds a complete list (optionally a PHIT HOB first, the HOBs added
// so far, an end-of-list HOB), so its address stays valid while HOBs are
// added.
#pragma once

#include <cstddef>
#include <memory>

#include "uefi/hob.h"

namespace platform {

struct HobListOptions {
  size_t capacity = 128 * 1024;  // bytes for the whole list
  bool phit = true;              // begin the list with a PHIT HOB, as a real one does
};

class HobList {
 public:
  explicit HobList(const HobListOptions &options = {});
  HobList(const HobList &) = delete;
  HobList &operator=(const HobList &) = delete;

  VOID *Start() { return buffer_.get(); }
  size_t Size() const { return used_; }  // bytes, the end HOB included

  // Appends a HOB of `type` whose body (the bytes after the 8-byte generic
  // header) is `size` bytes of `body`; its length is rounded up to 8 with
  // zero padding. Throws std::length_error when the HOB would exceed the
  // 16-bit length or the list's capacity. Returns the new HOB.
  EFI_HOB_GENERIC_HEADER *Add(UINT16 type, const void *body, size_t size);
  // A GUID HOB named `name` with `size` bytes of data.
  EFI_HOB_GUID_TYPE *AddGuidHob(const EFI_GUID &name, const void *data, size_t size);

 private:
  EFI_HOB_GENERIC_HEADER *End();

  std::unique_ptr<UINT64[]> buffer_;  // 8-byte aligned
  size_t capacity_;
  size_t used_ = 0;
  EFI_HOB_HANDOFF_INFO_TABLE *phit_ = nullptr;
};

}  // namespace platform
