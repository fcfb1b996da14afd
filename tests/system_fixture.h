// A whole machine for system tests: the NVRAM flash with a formatted, empty
// main area (the spare erased), the host boot sequence over it, and the
// boot-time half's client. Every request a test sends through Send() or the
// helpers is checked to leave no SMRAM pool block behind.
//
//   TEST_F(SystemTest, Something) {
//     Boot(platform::BootPhase::kDriverStarted);
//     EXPECT_EQ(Client().SetVariable(u"A", kVendor, 7, 1, "x"), EFI_SUCCESS);
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/host_boot.h"

namespace system_test {

using platform::Bytes;

inline constexpr EFI_GUID kVendor = {
    0x7D2C1A4E, 0x5F60, 0x4B7A, {0x9C, 0x3D, 0x2E, 0x1F, 0x0A, 0x9B, 0x8C, 0x7D}};
inline constexpr UINT32 kNvBsRt = 0x7;
inline constexpr UINT32 kBsRt = 0x6;
inline constexpr UINT32 kNvBs = 0x3;

class SystemTest : public ::testing::Test {
 protected:
  static constexpr size_t kAreaSize = 0x20000;

  void SetUp() override;
  void TearDown() override;

  // Creates the boot sequence on first use, with `options` as they stand.
  platform::HostBoot &Host();
  // Runs the boot up to and including the step that enters `phase`.
  void Boot(platform::BootPhase phase);
  platform::VariableClient &Client() { return Host().Client(); }
  platform::BootHalf &Half() { return Host().Half(); }
  platform::SmramArena &Smram() { return machine.Smram(); }

  // Raw request through the client, checked for pool blocks left behind.
  platform::RawReply Send(const Bytes &request, size_t misalign = 0);
  // The status of a raw request (the u64 at the aligned start).
  static UINT64 StatusOf(const platform::RawReply &reply, size_t misalign = 0);

  // A whole value through the client (GET_VARIABLE twice), checked.
  platform::VariableClient::Value Read(std::u16string_view name, const EFI_GUID &guid);
  EFI_STATUS Write(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
                   const Bytes &data);

  // The flash area a boot would take into use now, as the flash holds it.
  Bytes InUseArea() const;

  platform::Machine machine;
  platform::NvramFlash flash{kAreaSize, true};
  platform::HostBootOptions options;

 private:
  std::unique_ptr<platform::HostBoot> host_;
};

// Records that the test stops when a request leaves pool blocks behind.
class PoolWatch {
 public:
  explicit PoolWatch(platform::SmramArena &smram)
      : smram_(smram), blocks_(smram.LivePoolBlocks()), bad_frees_(smram.BadFrees()) {}
  ~PoolWatch() {
    EXPECT_EQ(smram_.LivePoolBlocks(), blocks_) << "a request left pool blocks behind";
    EXPECT_EQ(smram_.BadFrees(), bad_frees_);
  }

 private:
  platform::SmramArena &smram_;
  size_t blocks_;
  size_t bad_frees_;
};

}  // namespace system_test
