// The boot-time (non-SMM) half of the variable service, as little of it as
// the SMM driver relies on. Before the driver loads it
//  - reads the store area of the flash that the hand-off record names into
//    its own main image (without a record: an erased image of the size the
//    driver's memory-only store has),
//  - keeps an erased 64 KiB volatile image,
//  - publishes the two store descriptors through its boot context block
//    (pointers at 0x2E0 and 0x2E8), and the two shared status bytes,
//  - serves "NvramMailBox" through the runtime services' GetVariable,
// and it answers the completion callback the driver makes at the end of
// start-up. From then on the driver keeps the two images up to date as the
// half's copies and reports each refresh in the status bytes.
//
// Everything it owns lives in host memory, never in SMRAM. One boot-time
// half exists at a time (the completion callback has no context).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/machine.h"
#include "platform/variable_ids.h"
#include "smm/startup.h"

namespace platform {

// The size of the main store the driver keeps in memory when it is given no
// hand-off record.
inline constexpr size_t kMemoryOnlyStoreSize = 0x30000;
inline constexpr size_t kBootVolatileSize = 0x10000;

// A store descriptor as the boot-time half publishes it (72 bytes); the
// driver reads StoreBase, StoreSize and HeaderLength, and the record range
// and GuidTable of the main one when it writes that image back.
struct BootStoreDescriptor {
  uint64_t StoreBase;
  uint64_t StoreSize;
  uint64_t GuidTableTop;
  uint64_t WriteCursor;
  uint64_t FirstRecord;
  uint16_t GuidCount;
  uint16_t LastRecordSpan;
  uint32_t Padding0;
  uint64_t LastFound;
  uint8_t StoreFlags;
  uint8_t Padding1[3];
  uint32_t HeaderLength;
  uint64_t AccessOps;
};
static_assert(sizeof(BootStoreDescriptor) == 72);
static_assert(offsetof(BootStoreDescriptor, GuidCount) == 40);
static_assert(offsetof(BootStoreDescriptor, LastFound) == 48);
static_assert(offsetof(BootStoreDescriptor, StoreFlags) == 56);
static_assert(offsetof(BootStoreDescriptor, HeaderLength) == 60);
static_assert(offsetof(BootStoreDescriptor, AccessOps) == 64);

struct BootHalfOptions {
  size_t volatile_size = kBootVolatileSize;
  // The main image's size; by default the record's store size, or
  // kMemoryOnlyStoreSize without a record.
  std::optional<size_t> main_size;
  bool write_back_main = false;                // the mailbox's WriteBackMain
  bool publish_mailbox = true;                 // false: GetVariable answers EFI_NOT_FOUND
  EFI_STATUS completion_status = EFI_SUCCESS;  // what the callback answers
  // Addresses the half publishes in place of its own, as a faulty half
  // might: the boot context block (0 for none), the StoreBase of its main
  // and volatile descriptors, the status bytes. Its own memory stays where
  // it is and keeps the values it publishes otherwise.
  std::optional<uint64_t> boot_context = std::nullopt;
  std::optional<uint64_t> main_base = std::nullopt;
  std::optional<uint64_t> volatile_base = std::nullopt;
  std::optional<uint64_t> status_bytes = std::nullopt;
};

class BootHalf : public VariableBackend {
 public:
  // Sets up the half in the machine's current boot and plugs it into the
  // runtime variable services; requests other than for "NvramMailBox" go on
  // to the boot's host map. `flash` is the memory-mapped range the record's
  // areas must lie in: an area outside it is not read (the image stays
  // erased). Throws std::logic_error when another half exists or the
  // machine is off.
  BootHalf(Machine &machine, const NVRAM_HANDOFF_RECORD *record, std::span<const uint8_t> flash,
           const BootHalfOptions &options = {});
  // Unplugs from the runtime services when the boot it was made in is
  // still up.
  ~BootHalf() override;
  BootHalf(const BootHalf &) = delete;
  BootHalf &operator=(const BootHalf &) = delete;

  // The images, which are also the copies the driver refreshes.
  std::span<uint8_t> MainImage() { return main_; }
  std::span<uint8_t> VolatileImage() { return volatile_; }
  // Byte 0: non-zero once the driver has abandoned the copies. Byte 1:
  // bit 0 the main copy was refreshed, bit 1 the volatile copy.
  uint8_t Abandoned() const { return status_[0]; }
  uint8_t Refreshed() const { return status_[1]; }
  // Clears the refreshed bits, so that the next request shows its own.
  void ClearRefreshed() { status_[1] = 0; }

  const NVRAM_MAILBOX_RECORD &Mailbox() const { return mailbox_; }
  const BootStoreDescriptor &MainDescriptor() const { return descriptors_[0]; }
  const BootStoreDescriptor &VolatileDescriptor() const { return descriptors_[1]; }
  // The flash area the main image was read from, or 0 when none was.
  EFI_PHYSICAL_ADDRESS SourceArea() const { return source_area_; }
  size_t CompletionCalls() const { return completion_calls_; }

  EFI_STATUS GetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                         VOID *data) override;
  EFI_STATUS GetNextVariableName(UINTN *name_size, CHAR16 *name, EFI_GUID *guid) override;
  EFI_STATUS SetVariable(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN size,
                         VOID *data) override;
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64 *maximum_storage,
                               UINT64 *remaining_storage, UINT64 *maximum_size) override;

 private:
  static EFI_STATUS EFIAPI CompletionCallback();
  void ReadStoreArea(const NVRAM_HANDOFF_RECORD &record, std::span<const uint8_t> flash);
  void Describe(BootStoreDescriptor &descriptor, std::span<uint8_t> image, uint32_t header,
                uint8_t flags);

  Machine &machine_;
  uint64_t boot_number_;
  BootHalfOptions options_;
  std::vector<uint8_t> main_;
  std::vector<uint8_t> volatile_;
  std::vector<uint64_t> context_;  // 8-byte aligned block
  BootStoreDescriptor descriptors_[2]{};
  uint8_t status_[2] = {0, 0};
  NVRAM_MAILBOX_RECORD mailbox_{};
  EFI_PHYSICAL_ADDRESS source_area_ = 0;
  size_t completion_calls_ = 0;
};

}  // namespace platform
