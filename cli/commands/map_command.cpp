// map: the picture of the areas and their records.
#include <CLI/CLI.hpp>

#include "cli/commands/handlers.h"
#include "cli/image/image_file.h"
#include "cli/picture/image_report.h"
#include "cli/tool/output_file.h"
#include "cli/picture/store_map.h"
#include "cli/picture/store_picture.h"
#include "cli/picture/store_report.h"
#include "cli/tool/tool.h"

namespace cli {

void MapOptions(CLI::App *command, MapArgs &args) {
  AddTextOption(command, "--svg", args.svg,
                "Write the picture as an SVG file ('-': standard output)")
      ->type_name("FILE");
}

int MapCommand(Tool &tool, const MapArgs &args) {
  // The image as it was read, before the boot changed anything (as check
  // reads it); in a shell, the flash as the session has left it so far.
  std::span<const uint8_t> image =
      tool.in_shell() ? tool.session().Content() : std::span<const uint8_t>(tool.original());
  ImageReport report = InspectAreas(image, tool.layout());
  StorePicture picture;
  picture.title = tool.globals().image + ": NVRAM areas";
  const platform::FirmwareImage &firmware = tool.firmware();
  const bool whole = IsWholeImage(firmware, tool.layout());
  if (whole) {
    picture.title = tool.globals().image + ": the image and its NVRAM areas";
    ImagePicture layout;
    layout.size = image.size();
    for (const platform::FlashRegion &region : firmware.regions)
      layout.regions.push_back({region.name + " region", region.offset, region.size, "region"});
    for (const platform::ImageVolume &volume : firmware.volumes) {
      if (volume.depth != 0) continue;
      const std::string role = AreaRole(volume, tool.layout());
      layout.volumes.push_back({"volume " + platform::FileSystemName(volume.file_system) +
                                    (role.empty() ? "" : ", the NVRAM " + role + " area"),
                                volume.place.offset, volume.length,
                                role.empty() ? "volume" : role});
    }
    picture.image = layout;
  }
  picture.areas.push_back({"main", report.main.offset, tool.layout().size,
                           AreaState(report.main, !report.spare_picked), !report.spare_picked});
  if (report.spare)
    picture.areas.push_back({"spare", report.spare->offset, tool.layout().size,
                             AreaState(*report.spare, report.spare_picked), report.spare_picked});
  if (std::optional<AreaMap> map = MapAreaRecords(image, tool.layout())) picture.store = map->store;

  json object{
      {"command", "map"},
      {"status", "EFI_SUCCESS"},
      {"main_area", AreaJson(report.main, !report.spare_picked)},
      {"spare_area", report.spare ? AreaJson(*report.spare, report.spare_picked) : json(nullptr)}};
  if (whole) object["image"] = ImageLayoutJson(firmware, tool.layout());
  if (picture.store) {
    object["store"] = CensusJson(CensusOf(*picture.store));
    json records = json::array();
    for (const RecordSpan &record : picture.store->records) {
      json item{
          {"offset", record.offset}, {"size", record.size}, {"kind", RecordKindName(record.kind)}};
      if (!record.name.empty()) item["name"] = record.name;
      records.push_back(item);
    }
    object["records"] = records;
  }
  if (!args.svg) {
    tool.Result(object, PictureText(picture));
    return kExitOk;
  }
  std::string svg = PictureSvg(picture);
  if (std::optional<int> code = WriteOutput(tool, "map", *args.svg, svg)) return *code;
  if (args.svg == "-") return kExitOk;
  object["svg"] = *args.svg;
  tool.Result(object, "wrote " + *args.svg + "\n");
  return kExitOk;
}

}  // namespace cli
