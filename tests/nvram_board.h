// A machine with a NOR flash part that holds the main store's areas (main
// at offset 0, the spare right after it), started the way the driver's
// start-up starts the main store: support library, the store engine's
// configuration, scratch pool, then InitializeMainStore with a fresh copy
// of the hand-off record.
//
//   nvram_test::NvramBoard board(0x4000, /*with_spare=*/true);
//   ASSERT_EQ(board.Start(), EFI_SUCCESS);       // first power-on
//   board.flash->ArmPowerLoss(...); ...          // run a workload
//   ASSERT_EQ(board.Restart(), EFI_SUCCESS);     // power cycle and start again
//
// At every power-on the part regains power, installs the FlashService in
// the new SMM protocol database and (unless told not to) describes its
// range to the DXE services, so that the update region is recorded.
#pragma once

#include <cstdint>
#include <memory>

#include "flash/nvram_area.h"
#include "platform/flash.h"
#include "platform/machine.h"

namespace nvram_test {

class NvramBoard : public platform::Device {
 public:
  NvramBoard(size_t area_size, bool with_spare, uint32_t mode_flags = 0);
  ~NvramBoard() override;

  // Powers on when off, then runs the start-up; returns InitializeMainStore's
  // status (or the first failure before it).
  EFI_STATUS Start();
  // A power cycle (the part's power too) followed by Start().
  EFI_STATUS Restart();

  EFI_PHYSICAL_ADDRESS MainArea() const { return flash->AddressOf(0); }
  EFI_PHYSICAL_ADDRESS SpareArea() const { return flash->AddressOf(area_size); }

  void PowerOn(platform::Boot &boot) override;

  const size_t area_size;
  platform::Machine machine;
  std::unique_ptr<platform::FlashDevice> flash;
  // What the boot-time half hands over at every boot; Start() passes a copy
  // (kept in `handoff`) so that the driver's changes to it do not carry over.
  NvramHandoffRecord handoff_template{};
  NvramHandoffRecord handoff{};
  bool install_flash_service = true;
  bool describe_flash_range = true;
  // The scratch pool's size; 0 sizes it as start-up does (three store
  // images of at least 64 KiB). Long sweeps take a smaller one.
  uint64_t scratch_pool_size = 0;
};

}  // namespace nvram_test
