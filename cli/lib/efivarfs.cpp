#include "cli/lib/efivarfs.h"

#include <algorithm>
#include <filesystem>

#include "cli/lib/guids.h"
#include "cli/lib/image_file.h"
#include "cli/lib/values.h"

namespace cli {

namespace fs = std::filesystem;

std::string EfivarfsFileName(const VariableId &id) {
  if (id.name.empty() || id.name.find(u'/') != std::u16string::npos) return {};
  return Utf16ToUtf8(id.name) + "-" + FormatGuid(id.guid);
}

std::optional<VariableId> ParseEfivarfsFileName(const std::string &file_name) {
  constexpr size_t kGuidText = 36;
  // The 2 stands for the dash and at least one byte of name. "My-Var-" followed by a GUID splits
  // at the last dash before the GUID and gives "My-Var".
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
  // Shifting fixes the byte order whatever the host's: attributes 7 become 07 00 00 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(entry.attributes >> (8 * i));
  bytes.insert(bytes.end(), entry.data.begin(), entry.data.end());
  FileError file_error;
  if (!ReplaceFile((fs::path(directory) / file_name).string(), bytes, false, &file_error)) {
    *error = file_error.message;
    return false;
  }
  return true;
}

std::optional<std::vector<EfivarfsEntry>> ReadEfivarfsDirectory(const std::string &directory,
                                                                std::string *error) {
  std::error_code code;
  fs::directory_iterator it(directory, code);
  if (code) {
    *error = directory + ": " + code.message();
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const fs::directory_entry &entry : it) {
    if (entry.is_regular_file(code)) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<EfivarfsEntry> entries;
  for (const std::string &file_name : names) {
    std::optional<VariableId> id = ParseEfivarfsFileName(file_name);
    if (!id) {
      *error = (fs::path(directory) / file_name).string() + ": not a Name-GUID variable file";
      return std::nullopt;
    }
    FileError file_error;
    std::optional<std::vector<uint8_t>> bytes =
        ReadWholeFile((fs::path(directory) / file_name).string(), &file_error,
                      FileLimits{kMaximumVariableFileSize, "a variable file can be (4 attribute "
                                                           "bytes and 0xFFFF bytes of data)"});
    if (!bytes) {
      *error = file_error.message;
      return std::nullopt;
    }
    if (bytes->size() < 4) {
      *error = (fs::path(directory) / file_name).string() + ": shorter than its 4 attribute bytes";
      return std::nullopt;
    }
    EfivarfsEntry entry;
    entry.id = *id;
    entry.attributes = static_cast<uint32_t>((*bytes)[0]) | (*bytes)[1] << 8 | (*bytes)[2] << 16 |
                       static_cast<uint32_t>((*bytes)[3]) << 24;
    entry.data.assign(bytes->begin() + 4, bytes->end());
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace cli
