#include "cli/service/store_reader.h"
#include "cli/service/store_snapshot.h"

#include <algorithm>

#include <cstring>

#include "cli/image/areas.h"
#include "cli/service/defaults.h"
#include "cli/image/image_file.h"
#include "cli/image/image_layout.h"
#include "cli/image/image_volumes.h"
#include "cli/tool/output.h"
#include "cli/tool/status.h"
#include "cli/picture/store_report.h"

namespace cli {

bool SameId(const VariableId &a, const VariableId &b) {
  return a.name == b.name && std::memcmp(&a.guid, &b.guid, sizeof(EFI_GUID)) == 0;
}

EFI_STATUS TakeSnapshot(Session &session, std::vector<VariableValue> *values) {
  std::vector<VariableId> ids;
  EFI_STATUS status = session.List(&ids);
  if (EFI_ERROR(status)) return status;
  values->clear();
  for (const VariableId &id : ids) {
    VariableValue value;
    value.id = id;
    status = session.Get(id.name, id.guid, &value.attributes, &value.data);
    if (EFI_ERROR(status)) return status;
    if ((value.attributes & 0x30) != 0) {
      value.auth_stamp = StoreReader(session).AuthStamp(id.name, id.guid);
      value.auth_digest =
          StoreReader(session).AuthDigest(id.name, id.guid).value_or(std::vector<uint8_t>{});
    }
    values->push_back(std::move(value));
  }
  return EFI_SUCCESS;
}

bool SnapshotOfImage(Tool &tool, const std::string &path, std::vector<VariableValue> *values,
                     std::string *error) {
  FileError file_error;
  std::optional<std::vector<uint8_t>> image = ReadWholeFile(path, &file_error, ImageFileLimits());
  if (!image) {
    *error = file_error.message;
    return false;
  }
  if (image->empty() || image->size() % kAreaAlignment != 0) {
    *error = path + ": not an NVRAM image: its size " + Hex(image->size()) +
             " is not a non-zero multiple of 4 KiB";
    return false;
  }
  const platform::FirmwareImage firmware = platform::ParseFirmwareImage(*image);
  std::string why;
  std::optional<AreaLayout> found = LocateAreas(firmware, &why);
  if (!found) {
    *error = path + ": " + why;
    return false;
  }
  AreaLayout layout = *found;
  if (std::optional<std::string> reason = CheckLayout(layout, image->size())) {
    *error = path + ": " + *reason;
    return false;
  }
  ImageReport areas = InspectAreas(*image, layout);
  auto cut_short = [&](uint64_t offset) {
    return HeaderOfCutRewrite(std::span<const uint8_t>(*image).subspan(offset, layout.size),
                              !firmware.has_descriptor && firmware.volumes.empty());
  };
  auto erased = [&](uint64_t offset) {
    const std::span<const uint8_t> area = std::span<const uint8_t>(*image).subspan(offset, layout.size);
    return std::all_of(area.begin(), area.end(), [](uint8_t byte) { return byte == 0xFF; });
  };
  const bool blank = erased(layout.offset) && (!layout.spare_offset || erased(*layout.spare_offset));
  if (!areas.main.header_valid && !(areas.spare && areas.spare->header_valid) &&
      !cut_short(layout.offset) && !(layout.spare_offset && cut_short(*layout.spare_offset)) &&
      !blank) {
    *error = path + ": not an NVRAM image: no firmware volume of " + Hex(layout.size) + " bytes";
    return false;
  }
  // Booted with its own volumes: its defaults, not those of the tool's image.
  SessionSettings settings = tool.Settings(Phase::kDxe, std::nullopt, false);
  settings.builtin_defaults = BuiltInDefaults();
  OfferVolumes(firmware, VolumesForBoot(firmware), &settings);
  Session session(*image, layout, std::move(settings));
  EFI_STATUS status = session.Start();
  if (!EFI_ERROR(status)) status = TakeSnapshot(session, values);
  if (EFI_ERROR(status)) {
    *error = path + ": the variable service did not answer: " + DescribeStatus(status);
    return false;
  }
  return true;
}

}  // namespace cli
