/*
 * Builds the memory that the SMM driver reads from the non-SMM side: two store images, a
 * descriptor for each, a context block pointing at the descriptors, and a mailbox pointing at the
 * context. The constructor fills them in that order, because each step needs content or addresses
 * from the one before, and plugs the object in as the runtime services' backend last. From then on
 * GetVariable answers the mailbox variable itself and hands other requests to the host map. The
 * completion callback gets no context argument, so it finds the object through g_half, which also
 * keeps a second one from being built.
 */
#include "platform/boot_half.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "platform/guid.h"
#include "platform/nvram_flash.h"

namespace platform {
namespace {

BootHalf *g_half = nullptr;

// The higher of the two descriptor pointers starts at 0x2E8 and ends at 0x2F0, so both fit in the
// block.
constexpr size_t kContextSize = 0x300;
constexpr size_t kGuidEntry = 16;
constexpr size_t kGuidTableEntries = 256;
// Also the smallest size field Describe accepts, which guarantees that its walk moves forward on
// each step.
constexpr size_t kRecordHeader = 10;
constexpr uint8_t kStoreNonVolatile = 0x1;

uint64_t Address(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

bool Erased(const uint8_t *bytes, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (bytes[i] != 0xFF) return false;
  return true;
}

// The span of `flash` that holds [address, address + size), or an empty one
// when the range does not lie wholly inside it.
std::span<const uint8_t> AreaIn(std::span<const uint8_t> flash, uint64_t address, size_t size) {
  const uint64_t base = Address(flash.data());
  // An address below the base is refused before the subtraction, which would otherwise wrap to a
  // huge offset.
  if (address == 0 || size == 0 || address < base) return {};
  const uint64_t offset = address - base;
  // Comparing size with the room left after offset avoids an overflow in address + size. In a
  // 0x1000-byte flash, offset 0xF00 admits a size of 0x100 but not 0x101.
  if (offset > flash.size() || size > flash.size() - offset) return {};
  return flash.subspan(offset, size);
}

}  // namespace

BootHalf::BootHalf(Machine &machine, const NVRAM_HANDOFF_RECORD *record,
                   std::span<const uint8_t> flash, const BootHalfOptions &options)
    : machine_(machine), boot_number_(machine.Boots()), options_(options) {
  if (!machine.Powered()) throw std::logic_error("the boot-time half needs a powered machine");
  if (g_half != nullptr) throw std::logic_error("a boot-time half is already running");

  const size_t main_size =
      options.main_size.value_or(record != nullptr ? record->StoreSize : kMemoryOnlyStoreSize);
  main_.assign(main_size, 0xFF);
  volatile_.assign(options.volatile_size, 0xFF);
  // The image must be filled before Describe runs, since the header length and the record range
  // are taken from its content.
  if (record != nullptr) ReadStoreArea(*record, flash);

  Describe(descriptors_[0], main_, static_cast<uint32_t>(AreaHeaderLength(main_)),
           kStoreNonVolatile);
  Describe(descriptors_[1], volatile_, 0, 0);
  // The overrides follow Describe, which resets the whole descriptor. Only StoreBase changes; the
  // cursor fields keep pointing into the real image.
  if (options.main_base) descriptors_[0].StoreBase = *options.main_base;
  if (options.volatile_base) descriptors_[1].StoreBase = *options.volatile_base;

  context_.assign(kContextSize / sizeof(uint64_t), 0);
  const uint64_t main_descriptor = Address(&descriptors_[0]);
  const uint64_t volatile_descriptor = Address(&descriptors_[1]);
  std::memcpy(reinterpret_cast<uint8_t *>(context_.data()) + BOOT_CONTEXT_MAIN_DESCRIPTOR_OFFSET,
              &main_descriptor, sizeof(main_descriptor));
  std::memcpy(
      reinterpret_cast<uint8_t *>(context_.data()) + BOOT_CONTEXT_VOLATILE_DESCRIPTOR_OFFSET,
      &volatile_descriptor, sizeof(volatile_descriptor));

  // value_or tells an unset option from one set to 0, so a test can publish a null context block.
  mailbox_.BootContext = options.boot_context.value_or(Address(context_.data()));
  // Assigning to the typed pointer first lets the compiler check the callback's signature, which
  // the cast to an integer would hide.
  NVRAM_COMPLETION_CALLBACK callback = CompletionCallback;
  mailbox_.CompletionCallback = reinterpret_cast<uintptr_t>(callback);
  mailbox_.StatusBytes = options.status_bytes.value_or(Address(status_));
  mailbox_.WriteBackMain = options.write_back_main ? 1 : 0;

  // Nothing of the half may lie where the driver keeps its own state.
  SmramArena &smram = machine.Smram();
  // The images are heap blocks and need their own checks; the range of the object itself covers
  // its descriptors, status bytes and mailbox.
  if (smram.Overlaps(Address(main_.data()), main_.size()) ||
      smram.Overlaps(Address(volatile_.data()), volatile_.size()) ||
      smram.Overlaps(Address(this), sizeof(*this)))
    throw std::logic_error("boot-time half memory inside SMRAM");

  // Set only after the last check that throws: a constructor that throws runs no destructor, so
  // g_half would be left dangling.
  g_half = this;
  machine.Runtime().SetBackend(this);
}

BootHalf::~BootHalf() {
  // After a power cycle the runtime services belong to a later boot, whose backend must not be
  // cleared from here.
  if (machine_.Powered() && machine_.Boots() == boot_number_)
    machine_.Runtime().SetBackend(nullptr);
  g_half = nullptr;
}

void BootHalf::ReadStoreArea(const NVRAM_HANDOFF_RECORD &record, std::span<const uint8_t> flash) {
  const std::span<const uint8_t> main = AreaIn(flash, record.MainArea, record.StoreSize);
  const std::span<const uint8_t> spare = record.BackupArea == 0
                                             ? std::span<const uint8_t>{}
                                             : AreaIn(flash, record.BackupArea, record.StoreSize);
  // The area a boot takes into use: after a rewrite through the spare that
  // is the spare, and its content is the current one.
  std::span<const uint8_t> source = main;
  EFI_PHYSICAL_ADDRESS area = record.MainArea;
  if (!spare.empty() && !PreferMainArea(main, spare)) {
    source = spare;
    area = record.BackupArea;
  }
  // Neither area lies inside the flash: the image stays erased and source_area_ stays 0.
  if (source.empty()) return;
  // The main_size option may differ from the store size. A smaller image takes only the front of
  // the area, and a larger one keeps 0xFF in its tail.
  std::memcpy(main_.data(), source.data(), std::min(source.size(), main_.size()));
  source_area_ = area;
}

// A view of an image as a store reader keeps it: the records from the
// header up to the first byte that does not begin a committed record, and
// the GuidTable entries programmed from the top down.
void BootHalf::Describe(BootStoreDescriptor &descriptor, std::span<uint8_t> image, uint32_t header,
                        uint8_t flags) {
  const size_t size = image.size();
  uint8_t *base = image.data();
  descriptor = BootStoreDescriptor{};
  descriptor.StoreBase = Address(base);
  descriptor.StoreSize = size;
  descriptor.HeaderLength = header;
  descriptor.StoreFlags = flags;
  // Without room for the header and one GUID entry, the three addresses collapse to the base and
  // the count stays 0. Returning here also keeps size - header below from wrapping.
  if (size < header + kGuidEntry) {
    descriptor.GuidTableTop = descriptor.FirstRecord = descriptor.WriteCursor = Address(base);
    return;
  }
  size_t guids = 0;
  // An entry counts as programmed when its first four bytes are not all 0xFF. In a 0x100-byte
  // image with two entries, at 0xF0 and 0xE0, guids becomes 2 and limit 0xE0, where the records
  // must end.
  while (guids < kGuidTableEntries && kGuidEntry * (guids + 1) <= size - header &&
         !Erased(base + size - kGuidEntry * (guids + 1), 4))
    ++guids;
  const size_t limit = size - kGuidEntry * guids;
  size_t cursor = header;
  while (cursor + kRecordHeader <= limit && std::memcmp(base + cursor, "NVAR", 4) == 0) {
    // The size is a little-endian 16-bit field right after the signature: bytes 2A 01 give 0x12A,
    // or 298.
    const size_t record_size = base[cursor + 4] | base[cursor + 5] << 8;
    // A size shorter than the header or reaching past the limit ends the walk, and the cursor
    // stays at the start of that record.
    if (record_size < kRecordHeader || record_size > limit - cursor) break;
    cursor += record_size;
  }
  // This is the address of the highest entry, not the end of the image.
  descriptor.GuidTableTop = Address(base + size - kGuidEntry);
  descriptor.FirstRecord = Address(base + header);
  descriptor.WriteCursor = Address(base + cursor);
  descriptor.GuidCount = static_cast<uint16_t>(guids);
}

EFI_STATUS EFIAPI BootHalf::CompletionCallback() {
  if (g_half == nullptr) return EFI_NOT_READY;
  ++g_half->completion_calls_;
  return g_half->options_.completion_status;
}

EFI_STATUS BootHalf::GetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                 VOID *data) {
  // The null tests must come first, because the string view reads the name up to its terminator.
  const bool mailbox =
      name != nullptr && guid != nullptr &&
      std::u16string_view(reinterpret_cast<const char16_t *>(name)) == kNvramMailBoxName &&
      SameGuid(*guid, kVariableServiceGuid);
  if (!mailbox)
    return machine_.Runtime().Variables().GetVariable(name, guid, attributes, size, data);
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  if (!options_.publish_mailbox) return EFI_NOT_FOUND;
  if (attributes != nullptr) *attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // A short buffer gets the needed size even when data is null, so callers can ask for the size
  // first; null data with a sufficient size is an error.
  if (*size < sizeof(mailbox_)) {
    *size = sizeof(mailbox_);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(data, &mailbox_, sizeof(mailbox_));
  *size = sizeof(mailbox_);
  return EFI_SUCCESS;
}

EFI_STATUS BootHalf::GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid) {
  return machine_.Runtime().Variables().GetNextVariableName(name_size, name, guid);
}

EFI_STATUS BootHalf::SetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN size,
                                 VOID *data) {
  return machine_.Runtime().Variables().SetVariable(name, guid, attributes, size, data);
}

EFI_STATUS BootHalf::QueryVariableInfo(UINT32 attributes, UINT64 *maximum_storage,
                                       UINT64 *remaining_storage, UINT64 *maximum_size) {
  return machine_.Runtime().Variables().QueryVariableInfo(attributes, maximum_storage,
                                                          remaining_storage, maximum_size);
}

}  // namespace platform
