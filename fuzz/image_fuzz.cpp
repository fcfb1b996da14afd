// Boots the variable service over a flash image taken from the input, then
// reads every variable, writes a few and boots once more over what the
// writes left: the area headers and the choice between the areas, the
// record walk, recovery and compaction, and the defaults stores read from
// the image all see bytes an attacker with flash access could write.
//
// Input byte 0: bit 0 a spare area; bits 1-4 the hand-off record's
// NvramModeFlags (bits 0-3); bit 5 the defaults variables the image holds
// written back as read, changed in one byte and grown by one, so that the
// check of a new defaults image against the current one judges them. The
// rest is the flash, from offset 0 over an erased part of one or two 8 KiB
// areas.
#include <algorithm>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "store/store.h"

namespace {

constexpr const char *kTarget = "image_fuzz";
constexpr size_t kAreaSize = 0x2000;

void Writes(platform::HostBoot &boot, uint8_t fill) {
  platform::VariableClient &client = boot.Client();
  const std::vector<uint8_t> data(24, fill);
  for (UINT32 attributes : {0x7u, 0x47u, 0x0u}) {
    fuzz::PoolWatch watch(boot.Board());
    client.SetVariable(u"FuzzWrite", fuzz::kFuzzVendor, attributes,
                       attributes == 0 ? 0 : data.size(), data.data());
    watch.Check(kTarget);
  }
  // A variable large enough to make a small store compact.
  const std::vector<uint8_t> large(kAreaSize / 2, fill);
  fuzz::PoolWatch watch(boot.Board());
  client.SetVariable(u"FuzzLarge", fuzz::kFuzzVendor, 0x7, large.size(), large.data());
  watch.Check(kTarget);
}

// Each defaults variable as it is, with one byte changed and one longer;
// the service judges each against the image it replaces.
void DefaultsWrites(platform::HostBoot &boot) {
  platform::VariableClient &client = boot.Client();
  for (const char16_t *name : {u"StdDefaults", u"MfgDefaults"}) {
    platform::VariableClient::Value value = client.Read(name, gDefaultsVariableGuid);
    if (value.status != EFI_SUCCESS) continue;
    std::vector<uint8_t> changed = value.data;
    if (!changed.empty()) changed[changed.size() / 2] ^= 0x01;
    std::vector<uint8_t> longer = value.data;
    longer.push_back(0xFF);
    for (const std::vector<uint8_t> *bytes : {&value.data, &changed, &longer}) {
      fuzz::PoolWatch watch(boot.Board());
      client.SetVariable(name, gDefaultsVariableGuid, value.attributes, bytes->size(),
                         bytes->data());
      watch.Check(kTarget);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::MachineScope scope;
  if (size == 0 || size > 1 + 2 * kAreaSize) return 0;
  fuzz::Input input(data, size);
  const uint8_t shape = input.U8();
  const bool spare = shape & 1;
  const uint32_t mode = (shape >> 1) & 0xF;
  std::vector<uint8_t> image = input.Rest();
  image.resize(std::min(image.size(), spare ? 2 * kAreaSize : kAreaSize));

  platform::NvramFlash flash(kAreaSize, spare);
  flash.Part().Load(0, image);
  // An image from outside may hold programmed bytes where the store expects
  // erased ones; programming over them is what the driver's read-back is
  // there to catch, not a finding.
  flash.Part().Permit(platform::FlashRule::kProgramSetsBit);
  platform::HostBootOptions options;
  options.nvram_mode_flags = mode;
  platform::HostBoot boot(fuzz::CurrentMachine(), &flash, options);
  if (EFI_ERROR(boot.StartDriver())) return 0;
  fuzz::ReadEverything(kTarget, boot);
  if (shape & 0x20) DefaultsWrites(boot);
  Writes(boot, image.empty() ? 0x5A : image[image.size() / 2]);
  fuzz::ReadEverything(kTarget, boot);

  boot.PowerCycle();
  if (EFI_ERROR(boot.StartDriver())) return 0;
  fuzz::ReadEverything(kTarget, boot);
  return 0;
}
