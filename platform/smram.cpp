/*
 * Hands out pool blocks and page runs from one anonymous mapping and answers protocol calls about
 * where that mapping lies. An allocation passes Admit, takes an extent from the free map through
 * Carve, is entered in the used map under the address given out, and is then unpoisoned and
 * filled. A free looks the address up there and returns the extent through Release, which joins it
 * with free neighbours. The two maps and used_bytes_ have to change together, or later extents
 * would overlap or be lost.
 */
#include "platform/smram.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

namespace platform {
namespace {

constexpr uint8_t kFreshFill = 0xAF;  // new blocks: contents are undefined
constexpr uint8_t kFreedFill = 0xDF;  // freed blocks: a use after free reads junk

// Works for any nonzero alignment, not just powers of two: 13 with alignment 8 gives 20 / 8 * 8 =
// 16, while 16 stays 16 and 0 stays 0.
size_t RoundUp(size_t value, size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

bool IsRuntimeType(EFI_MEMORY_TYPE type) {
  return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData;
}

// The arena the BufferValidationService answers for (it gets no instance).
SmramArena *g_current = nullptr;

}  // namespace

// With a countdown of 2, the first two calls count 2 to 1 to 0 and answer false; the third finds
// 0, disarms the countdown and answers true.
bool AllocationFaults::Take() {
  if (!countdown_) return false;
  if (*countdown_ == 0) {
    countdown_.reset();
    return true;
  }
  --*countdown_;
  return false;
}

// The mapping of the last arena that went, kept for the next one of the same
// size: a boot then finds its SMRAM pages resident instead of faulting each
// one in again (most of a short boot's time). What the old arena left there
// is never seen: every block and page run is filled when it is handed out,
// and free SMRAM stays poisoned.
namespace {
std::atomic<void *> g_spare_mapping{nullptr};
std::atomic<size_t> g_spare_size{0};
}  // namespace

SmramArena::SmramArena(size_t size) {
  size_ = RoundUp(size, EFI_PAGE_SIZE);
  if (size_ == 0) throw std::invalid_argument("SMRAM arena of size 0");
  // The exchange empties the slot in the same step, so one mapping cannot go to two arenas.
  void *mapping = g_spare_mapping.exchange(nullptr);
  if (mapping != nullptr && g_spare_size.load() != size_) {
    // The destructor left the spare poisoned; the marks are cleared before unmapping so that a
    // later mapping at these addresses does not inherit them.
    ASAN_UNPOISON_MEMORY_REGION(mapping, g_spare_size.load());
    munmap(mapping, g_spare_size.load());
    mapping = nullptr;
  }
  if (mapping == nullptr)
    mapping = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  base_ = reinterpret_cast<uintptr_t>(mapping);
  free_.emplace(base_, size_);
  ASAN_POISON_MEMORY_REGION(mapping, size_);

  access2_.protocol.GetCapabilities = GetCapabilities;
  access2_.arena = this;
  buffer_validation_.IsBufferOutsideSmram = IsBufferOutsideSmram;
  // The newest arena takes over from an earlier one. The destructor clears the pointer only if it
  // still names the arena being destroyed, so an older arena can go without disturbing a newer
  // one.
  g_current = this;
}

SmramArena::~SmramArena() {
  void *mapping = reinterpret_cast<void *>(base_);
  if (g_current == this) g_current = nullptr;
  void *none = nullptr;
  // The slot holds one mapping. If another arena has already filled it, this one is unmapped
  // below.
  if (g_spare_mapping.compare_exchange_strong(none, mapping)) {
    // Poisoned whole: nothing may touch it until the next arena hands it out.
    ASAN_POISON_MEMORY_REGION(mapping, size_);
    g_spare_size.store(size_);
    return;
  }
  ASAN_UNPOISON_MEMORY_REGION(mapping, size_);
  munmap(mapping, size_);
}

bool SmramArena::Overlaps(uintptr_t address, size_t length) const {
  if (length == 0) length = 1;
  // Works with the last byte rather than the end, so a range ending at the top of the address
  // space does not wrap to 0. For a base of 0x10000, address 0xFFFF with length 1 is outside and
  // with length 2 overlaps.
  uintptr_t last = address + (length - 1);
  if (last < address) last = UINTPTR_MAX;  // a wrapping range reaches the top
  return address < base_ + size_ && last >= base_;
}

void SmramArena::ClearFaults() {
  faults_.Clear();
  byte_limit_.reset();
}

bool SmramArena::Admit(size_t length) {
  // The hook runs before the checks, so a fault or limit it sets already applies to this
  // allocation.
  if (hook_) hook_();
  // The byte limit counts header and guard too. With 64 bytes left, a 40-byte pool request needs
  // 16 + 40 + 8 = 64 and passes; one of 41 bytes is rounded to 48, needs 72 and fails.
  if (faults_.Take() || (byte_limit_ && used_bytes_ + length > *byte_limit_)) {
    ++failed_allocations_;
    return false;
  }
  return true;
}

// Lowest free extent that holds `length` bytes.
std::optional<uintptr_t> SmramArena::TakePoolExtent(size_t length) {
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->second >= length) {
      uintptr_t start = it->first;
      Carve(it, start, length);
      return start;
    }
  }
  return std::nullopt;
}

