// Writes variables on a flash-backed store while the input fails flash
// programs and erases and cuts the power at points it chooses, and holds
// the service to its promise: every write it acknowledged is kept, a write
// that failed or was cut leaves the old value or the new one, and nothing
// else changes, before and after a power cycle.
//
// Input: byte 0 picks the area size (bit 0: 8 KiB, else 16 KiB); then
// operations of four bytes each: an operation byte, then A, B and C.
//   0 set variable A%8 to B*8 bytes of C       4 fail the (A+1)th program
//   1 append B bytes of C to variable A%8         (B bit 0: and every later)
//   2 delete variable A%8                       5 the same for erases
//   3 set variable A%8 with B bytes of C,      6 cut the power at flash
//     the essential ones included                 event A+256*B+1, tear C
//                                               7 power cycle and boot
// Variables 0-5 are under a vendor GUID; 6 and 7 are "ConOut" and
// "Boot0001", which a full store must still take.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "support/report.h"
#include "uefi/guids.h"

namespace {

constexpr const char *kTarget = "fault_fuzz";
using Value = std::optional<std::vector<uint8_t>>;

struct Variable {
  std::u16string name;
  EFI_GUID guid;
};

Variable VariableOf(unsigned index) {
  if (index == 6) return {u"ConOut", gEfiGlobalVariableGuid};
  if (index == 7) return {u"Boot0001", gEfiGlobalVariableGuid};
  return {u"FaultVar" + std::u16string(1, static_cast<char16_t>(u'0' + index)), fuzz::kFuzzVendor};
}

// What the service promised: the value of each variable, and for a write
// that did not succeed, the value it was to write (either may be there).
struct Model {
  std::map<unsigned, Value> committed;
  std::map<unsigned, Value> pending;
};

Value Read(platform::HostBoot &boot, unsigned index) {
  const Variable v = VariableOf(index);
  platform::VariableClient::Value value = boot.Client().Read(v.name, v.guid);
  if (value.status == EFI_NOT_FOUND) return std::nullopt;
  if (value.status != EFI_SUCCESS)
    fuzz::Finding(kTarget, "a variable cannot be read: status " + std::to_string(value.status));
  return value.data;
}

std::string Describe(const Value &value) {
  return value ? std::to_string(value->size()) + " bytes" : std::string("absent");
}

// A compaction that kept only the essential variables reports each one it
// left out (its GUID and name, then the name of the variable the room was
// made for): those are gone by the service's own account.
void ForgetDropped(platform::HostBoot &boot, Model &model, size_t *seen) {
  const std::vector<platform::StatusCodeRecord> &records = boot.Board().StatusCodes().Records();
  for (; *seen < records.size(); ++*seen) {
    const platform::StatusCodeRecord &record = records[*seen];
    if (record.value != STATUS_CODE_VARIABLE_DROPPED) continue;
    for (unsigned index = 0; index < 8; ++index) {
      const Variable v = VariableOf(index);
      std::vector<uint8_t> expected(sizeof(EFI_GUID));
      std::memcpy(expected.data(), &v.guid, sizeof(EFI_GUID));
      for (char16_t unit : v.name) {
        expected.push_back(static_cast<uint8_t>(unit));
        expected.push_back(static_cast<uint8_t>(unit >> 8));
      }
      expected.push_back(0);
      expected.push_back(0);
      if (record.extended.size() >= expected.size() &&
          std::equal(expected.begin(), expected.end(), record.extended.begin())) {
        model.committed[index].reset();
        model.pending.erase(index);
      }
    }
  }
}

void Verify(platform::HostBoot &boot, Model &model, const char *when) {
  for (auto &[index, expected] : model.committed) {
    const Value seen = Read(boot, index);
    auto pending = model.pending.find(index);
    if (seen == expected) continue;
    if (pending != model.pending.end() && seen == pending->second) {
      expected = seen;
      continue;
    }
    fuzz::Finding(kTarget, std::string(when) + ": variable " + std::to_string(index) + " is " +
                               Describe(seen) + ", not the " + Describe(expected) +
                               " last acknowledged");
  }
  model.pending.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::MachineScope scope;
  fuzz::Input input(data, size);
  const size_t area = (input.U8() & 1) ? 0x2000 : 0x4000;
  platform::NvramFlash flash(area, true);
  flash.FormatArea(flash.MainOffset());
  platform::FlashDevice &part = flash.Part();
  // The Secure Boot mode variables the pre-boot stand-in creates at every
  // boot are volatile: they change nothing on flash and took a fifth of
  // an input's time, each power cycle a boot.
  platform::HostBootOptions options;
  options.secure_boot_variables = false;
  auto boot = std::make_unique<platform::HostBoot>(fuzz::CurrentMachine(), &flash, options);
  if (EFI_ERROR(boot->StartDriver())) fuzz::Finding(kTarget, "start-up over a fresh store failed");

  Model model;
  for (unsigned index = 0; index < 8; ++index) model.committed[index] = Read(*boot, index);
  bool faults = false;
  size_t codes_seen = 0;
  auto power_cycle = [&] {
    part.ClearFaults();
    part.DisarmPowerLoss();
    faults = false;
    boot.reset();
    boot = std::make_unique<platform::HostBoot>(fuzz::CurrentMachine(), &flash, options);
    codes_seen = 0;
    if (EFI_ERROR(boot->StartDriver())) fuzz::Finding(kTarget, "start-up after a cut failed");
    ForgetDropped(*boot, model, &codes_seen);
    Verify(*boot, model, "after a power cycle");
  };

  for (int steps = 0; steps < 64 && input.Left() >= 4; ++steps) {
    const uint8_t op = input.U8() & 7, a = input.U8(), b = input.U8(), c = input.U8();
    const unsigned index = op <= 2 ? a % 6 : a % 8;
    const Variable v = VariableOf(index);
    Value next = model.committed[index];
    UINT32 attributes = 0x7;
    std::vector<uint8_t> bytes;
    switch (op) {
      case 0:
      case 3:
        bytes.assign(op == 0 ? size_t{b} * 8 : b, c);
        next = bytes.empty() ? Value() : Value(bytes);
        break;
      case 1:
        attributes |= 0x40;
        bytes.assign(b, c);
        {
          // An append of nothing to a variable that is absent creates it empty.
          std::vector<uint8_t> grown = next.value_or(std::vector<uint8_t>{});
          grown.insert(grown.end(), bytes.begin(), bytes.end());
          next = grown;
        }
        break;
      case 2:
        next.reset();
        break;
      case 4:
      case 5:
        part.InjectFault(
            op == 4 ? platform::FlashOp::kProgram : platform::FlashOp::kErase, a + 1u,
            (b & 1) ? platform::FaultMode::kPersistent : platform::FaultMode::kTransient);
        faults = true;
        continue;
      case 6:
        part.ArmPowerLoss(platform::CutAt::kAnyEvent, a + 256u * b + 1u, c);
        faults = true;
        continue;
      default:
        power_cycle();
        continue;
    }
    fuzz::PoolWatch watch(boot->Board());
    const EFI_STATUS status =
        boot->Client().SetVariable(v.name, v.guid, attributes, bytes.size(), bytes.data());
    watch.Check(kTarget);
    if (status == EFI_SUCCESS) {
      model.committed[index] = next;
    } else if (faults || part.PowerLost()) {
      model.pending[index] = next;
    } else if (status == EFI_OUT_OF_RESOURCES && op != 2) {
      // A full store refuses and changes nothing.
    } else if (!(status == EFI_NOT_FOUND && op == 2)) {
      model.pending[index] = next;
    }
    ForgetDropped(*boot, model, &codes_seen);
    if (part.PowerLost())
      power_cycle();
    else
      Verify(*boot, model, "after the write");
  }
  power_cycle();
  return 0;
}
