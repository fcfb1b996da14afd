// migrate and install-areas: the firmware-update side of the service. Both
// hand their work to the service's whole-store update protocol, called the
// way the board's SMM firmware-update code calls it.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstring>

#include "cli/commands/handlers.h"
#include "cli/image/image_file.h"
#include "cli/image/area_ranges.h"
#include "cli/image/image_layout.h"
#include "cli/tool/numbers.h"
#include "cli/tool/output_file.h"
#include "cli/tool/status.h"
#include "cli/service/store_reader.h"
#include "cli/tool/tool.h"
#include "platform/firmware_update.h"
#include "platform/nvram_flash.h"
#include "platform/nvram_volume.h"
#include "uefi/guids.h"

namespace cli {
namespace {

bool SameId(const VariableId &a, const VariableId &b) {
  return a.name == b.name && std::memcmp(&a.guid, &b.guid, sizeof(EFI_GUID)) == 0;
}

bool Holds(const std::vector<VariableId> &list, const VariableId &id) {
  return std::any_of(list.begin(), list.end(),
                     [&](const VariableId &other) { return SameId(other, id); });
}

// Whether an update carries the variable: an essential one, "BootOrder",
// or a boot option it lists.
bool Preserved(const VariableId &id, const std::vector<uint8_t> &boot_order) {
  if (EssentialVariable(id)) return true;
  if (!BootOptionVariable(id)) return false;
  if (id.name == u"BootOrder") return true;
  const uint64_t number = std::stoul(std::string(id.name.begin() + 4, id.name.end()), nullptr, 16);
  for (size_t at = 0; at + 1 < boot_order.size(); at += 2) {
    if ((boot_order[at] | boot_order[at + 1] << 8) == number) return true;
  }
  return false;
}

}  // namespace

void MigrateOptions(CLI::App *command, MigrateArgs &args) {
  command
      ->add_option("NEW_IMAGE", args.new_image,
                   "The new firmware's SPI image, or just its NVRAM area")
      ->required()
      ->type_name("");
  AddTextOption(command, "--new-area", args.new_area,
                "Where the NVRAM area lies in NEW_IMAGE (default: found as --area finds it)")
      ->type_name("OFFSET:SIZE[:SPARE_OFFSET]");
  AddTextOption(command, "--out", args.out, "Write the result here (default: NEW_IMAGE in place)")
      ->type_name("FILE");
  command->add_flag("--dry-run", args.dry_run, "Only report what would be carried");
  command->add_flag("--write-back", args.write_back,
                    "Also give the current store the new area's records (same size required)");
}

std::optional<int> CheckMigrate(Tool &tool, MigrateArgs &args) {
  if (args.new_area) {
    std::string error;
    args.new_layout = ParseAreaOption(*args.new_area, &error);
    if (!args.new_layout) return tool.Usage("--new-area: " + error);
  }
  return std::nullopt;
}

int MigrateCommand(Tool &tool, const MigrateArgs &args) {
  const char *kName = "migrate";
  FileError file_error;
  std::optional<std::vector<uint8_t>> file =
      ReadWholeFile(args.new_image, &file_error, ImageFileLimits());
  if (!file) return tool.Error(kName, file_error.message, kExitImage);

  AreaLayout layout;
  const platform::FirmwareImage target = platform::ParseFirmwareImage(*file);
  if (args.new_layout) {
    layout = *args.new_layout;
  } else {
    std::string why;
    std::optional<AreaLayout> found = LocateAreas(target, &why);
    if (!found) return tool.Error(kName, args.new_image + ": " + why, kExitImage);
    layout = *found;
  }
  if (std::optional<std::string> wrong = CheckLayout(layout, file->size()))
    return tool.Error(kName, args.new_image + ": " + *wrong, kExitImage);
  // --new-area names the range; what it holds decides whether it is
  // written. With --reinit-area a range that holds something else is made
  // a fresh area first (the main area an empty store, the spare erased).
  if (args.new_layout) {
    std::optional<std::string> why = ForeignAreaContent(target, layout, "--reinit-area");
    if (why && !tool.globals().reinit_area)
      return tool.Error(kName, args.new_image + ": " + *why, kExitImage, *why);
    if (why) {
      const std::vector<uint8_t> fresh = platform::EmptyArea(layout.size);
      std::copy(fresh.begin(), fresh.end(), file->begin() + static_cast<ptrdiff_t>(layout.offset));
      if (layout.spare_offset)
        std::fill_n(file->begin() + static_cast<ptrdiff_t>(*layout.spare_offset), layout.size,
                    0xFF);
      tool.Note("--reinit-area: " + args.new_image + " " + Hex(layout.offset) + ":" +
                Hex(layout.size) + " is taken as a fresh area");
    }
  }
  // Of a pair of areas, the one in use.
  uint64_t offset = layout.offset;
  if (layout.spare_offset) {
    std::span<const uint8_t> main(file->data() + layout.offset, layout.size);
    std::span<const uint8_t> spare(file->data() + *layout.spare_offset, layout.size);
    if (!platform::PreferMainArea(main, spare)) offset = *layout.spare_offset;
  }
  std::vector<uint8_t> area(file->begin() + offset, file->begin() + offset + layout.size);
  if (platform::AreaHeaderLength(area) == 0)
    return tool.Error(kName, args.new_image + ": no NVRAM area at " + Hex(offset), kExitImage);

  Session &session = tool.session();
  const StoreReader stores(session);
  std::vector<VariableId> current;
  EFI_STATUS listed = session.List(&current);
  if (EFI_ERROR(listed)) return tool.Fail(kName, "GetNextVariableName", listed);
  std::vector<uint8_t> boot_order;
  uint32_t attributes = 0;
  session.Get(u"BootOrder", gEfiGlobalVariableGuid, &attributes, &boot_order);
  std::vector<uint8_t> original = area;
  const std::vector<VariableId> before = AreaImageVariables(area);

  const bool write_back = args.write_back && !args.dry_run;
  if (args.write_back && args.dry_run && stores.MainStoreSize() &&
      area.size() != *stores.MainStoreSize()) {
    return tool.Fail(kName, "the write-back into the current store", EFI_BAD_BUFFER_SIZE,
                     "the new area is " + Hex(area.size()) + " bytes, the store " +
                         Hex(*stores.MainStoreSize()));
  }
  platform::FirmwareUpdate update(session.Board());
  EFI_STATUS status = update.MigrateInto(area, write_back);
  if (write_back && (status == EFI_SUCCESS || session.PowerLost())) tool.Keep();
  if (EFI_ERROR(status)) {
    std::string why;
    if (status == EFI_BAD_BUFFER_SIZE && stores.MainStoreSize())
      why = "the new area is " + Hex(area.size()) + " bytes, the store " +
            Hex(*stores.MainStoreSize());
    if (status == EFI_VOLUME_CORRUPTED) why = "the new area's firmware volume does not fill it";
    return tool.Fail(kName, write_back ? "the migration with write-back" : "the migration", status,
                     why);
  }

  const std::vector<VariableId> after = AreaImageVariables(area);
  json carried = json::array(), kept = json::array();
  std::string text;
  // A variable of the new image whose value changed was replaced by the
  // carried one (the Secure Boot mode that comes with the keys).
  for (const VariableId &id : after) {
    if (!Holds(before, id) || AreaImageValue(original, id) != AreaImageValue(area, id)) {
      carried.push_back(VariableJson(id));
      text += "carried " + VariableText(id) + "\n";
    }
  }
  for (const VariableId &id : before) {
    if (Holds(current, id) && Preserved(id, boot_order) && Holds(after, id) &&
        AreaImageValue(original, id) == AreaImageValue(area, id)) {
      kept.push_back(VariableJson(id));
      text += "kept the new image's own " + VariableText(id) + "\n";
    }
  }

  std::string written;
  if (!args.dry_run && (!args.write_back || args.out)) {
    std::copy(area.begin(), area.end(), file->begin() + offset);
    const std::string target = args.out.value_or(args.new_image);
    if (std::optional<int> code = WriteOutput(tool, kName, target, *file)) return *code;
    written = target;
    text += "wrote " + target + "\n";
  }
  if (write_back) text += "the current store now holds the new area's records\n";
  json result = {{"command", kName}, {"status", "EFI_SUCCESS"}, {"carried", carried},
                 {"kept", kept},     {"dry_run", args.dry_run}, {"write_back", write_back}};
  if (!written.empty()) result["file"] = written;  // the file written, as get --out names it
  tool.Result(result, text);
  return kExitOk;
}

void InstallAreasOptions(CLI::App *command, InstallAreasArgs &args) {
  command->add_option("--main", args.main_offset, "Offset of the new main area in the image")
      ->required()
      ->type_name("OFFSET");
  AddValueOption(command, "--spare", args.spare_offset, "Offset of the new spare area (erased)")
      ->type_name("OFFSET");
  command->add_option("--size", args.size, "Bytes per area")->required()->type_name("BYTES");
  AddTextOption(command, "--write", args.write_file,
                "First write this NVRAM area image (--size bytes) at --main through the flash "
                "service, as an updater does while the store runs (--main may then be the area "
                "in use)")
      ->type_name("AREA_FILE");
}

std::optional<int> CheckInstallAreas(Tool &tool, InstallAreasArgs &args) {
  std::optional<uint64_t> main = ParseSize(args.main_offset);
  std::optional<uint64_t> size = ParseSize(args.size);
  if (args.spare_offset) {
    args.spare = ParseSize(*args.spare_offset);
    if (!args.spare) return tool.Usage("--spare takes an offset, not '" + *args.spare_offset + "'");
  }
  if (!main) return tool.Usage("--main takes an offset, not '" + args.main_offset + "'");
  if (!size) return tool.Usage("--size takes a number of bytes, not '" + args.size + "'");
  args.main = *main;
  args.area_size = *size;
  return std::nullopt;
}

int InstallAreasCommand(Tool &tool, const InstallAreasArgs &args) {
  const char *kName = "install-areas";
  AreaLayout layout{args.main, args.area_size, args.spare};
  Session &session = tool.session();
  if (std::optional<std::string> wrong = CheckLayout(layout, session.Content().size()))
    return tool.Usage("the new areas: " + *wrong);

  std::optional<std::vector<uint8_t>> written;
  if (args.write_file) {
    FileError file_error;
    written = ReadWholeFile(*args.write_file, &file_error, ImageFileLimits());
    if (!written) return tool.Error(kName, file_error.message, kExitImage);
    if (written->size() != args.area_size)
      return tool.Usage("--write: " + *args.write_file + " is " + Hex(written->size()) +
                        " bytes, not the --size of " + Hex(args.area_size));
  }
  const EFI_PHYSICAL_ADDRESS base = reinterpret_cast<uintptr_t>(session.Content().data());
  platform::FirmwareUpdate update(session.Board());
  if (written) {
    // The store has booted and keeps its image: the area changes under it.
    EFI_STATUS wrote = update.WriteFlash(base + args.main, *written);
    if (EFI_ERROR(wrote)) {
      if (session.PowerLost()) tool.Keep();
      return tool.Fail(kName, "the write of " + *args.write_file, wrote);
    }
  }
  EFI_STATUS status =
      update.InstallAreas(base + args.main, args.spare ? base + *args.spare : 0, args.area_size);
  if (status == EFI_SUCCESS || session.PowerLost()) tool.Keep();
  if (EFI_ERROR(status)) {
    std::string why;
    if (status == EFI_SECURITY_VIOLATION)
      why =
          "the new areas must lie apart from the store's current ones (or the main area be the "
          "one in use, rewritten with a complete store), the spare must be erased and the main "
          "area must hold the NVRAM file filling it";
    if (status == EFI_INCOMPATIBLE_VERSION)
      why =
          "the new area's \"Setup\" ends before byte 3208, the password-protection switch the "
          "board has on";
    return tool.Fail(kName, "the switch to the new areas", status, why);
  }
  const std::string area = Hex(args.main) + ":" + Hex(args.area_size) +
                           (args.spare ? ":" + Hex(*args.spare) : std::string());
  tool.Result({{"command", kName}, {"status", "EFI_SUCCESS"}, {"area", area}},
              "the store now lives in the new areas; use --area " + area + " from now on\n");
  return kExitOk;
}

}  // namespace cli
