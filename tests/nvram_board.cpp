#include "tests/nvram_board.h"

#include <algorithm>

#include "board/board_composition.h"
#include "store/scratch_pool.h"
#include "support/services.h"

namespace nvram_test {

NvramBoard::NvramBoard(size_t area_size, bool with_spare, uint32_t mode_flags)
    : area_size(area_size), flash(platform::FlashDevice::InMemory(2 * area_size)) {
  handoff_template.MainArea = MainArea();
  handoff_template.BackupArea = with_spare ? SpareArea() : 0;
  handoff_template.StoreSize = static_cast<UINT32>(area_size);
  handoff_template.NvramModeFlags = mode_flags;
  machine.Attach(*this);
}

// Has to happen in the body: flash is declared after machine, so it is destroyed first.
NvramBoard::~NvramBoard() {
  machine.PowerOff();
  machine.Detach(*this);
}

void NvramBoard::PowerOn(platform::Boot &boot) {
  flash->PowerCycle();
  flash->MakeCurrent();
  if (install_flash_service) flash->Install(boot.Smst());
  if (describe_flash_range) {
    boot.Services().AddMemoryRange(
        {flash->Base(), flash->Size(), EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_RUNTIME});
  }
}

EFI_STATUS NvramBoard::Start() {
  if (!machine.Powered()) machine.PowerOn();
  EFI_STATUS status = SupportLibraryInitialize(machine.SystemTable(), machine.Smst());
  if (EFI_ERROR(status)) return status;
  StoreEngineConfigure(&gBoardStoreConfig);
  // Start-up sizes the pool for three store images of at least 64 KiB.
  status = ScratchPoolCreate(scratch_pool_size != 0
                                 ? scratch_pool_size
                                 : 3 * std::max<uint64_t>(handoff_template.StoreSize, 0x10000));
  if (EFI_ERROR(status)) return status;
  handoff = handoff_template;
  return InitializeMainStore(&handoff);
}

EFI_STATUS NvramBoard::Restart() {
  machine.PowerCycle();
  return Start();
}

}  // namespace nvram_test
