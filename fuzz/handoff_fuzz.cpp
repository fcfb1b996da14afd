// Boots the variable service with hand-off blocks taken from the input:
// the NVRAM hand-off record (its areas, store size and NvramModeFlags),
// variable-name records, and hand-off variable stores of either format,
// then reads every variable and writes one, and boots once more without
// them over the flash the first boot left.
//
// Input: byte 0 picks the record: bits 0-1 the flash's own (0), none (1),
// the areas swapped (2) or one area given twice (3); bits 2-3 its store
// size: the area's, half of it, twice it, or a u16 from the input times
// 16; bit 4 a spare area on the flash; bits 5-7 of 4 (shapes no earlier
// seed used): the boot-time half asks for its main image to be written
// back, of 6: it publishes no status bytes, so that the image refresh
// stops. Then the u32 NvramModeFlags. Then
// chunks: a kind byte (0 a variable-name record, 1 a plain hand-off store,
// 2 an authenticated one, 3 a second hand-off record), a u16 length and
// the HOB's data.
#include <memory>

#include "fuzz/fuzz_support.h"
#include "platform/handoff_hobs.h"
#include "platform/variable_ids.h"

namespace {

constexpr const char *kTarget = "handoff_fuzz";
constexpr size_t kAreaSize = 0x4000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::MachineScope scope(platform::HobListOptions{}.capacity);  // room for the input's HOBs
  fuzz::Input input(data, size);
  const uint8_t shape = input.U8();
  const uint32_t mode = input.U32();
  platform::NvramFlash flash(kAreaSize, (shape & 16) != 0);
  flash.FormatArea(flash.MainOffset());

  platform::HostBootOptions options;
  NVRAM_HANDOFF_RECORD record = flash.HandoffRecord(mode);
  switch (shape & 3) {
    case 1:
      options.handoff_hob = false;
      break;
    case 2:
      if (record.BackupArea != 0) std::swap(record.MainArea, record.BackupArea);
      break;
    case 3:
      record.BackupArea = record.MainArea;
      break;
    default:
      break;
  }
  switch ((shape >> 2) & 3) {
    case 1:
      record.StoreSize = kAreaSize / 2;
      break;
    case 2:
      record.StoreSize = 2 * kAreaSize;
      break;
    case 3:
      record.StoreSize = static_cast<uint32_t>(input.U16()) * 16;
      break;
    default:
      break;
  }
  options.record = record;
  if ((shape >> 5) == 4) options.boot_half.write_back_main = true;
  if ((shape >> 5) == 6) options.boot_half.status_bytes = 0;
  while (!input.Empty()) {
    const uint8_t kind = input.U8() & 3;
    std::vector<uint8_t> bytes = input.Take(input.U16());
    const EFI_GUID &guid =
        kind == 0   ? platform::kVariableNameHobGuid
        : kind == 1 ? platform::HandoffStoreGuid(platform::HandoffStoreFormat::kPlain)
        : kind == 2 ? platform::HandoffStoreGuid(platform::HandoffStoreFormat::kAuthenticated)
                    : platform::kNvramHandoffHobGuid;
    options.extra_hobs.emplace_back(guid, std::move(bytes));
  }

  {
    platform::HostBoot boot(fuzz::CurrentMachine(), &flash, options);
    if (EFI_ERROR(boot.StartDriver())) return 0;
    fuzz::ReadEverything(kTarget, boot);
    const uint8_t value[3] = {1, 2, 3};
    fuzz::PoolWatch watch(boot.Board());
    boot.Client().SetVariable(u"FuzzAfterHandoff", fuzz::kFuzzVendor, 0x7, sizeof value, value);
    watch.Check(kTarget);
    boot.ReadyToLock();
    fuzz::ReadEverything(kTarget, boot);
  }
  platform::HostBoot again(fuzz::CurrentMachine(), &flash);
  if (EFI_ERROR(again.StartDriver())) return 0;
  fuzz::ReadEverything(kTarget, again);
  return 0;
}
