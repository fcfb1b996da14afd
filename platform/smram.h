// SMRAM: one mapped region that the SMM core's pool and page services carve
// up, the EFI_SMM_ACCESS2_PROTOCOL that reports its range, and the
// BufferValidationService that tells whether a buffer lies outside it.
//
// The allocator keeps its bookkeeping on the host side, so that a driver
// that writes out of bounds cannot corrupt it and a bad free is always
// recognised. Each pool block still occupies a header and a guard in the
// arena; under AddressSanitizer those, and all free SMRAM, are poisoned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "uefi/smm.h"

namespace platform {

// Makes one chosen allocation of a pool fail.
class AllocationFaults {
 public:
  // The next `n` allocations succeed and the one after fails; later ones
  // succeed again.
  void FailAllocationAfter(uint64_t n) { countdown_ = n; }
  void Clear() { countdown_.reset(); }
  // Counts one allocation; true when it is the one to fail.
  bool Take();

 private:
  std::optional<uint64_t> countdown_;
};

class SmramArena {
 public:
  static constexpr size_t kPoolHeader = 16;  // arena bytes before each pool block
  static constexpr size_t kPoolGuard = 8;    // arena bytes after each pool block
  static constexpr size_t kPoolAlignment = 8;

  // Maps `size` bytes (rounded up to whole pages).
  explicit SmramArena(size_t size);
  ~SmramArena();
  SmramArena(const SmramArena &) = delete;
  SmramArena &operator=(const SmramArena &) = delete;

  EFI_PHYSICAL_ADDRESS Base() const { return base_; }
  UINT64 Size() const { return size_; }
  // True when any byte of [address, address + length) lies in SMRAM; a
  // length of 0 asks about the address alone.
  bool Overlaps(uintptr_t address, size_t length) const;

  // The SMST pool and page services. Pool and page memory of type
  // EfiRuntimeServicesCode or EfiRuntimeServicesData; contents undefined
  // (filled with a pattern). A free of anything not handed out, or of pages
  // with another count than they were allocated with, answers
  // EFI_INVALID_PARAMETER and is counted in BadFrees().
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  EFI_STATUS FreePool(VOID *buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                           EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);

  // Accounting.
  size_t LivePoolBlocks() const { return live_pool_blocks_; }
  size_t LivePoolBytes() const { return live_pool_bytes_; }  // as requested
  size_t LivePages() const { return live_pages_; }
  size_t LiveBlocks() const { return used_.size(); }  // pool blocks and page runs
  size_t LiveBytes() const { return live_pool_bytes_ + live_pages_ * EFI_PAGE_SIZE; }
  size_t BadFrees() const { return bad_frees_; }
  size_t FailedAllocations() const { return failed_allocations_; }
  size_t FreeBytes() const { return size_ - used_bytes_; }  // arena bytes not in use
  // The most LiveBytes() has been since the arena was mapped or the mark was
  // last reset (to the live bytes of that moment).
  size_t PeakLiveBytes() const { return peak_live_bytes_; }
  void ResetPeak() { peak_live_bytes_ = LiveBytes(); }

  // Fault injection; pool and page allocations count alike.
  void FailAllocationAfter(uint64_t n) { faults_.FailAllocationAfter(n); }
  // From now on, only `bytes` more arena bytes can be handed out.
  void LimitFreeBytes(size_t bytes) { byte_limit_ = used_bytes_ + bytes; }
  void ClearFaults();
  // Runs at the start of every pool and page allocation, before it is served
  // (lets a test act at the moment the driver allocates).
  void SetAllocationHook(std::function<void()> hook) { hook_ = std::move(hook); }

  EFI_SMM_ACCESS2_PROTOCOL *Access2() { return &access2_.protocol; }
  BUFFER_VALIDATION_PROTOCOL *BufferValidation() { return &buffer_validation_; }
  // Calls the BufferValidationService has answered.
  size_t BufferValidations() const { return buffer_validations_; }

 private:
  enum class Kind { kPool, kPages };
  struct Allocation {
    uintptr_t start;  // extent in the arena
    size_t length;
    Kind kind;
    size_t size;  // pool: bytes requested; pages: page count
  };
  struct Access2Instance {
    EFI_SMM_ACCESS2_PROTOCOL protocol;  // first: the protocol pointer is the instance
    SmramArena *arena;
  };

  bool Admit(size_t length);
  void NotePeak();
  std::optional<uintptr_t> TakePoolExtent(size_t length);
  std::optional<uintptr_t> TakePageExtent(EFI_ALLOCATE_TYPE type, size_t length,
                                          EFI_PHYSICAL_ADDRESS address);
  void Carve(std::map<uintptr_t, size_t>::iterator free_extent, uintptr_t start, size_t length);
  void Release(uintptr_t start, size_t length);
  EFI_STATUS BadFree();

  static EFI_STATUS EFIAPI GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *This,
                                           UINTN *SmramMapSize, EFI_SMRAM_DESCRIPTOR *SmramMap);
  static EFI_STATUS EFIAPI IsBufferOutsideSmram(const VOID *Buffer, UINTN Size);

  uintptr_t base_ = 0;
  size_t size_ = 0;
  std::map<uintptr_t, size_t> free_;      // start -> length, coalesced
  std::map<uintptr_t, Allocation> used_;  // address handed out -> extent
  size_t used_bytes_ = 0;
  size_t live_pool_blocks_ = 0;
  size_t live_pool_bytes_ = 0;
  size_t live_pages_ = 0;
  size_t peak_live_bytes_ = 0;
  size_t bad_frees_ = 0;
  size_t failed_allocations_ = 0;
  size_t buffer_validations_ = 0;
  AllocationFaults faults_;
  std::optional<size_t> byte_limit_;
  std::function<void()> hook_;
  Access2Instance access2_{};
  BUFFER_VALIDATION_PROTOCOL buffer_validation_{};
};

}  // namespace platform
