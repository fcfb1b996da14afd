// The stores as start-up leaves them, without the rest of start-up: a main
// store in a NOR flash part with a spare area, the volatile store and the
// name cache. Requests go straight to the pipeline's entry points.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvram_board.h"
#include "services/read_services.h"
#include "services/set_variable.h"
#include "smm/startup.h"

namespace pipeline_test {

using Bytes = std::vector<uint8_t>;

inline constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr EFI_GUID kVendor = {0x5B0A1E55, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};

class PipelineTest : public ::testing::Test {
 protected:
  explicit PipelineTest(size_t area_size = 0x4000, bool spare = true) : board(area_size, spare) {}

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Boot()); }
  void TearDown() override { board.machine.PowerOff(); }

  // Start-up of the stores (first boot, or again after Restart).
  void Boot() {
    ASSERT_EQ(board.Start(), EFI_SUCCESS);
    ASSERT_EQ(AppendVolatileStore(), EFI_SUCCESS);
  }
  void PowerCycle() {
    ASSERT_EQ(board.Restart(), EFI_SUCCESS);
    ASSERT_EQ(AppendVolatileStore(), EFI_SUCCESS);
  }

  EFI_STATUS Set(const std::u16string &name, UINT32 attributes, const Bytes &data,
                 const EFI_GUID &guid = kVendor) {
    return SetVariable((CHAR16 *)name.c_str(), (EFI_GUID *)&guid, attributes, data.size(),
                       data.empty() ? nullptr : (VOID *)data.data());
  }
  EFI_STATUS Get(const std::u16string &name, Bytes *data, UINT32 *attributes = nullptr,
                 const EFI_GUID &guid = kVendor) {
    UINTN size = 0;
    EFI_STATUS status =
        GetVariable((CHAR16 *)name.c_str(), (EFI_GUID *)&guid, attributes, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) {
      data->clear();
      return status;
    }
    data->assign(size, 0);
    return GetVariable((CHAR16 *)name.c_str(), (EFI_GUID *)&guid, attributes, &size, data->data());
  }

  nvram_test::NvramBoard board;
};

}  // namespace pipeline_test
