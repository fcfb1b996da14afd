#include "cli/service/defaults.h"

#include <stdexcept>

#include "cli/service/store_reader.h"
#include "cli/tool/board_names.h"
#include "platform/nvram_volume.h"
#include "platform/setup_browser.h"
#include "platform/variable_ids.h"
#include "uefi/guids.h"

namespace cli {
namespace {

constexpr uint32_t kNvBsRt = 0x7;

// PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0501,0x0)/Uart(115200,8,N,1)/VenPcAnsi():
// the board's first serial port as a terminal.
std::vector<uint8_t> SerialConsolePath() {
  return {
      0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,  // PciRoot(0)
      0x01, 0x01, 0x06, 0x00, 0x00, 0x1F,                                      // Pci(0x1F,0)
      0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00,  // PNP0501
      0x03, 0x0E, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00,                          // Uart
      0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x01, 0x01,        //  115200 8N1
      0x03, 0x0A, 0x14, 0x00, 0x53, 0x47, 0xC1, 0xE0, 0xBE, 0xF9, 0xD2, 0x11,  // VenPcAnsi
      0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D, 0x7F, 0xFF, 0x04, 0x00,  // End
  };
}

std::vector<uint8_t> Ascii(const char *text) {
  std::vector<uint8_t> bytes;
  for (; *text != '\0'; ++text) bytes.push_back(static_cast<uint8_t>(*text));
  bytes.push_back(0);
  return bytes;
}

// The store image of Variables: the data of a "StdDefaults".
std::vector<uint8_t> InnerDefaultsImage(const std::vector<DefaultVariable> &variables) {
  std::vector<ImageRecord> inner;
  for (const DefaultVariable &variable : variables)
    inner.push_back({reinterpret_cast<const CHAR16 *>(variable.name),
                     variable.guid != nullptr ? variable.guid : &gEfiGlobalVariableGuid,
                     variable.attributes, &variable.data});
  return RecordStoreImage(inner);
}

std::vector<uint8_t> BuildBuiltInDefaults() { return DefaultsImage(StandardDefaults()); }

// What the factory leaves for Secure Boot: the setup settings the mode
// state reads at start-up (without them authenticated writes stay
// refused) and setup mode. The board's manufacturing switch (CMOS register
// 0x78, bit 2) lets the settings be written; it is closed again after.
void ProvisionSecureBoot(Session &session) {
  constexpr uint8_t kCmosSecureBootRegister = 0x78;
  constexpr uint8_t kManufacturingSwitch = 0x04;
  session.SetCmos(kCmosSecureBootRegister, kManufacturingSwitch);
  session.Set(u"SecureBootSetup", platform::kSecureBootSetupGuid, kNvBsRt,
              {0x00, 0x01, 0x01, 0x01, 0x04, 0x04, 0x04});
  session.SetCmos(kCmosSecureBootRegister, 0);
  session.Set(u"DeploymentModeNv", platform::kDeploymentModeNvGuid, kNvBsRt, {0x01});
}

// What the board's setup leaves: "Setup" with password protection on, and
// the setup browser's state without passwords.
void ProvisionSetup(Session &session) {
  std::vector<uint8_t> setup(kSetupVariableReadSize, 0);
  setup[kSetupProtectionSwitchOffset] = 1;
  session.Set(u"Setup", kSetupVariableGuid, kNvBsRt, setup);
  session.Set(u"ZORUIBSetup", kSetupBrowserStateGuid, kNvBsRt, platform::BrowserState());
}

}  // namespace

std::vector<DefaultVariable> StandardDefaults() {
  return {
      {u"PlatformLang", kNvBsRt, Ascii("en-US")}, {u"Lang", kNvBsRt, Ascii("eng")},
      {u"Timeout", kNvBsRt, {0x05, 0x00}},        {u"ConOut", kNvBsRt, SerialConsolePath()},
      {u"ConIn", kNvBsRt, SerialConsolePath()},   {u"ErrOut", kNvBsRt, SerialConsolePath()},
  };
}

const std::vector<uint8_t> &StandardDefaultsImage() {
  static const std::vector<uint8_t> image = InnerDefaultsImage(StandardDefaults());
  return image;
}

std::vector<uint8_t> DefaultsImage(const std::vector<DefaultVariable> &variables) {
  const std::vector<uint8_t> standard = InnerDefaultsImage(variables);
  return RecordStoreImage(
      {{kStdDefaultsName, &kDefaultsVariableGuid, kStdDefaultsAttributes, &standard}});
}

const std::vector<uint8_t> &BuiltInDefaults() {
  static const std::vector<uint8_t> image = BuildBuiltInDefaults();
  return image;
}

std::vector<uint8_t> BlankImage(uint64_t area_size, bool with_spare, AreaLayout *layout) {
  std::vector<uint8_t> image = platform::EmptyArea(area_size);
  *layout = AreaLayout{};
  layout->size = area_size;
  if (with_spare) {
    image.resize(2 * area_size, 0xFF);
    layout->spare_offset = area_size;
  }
  return image;
}

std::vector<uint8_t> FactoryImage(uint64_t area_size, bool with_spare, SessionSettings settings,
                                  EFI_STATUS *status, bool *power_lost) {
  AreaLayout layout;
  std::vector<uint8_t> image = BlankImage(area_size, with_spare, &layout);
  settings.phase = Phase::kDxe;
  settings.builtin_defaults = BuiltInDefaults();
  Session session(image, layout, std::move(settings));
  *status = session.Start();
  if (!EFI_ERROR(*status) && !session.PowerLost()) ProvisionSecureBoot(session);
  if (!EFI_ERROR(*status) && !session.PowerLost()) ProvisionSetup(session);
  bool lost = session.PowerLost();
  if (power_lost != nullptr) *power_lost = lost;
  if (EFI_ERROR(*status) && !lost) return image;
  return std::vector<uint8_t>(session.Content().begin(), session.Content().end());
}

}  // namespace cli