// Page runs come from the top of the arena down, as an SMM core hands them
// out, so that they do not break up the pool below.
std::optional<uintptr_t> SmramArena::TakePageExtent(EFI_ALLOCATE_TYPE type, size_t length,
                                                    EFI_PHYSICAL_ADDRESS address) {
  for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
    uintptr_t start = it->first;
    uintptr_t end = start + it->second;
    uintptr_t candidate;
    if (type == AllocateAddress) {
      candidate = address;
      // The order matters: once candidate is known to be within the extent, end - candidate cannot
      // underflow, and no sum with the caller's address can overflow.
      if (candidate < start || candidate > end || end - candidate < length) continue;
    } else {
      if (it->second < length) continue;
      uintptr_t top = end;
      if (type == AllocateMaxAddress) {
        // The ceiling is the highest address the last byte may have, so an extent whose lowest
        // placement already passes it is skipped.
        if (address < start + length - 1) continue;
        if (address < end - 1) top = address + 1;  // the run may end at the ceiling
      }
      // Pool blocks can leave an extent with unaligned ends, so the run is moved down to a page
      // boundary. An extent of 0x1000 bytes at 0x10018 gives 0x10000 for one page, which lies
      // before its start and is rejected.
      candidate = (top - length) & ~uintptr_t{EFI_PAGE_SIZE - 1};
      if (candidate < start) continue;
    }
    // base() of a reverse iterator points one element past it, so std::prev yields the extent
    // being looked at.
    Carve(std::prev(it.base()), candidate, length);
    return candidate;
  }
  return std::nullopt;
}

// The range must lie within the extent. Taking 0x1000 bytes at 0x12000 from 0x10000-0x14000 leaves
// 0x10000-0x12000 and 0x13000-0x14000; a remainder of zero bytes is not entered. The iterator is
// invalid afterwards.
void SmramArena::Carve(std::map<uintptr_t, size_t>::iterator free_extent, uintptr_t start,
                       size_t length) {
  uintptr_t extent_start = free_extent->first;
  uintptr_t extent_end = extent_start + free_extent->second;
  free_.erase(free_extent);
  if (start > extent_start) free_.emplace(extent_start, start - extent_start);
  if (start + length < extent_end) free_.emplace(start + length, extent_end - (start + length));
  used_bytes_ += length;
}

void SmramArena::Release(uintptr_t start, size_t length) {
  void *extent = reinterpret_cast<void *>(start);
  // The extent includes a pool block's header and guard, which are still poisoned and would trap
  // the fill.
  ASAN_UNPOISON_MEMORY_REGION(extent, length);
  std::memset(extent, kFreedFill, length);
  ASAN_POISON_MEMORY_REGION(extent, length);
  used_bytes_ -= length;

  auto next = free_.lower_bound(start);
  if (next != free_.end() && next->first == start + length) {
    length += next->second;
    // erase returns the extent after the merged one, so std::prev(next) below is still the lower
    // neighbour.
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second == start) {
      previous->second += length;
      return;
    }
  }
  free_.emplace(start, length);
}

