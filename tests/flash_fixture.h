// A small flash part made current, reached through the operation table the
// driver gets, with helpers to address it by offset.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/flash.h"

class FlashTest : public ::testing::Test {
 protected:
  static constexpr size_t kBlock = platform::FlashDevice::kBlockSize;
  static constexpr size_t kBlocks = 4;

  // Tests also call this by hand to start a case over. The assignment destroys the previous part,
  // so references into it, such as its counters, must not be kept across the call.
  void SetUp() override {
    flash = platform::FlashDevice::InMemory(kBlocks * kBlock);
    flash->MakeCurrent();
    ops = platform::FlashDevice::Operations();
  }

  EFI_PHYSICAL_ADDRESS At(size_t offset) const { return flash->AddressOf(offset); }
  uint8_t Byte(size_t offset) const { return flash->Content()[offset]; }
  // Returns a copy, which later erases and programs do not change. The range must lie inside the
  // part.
  std::vector<uint8_t> Bytes(size_t offset, size_t length) const {
    auto content = flash->Content();
    return {content.begin() + offset, content.begin() + offset + length};
  }
  // Programs inside its own write bracket.
  EFI_STATUS Program(size_t offset, const std::vector<uint8_t> &bytes) {
    // A failed enable is recorded but does not stop the helper, which still returns the status of
    // the write itself.
    EXPECT_EQ(ops->EnableFlashWrite(), EFI_SUCCESS);
    const EFI_STATUS status = ops->WriteFlash(At(offset), bytes.size(), bytes.data());
    ops->DisableFlashWrite();
    return status;
  }
  EFI_STATUS Erase(size_t offset, size_t length) {
    EXPECT_EQ(ops->EnableFlashWrite(), EFI_SUCCESS);
    const EFI_STATUS status = ops->EraseFlash(At(offset), length);
    // Closes the bracket even after a failed erase, so the next call starts without write access.
    ops->DisableFlashWrite();
    return status;
  }
  void Fill(size_t offset, size_t length, uint8_t value) {
    // Load needs no write bracket and can set bits that programming could not.
    flash->Load(offset, std::vector<uint8_t>(length, value));
  }

  std::unique_ptr<platform::FlashDevice> flash;
  FlashOperationTable *ops = nullptr;
};
