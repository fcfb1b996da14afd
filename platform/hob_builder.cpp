/*
 * Grows a HOB list in place inside one zeroed buffer that is never reallocated. The used_ count
 * includes the end HOB, so each new HOB is written over the old end HOB and a fresh end HOB
 * follows it. When the list has a PHIT HOB, its end-of-list and free-memory addresses move along
 * with every addition.
 */
#include "platform/hob_builder.h"

#include <cstring>
#include <stdexcept>

namespace platform {
namespace {

constexpr size_t kHeader = sizeof(EFI_HOB_GENERIC_HEADER);

}  // namespace

// The capacity is rounded up to whole UINT64s, so 100 bytes become 104. A buffer that cannot hold
// the end HOB and the requested PHIT HOB is refused before anything is written.
HobList::HobList(const HobListOptions &options)
    : buffer_(new UINT64[(options.capacity + 7) / 8]()), capacity_((options.capacity + 7) / 8 * 8) {
  size_t needed = kHeader + (options.phit ? sizeof(EFI_HOB_HANDOFF_INFO_TABLE) : 0);
  if (capacity_ < needed) throw std::length_error("HOB list capacity too small");
  UINT8 *base = reinterpret_cast<UINT8 *>(buffer_.get());
  if (options.phit) {
    phit_ = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(base);
    phit_->Header.HobType = EFI_HOB_TYPE_HANDOFF;
    phit_->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    phit_->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
    phit_->BootMode = BOOT_WITH_FULL_CONFIGURATION;
    phit_->EfiMemoryBottom = reinterpret_cast<UINTN>(base);
    phit_->EfiMemoryTop = reinterpret_cast<UINTN>(base) + capacity_;
    phit_->EfiFreeMemoryTop = phit_->EfiMemoryTop;
    used_ = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  }
  used_ += kHeader;
  EFI_HOB_GENERIC_HEADER *end = End();
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = kHeader;
  end->Reserved = 0;
  if (phit_) {
    phit_->EfiEndOfHobList = reinterpret_cast<UINTN>(end);
    phit_->EfiFreeMemoryBottom = reinterpret_cast<UINTN>(base) + used_;
  }
}

EFI_HOB_GENERIC_HEADER *HobList::End() {
  return reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<UINT8 *>(buffer_.get()) +
                                                    used_ - kHeader);
}

EFI_HOB_GENERIC_HEADER *HobList::Add(UINT16 type, const void *body, size_t size) {
  if (body == nullptr && size != 0) throw std::invalid_argument("HOB body missing");
  // Checked before the rounding below, so that the sum cannot wrap for a huge size.
  if (size > 0xFFFF) throw std::length_error("HOB longer than 64 KiB");
  // A 20-byte body gives (8 + 20 + 7) / 8 * 8 = 32. The largest multiple of 8 that fits the 16-bit
  // length is 0xFFF8, hence the second check.
  size_t length = (kHeader + size + 7) / 8 * 8;
  if (length > 0xFFF8) throw std::length_error("HOB longer than 64 KiB");
  // The end HOB is already counted in used_, so only the new HOB's own length must fit.
  if (capacity_ - used_ < length) throw std::length_error("HOB list full");
  EFI_HOB_GENERIC_HEADER *hob = End();
  // Clears the old end HOB, the padding and the place of the next end HOB, whose Reserved field is
  // not set separately.
  std::memset(hob, 0, length + kHeader);
  hob->HobType = type;
  hob->HobLength = static_cast<UINT16>(length);
  if (size != 0) std::memcpy(reinterpret_cast<UINT8 *>(hob) + kHeader, body, size);
  used_ += length;
  EFI_HOB_GENERIC_HEADER *end = End();
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = kHeader;
  if (phit_) {
    phit_->EfiEndOfHobList = reinterpret_cast<UINTN>(end);
    phit_->EfiFreeMemoryBottom = reinterpret_cast<UINTN>(end) + kHeader;
  }
  return hob;
}

// Add takes a single body, so the GUID and the data are joined in a temporary buffer, which can go
// once Add has copied it. The size limit leaves room for the GUID within 0xFFFF bytes.
EFI_HOB_GUID_TYPE *HobList::AddGuidHob(const EFI_GUID &name, const void *data, size_t size) {
  if (data == nullptr && size != 0) throw std::invalid_argument("GUID HOB data missing");
  if (size > 0xFFFF - sizeof(EFI_GUID)) throw std::length_error("HOB longer than 64 KiB");
  std::unique_ptr<UINT8[]> body(new UINT8[sizeof(EFI_GUID) + size]);
  std::memcpy(body.get(), &name, sizeof(EFI_GUID));
  if (size != 0) std::memcpy(body.get() + sizeof(EFI_GUID), data, size);
  return reinterpret_cast<EFI_HOB_GUID_TYPE *>(
      Add(EFI_HOB_TYPE_GUID_EXTENSION, body.get(), sizeof(EFI_GUID) + size));
}

}  // namespace platform
