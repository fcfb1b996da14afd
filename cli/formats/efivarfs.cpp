#include "cli/formats/efivarfs.h"

#include <filesystem>

#include "cli/tool/guids.h"
#include "cli/image/image_file.h"
#include "cli/tool/values.h"

namespace cli {

namespace fs = std::filesystem;

std::string EfivarfsFileName(const VariableId &id) {
  if (id.name.empty() || id.name.find(u'/') != std::u16string::npos) return {};
  return Utf16ToUtf8(id.name) + "-" + FormatGuid(id.guid);
}

std::optional<VariableId> ParseEfivarfsFileName(const std::string &file_name) {
  constexpr size_t kGuidText = 36;
  if (file_name.size() < kGuidText + 2 || file_name[file_name.size() - kGuidText - 1] != '-')
    return std::nullopt;
  std::optional<EFI_GUID> guid = ParseGuid(file_name.substr(file_name.size() - kGuidText));
  std::optional<std::u16string> name =
      Utf8ToUtf16(std::string_view(file_name).substr(0, file_name.size() - kGuidText - 1));
  if (!guid || !name || name->empty() || name->find(u'\0') != std::u16string::npos)
    return std::nullopt;
  return VariableId{*name, *guid};
}

bool WriteEfivarfsFile(const std::string &directory, const EfivarfsEntry &entry,
                       std::string *error) {
  std::string file_name = EfivarfsFileName(entry.id);
  if (file_name.empty()) {
    *error = "\"" + Utf16ToUtf8(entry.id.name) + "\" cannot be a file name";
    return false;
  }
  std::vector<uint8_t> bytes(4);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(entry.attributes >> (8 * i));
  bytes.insert(bytes.end(), entry.data.begin(), entry.data.end());
  FileError file_error;
  if (!ReplaceFile((fs::path(directory) / file_name).string(), bytes, false, &file_error)) {
    *error = file_error.message;
    return false;
  }
  return true;
}

}  // namespace cli