EFI_STATUS SmramArena::BadFree() {
  ++bad_frees_;
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS SmramArena::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  if (buffer == nullptr || !IsRuntimeType(type)) return EFI_INVALID_PARAMETER;
  // Bounding size first keeps the rounding and the additions below from overflowing.
  if (size > size_) return EFI_OUT_OF_RESOURCES;
  // A request of 20 bytes takes 16 + 24 + 8 = 48. One of 0 bytes still takes 24, so it gets an
  // address of its own.
  size_t length = kPoolHeader + RoundUp(size, kPoolAlignment) + kPoolGuard;
  if (!Admit(length)) return EFI_OUT_OF_RESOURCES;
  std::optional<uintptr_t> start = TakePoolExtent(length);
  if (!start) {
    ++failed_allocations_;
    return EFI_OUT_OF_RESOURCES;
  }
  uintptr_t address = *start + kPoolHeader;
  used_.emplace(address, Allocation{*start, length, Kind::kPool, size});
  ++live_pool_blocks_;
  live_pool_bytes_ += size;
  NotePeak();
  void *block = reinterpret_cast<void *>(address);
  // Just the requested bytes are opened; the rounding, like the header and guard, stays poisoned.
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  std::memset(block, kFreshFill, size);
  *buffer = block;
  return EFI_SUCCESS;
}

void SmramArena::NotePeak() {
  if (LiveBytes() > peak_live_bytes_) peak_live_bytes_ = LiveBytes();
}

EFI_STATUS SmramArena::FreePool(VOID *buffer) {
  auto it = used_.find(reinterpret_cast<uintptr_t>(buffer));
  // Null, an address inside a block, a block already freed and a page run all end here, with the
  // maps unchanged.
  if (it == used_.end() || it->second.kind != Kind::kPool) return BadFree();
  // Copied because erasing the entry destroys it, and Release needs the extent.
  Allocation allocation = it->second;
  used_.erase(it);
  --live_pool_blocks_;
  live_pool_bytes_ -= allocation.size;
  Release(allocation.start, allocation.length);
  return EFI_SUCCESS;
}

EFI_STATUS SmramArena::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                     UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  if (memory == nullptr || type >= MaxAllocateType || !IsRuntimeType(memory_type) || pages == 0)
    return EFI_INVALID_PARAMETER;
  EFI_PHYSICAL_ADDRESS address = *memory;
  if (type == AllocateAddress && (address & (EFI_PAGE_SIZE - 1)) != 0) return EFI_NOT_FOUND;
  EFI_STATUS missing = type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  // Checked by division, so that the multiplication below cannot overflow.
  if (pages > size_ / EFI_PAGE_SIZE) return missing;
  size_t length = pages * EFI_PAGE_SIZE;
  if (!Admit(length)) return missing;
  std::optional<uintptr_t> start = TakePageExtent(type, length, address);
  if (!start) {
    ++failed_allocations_;
    return missing;
  }
  used_.emplace(*start, Allocation{*start, length, Kind::kPages, pages});
  live_pages_ += pages;
  NotePeak();
  void *run = reinterpret_cast<void *>(*start);
  ASAN_UNPOISON_MEMORY_REGION(run, length);
  std::memset(run, kFreshFill, length);
  *memory = *start;
  return EFI_SUCCESS;
}

EFI_STATUS SmramArena::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  auto it = used_.find(memory);
  if (it == used_.end() || it->second.kind != Kind::kPages || it->second.size != pages)
    return BadFree();
  Allocation allocation = it->second;
  used_.erase(it);
  live_pages_ -= pages;
  Release(allocation.start, allocation.length);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmramArena::GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *This,
                                              UINTN *SmramMapSize, EFI_SMRAM_DESCRIPTOR *SmramMap) {
  if (This == nullptr || SmramMapSize == nullptr) return EFI_INVALID_PARAMETER;
  const SmramArena *arena = reinterpret_cast<const Access2Instance *>(This)->arena;
  UINTN needed = sizeof(EFI_SMRAM_DESCRIPTOR);
  // The size is checked before the map pointer, so a caller can pass size 0 and a null map to
  // learn the size needed.
  if (*SmramMapSize < needed) {
    *SmramMapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (SmramMap == nullptr) return EFI_INVALID_PARAMETER;
  SmramMap[0].PhysicalStart = arena->base_;
  SmramMap[0].CpuStart = arena->base_;
  SmramMap[0].PhysicalSize = arena->size_;
  SmramMap[0].RegionState = EFI_SMRAM_CLOSED | EFI_CACHEABLE;
  *SmramMapSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmramArena::IsBufferOutsideSmram(const VOID *Buffer, UINTN Size) {
  SmramArena *arena = g_current;
  if (arena == nullptr) return EFI_NOT_READY;
  // Counted before the checks, so refused buffers count as well.
  ++arena->buffer_validations_;
  uintptr_t address = reinterpret_cast<uintptr_t>(Buffer);
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Size != 0 && address + (Size - 1) < address) return EFI_INVALID_PARAMETER;  // wraps
  if (arena->Overlaps(address, Size)) return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

}  // namespace platform
