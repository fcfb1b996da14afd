#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "pipeline_fixture.h"
#include "platform/port_io.h"
#include "support/port_io.h"

namespace pipeline_test {
namespace {

using platform::In;
using platform::Out;
using platform::PortTrace;

// The bracket as the board documents it, played against a register map:
// what the ports must see, access by access.
class ExpectedBracket {
 public:
  ExpectedBracket(std::map<std::pair<UINT8, UINT8>, UINT8> registers, bool in_config_mode)
      : regs_(std::move(registers)), config_(in_config_mode) {}

  // Masks apply to the value left by the step before. Register 0xF5 of device 0x08 starts at 0xFF,
  // becomes 0xFD after the 0xFD mask and 0xF5 after the 0xF7 mask.
  void Entry() {
    UINT8 probed = Probe();
    EnterConfig();
    Modify(0x0B, 0xE6, 0xFF, 0x40);
    Modify(0x0D, 0xF0, 0xFF, 0x80);
    Modify(0x08, 0x30, 0xFF, 0x01);
    Modify(0x08, 0xF5, 0xFD, 0x00);
    WriteReg(0x08, 0xF6, 0x00);
    Modify(0x08, 0xF7, 0xEF, 0x00);
    Modify(0x08, 0xF5, 0xF7, 0x00);
    WriteReg(0x08, 0xF6, 0x0F);
    // A probe of 0xFF means the chip was idle on arrival, so config mode is left again; a chip
    // found in config mode stays there.
    if (probed == 0xFF) Exit();
  }
  void ExitHalf() {
    for (int i = 0; i < 5; i++) {
      for (UINT8 v : {0x55, 0xAA, 0x55, 0xAA}) trace.push_back(Out(0xED, v));
    }
    UINT8 probed = Probe();
    EnterConfig();
    Modify(0x0B, 0xE6, 0xBF, 0x00);
    Modify(0x08, 0x30, 0xFF, 0x01);
    WriteReg(0x08, 0xF6, 0x00);
    Modify(0x08, 0xF7, 0xEF, 0x00);
    Modify(0x08, 0x30, 0xFE, 0x00);
    if (probed == 0xFF) Exit();
  }

  PortTrace trace;

 private:
  void Select(UINT8 device, UINT8 reg) {
    trace.push_back(Out(0x2E, 0x07));
    trace.push_back(Out(0x2F, device));
    trace.push_back(Out(0x2E, reg));
    // An idle chip ignores the selection, though the port writes still appear in the trace.
    if (config_) ldn_ = device;
  }
  UINT8 Read(UINT8 reg) {
    // An idle chip reads as 0xFF. In config mode register 0x07 returns the selected device, so a
    // probe there yields 0x0B.
    UINT8 value = !config_ ? 0xFF : reg == 0x07 ? ldn_ : regs_[{ldn_, reg}];
    trace.push_back(In(0x2F, value));
    return value;
  }
  void Modify(UINT8 device, UINT8 reg, UINT8 and_mask, UINT8 or_mask) {
    Select(device, reg);
    UINT8 value = Read(reg);
    // WriteReg selects again, so one Modify makes eight accesses: three to select, one read, three
    // to select, one write.
    WriteReg(device, reg, (UINT8)((value & and_mask) | or_mask));
  }
  void WriteReg(UINT8 device, UINT8 reg, UINT8 value) {
    Select(device, reg);
    trace.push_back(Out(0x2F, value));
    regs_[{device, reg}] = value;
  }
  UINT8 Probe() {
    Select(0x0B, 0x07);
    return Read(0x07);
  }
  void EnterConfig() {
    trace.push_back(Out(0x2E, 0x87));
    trace.push_back(Out(0x2E, 0x87));
    config_ = true;
  }
  void Exit() {
    trace.push_back(Out(0x2E, 0xAA));
    config_ = false;
  }

  std::map<std::pair<UINT8, UINT8>, UINT8> regs_;
  bool config_;
  UINT8 ldn_ = 0;
};

class SuperIoBracketTest : public PipelineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SuperIoBracketTest, RunsAroundValidAndRefusedWrites) {
  const bool in_config_mode = GetParam();
  std::map<std::pair<UINT8, UINT8>, UINT8> registers = {{{0x0B, 0xE6}, 0x81}, {{0x0D, 0xF0}, 0x11},
                                                        {{0x08, 0x30}, 0x00}, {{0x08, 0xF5}, 0xFF},
                                                        {{0x08, 0xF6}, 0x33}, {{0x08, 0xF7}, 0xFF}};
  auto &chip = board.machine.SuperIo();
  for (const auto &[key, value] : registers) chip.SetRegister(key.first, key.second, value);

  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused by validation" : "written");
    if (in_config_mode) {
      IoWrite8(0x2E, 0x87);
      IoWrite8(0x2E, 0x87);
      IoWrite8(0x2E, 0x07);
      IoWrite8(0x2F, 0x00);  // logical device 0 selected
    }
    // The chip's registers as they are now (the first round changed some).
    std::map<std::pair<UINT8, UINT8>, UINT8> now;
    for (const auto &[key, value] : registers) now[key] = chip.Register(key.first, key.second);
    ExpectedBracket expected(now, in_config_mode);
    expected.Entry();
    expected.ExitHalf();

    board.machine.Ports().ClearTraces();
    UINT8 data = 1;
    EFI_STATUS status =
        ProcessSetVariable(u"Bracketed", &kVendor, refused ? 0x80 : kNvBsRt, 1, &data);
    EXPECT_EQ(status, refused ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
    EXPECT_EQ(board.machine.Ports().Trace(), expected.trace);
    EXPECT_EQ(chip.InConfigMode(), in_config_mode);
    if (in_config_mode) IoWrite8(0x2E, 0xAA);
  }
}

INSTANTIATE_TEST_SUITE_P(ChipMode, SuperIoBracketTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "InConfigMode" : "Idle"; });

}  // namespace
}  // namespace pipeline_test
