// Feeds the tool's parsers of outside files the input as a file's bytes:
// byte 0 picks the parser, the rest is the file.
//   0  firmware JSON (the variables of a QEMU or virt-firmware store)
//   1  a --board file
//   2  an efivarfs directory entry: a u8 length, the file name, then the
//      file (4 attribute bytes and the data)
//   3  a key file for enroll (certificate, signature list or .auth), read
//      from a file as enroll reads it
//   4  signature lists, as PK, KEK, db and dbx hold them
//   5  a certificate, PEM or DER
// What a parser takes must come out of its writer the same: a JSON file
// written from the variables parsed reads back as those variables, and a
// file name parsed is the name written for the variable it stands for.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/formats/board_file.h"
#include "cli/formats/efivarfs.h"
#include "cli/formats/firmware_json.h"
#include "cli/formats/key_lists.h"
#include "cli/formats/signature_lists.h"
#include "cli/formats/signing.h"

namespace cli {
// The fuzz build carries no well-known certificates.
const std::vector<std::pair<std::string, std::vector<unsigned char>>> &EmbeddedMicrosoftKeys() {
  static const std::vector<std::pair<std::string, std::vector<unsigned char>>> keys;
  return keys;
}
}  // namespace cli

namespace {

constexpr const char *kTarget = "files_fuzz";

[[noreturn]] void Finding(const std::string &what) {
  std::fprintf(stderr, "%s: %s\n", kTarget, what.c_str());
  std::abort();
}

bool SameValues(const std::vector<cli::VariableValue> &a,
                const std::vector<cli::VariableValue> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (!cli::SameId(a[i].id, b[i].id) || a[i].attributes != b[i].attributes ||
        a[i].data != b[i].data || a[i].auth_stamp != b[i].auth_stamp ||
        a[i].auth_digest != b[i].auth_digest)
      return false;
  }
  return true;
}

void FirmwareJson(const std::string &text) {
  std::string error;
  std::optional<std::vector<cli::VariableValue>> values = cli::ParseFirmwareJson(text, &error);
  if (!values) {
    if (error.empty()) Finding("a refused JSON file has no reason");
    return;
  }
  // Only non-volatile variables are written out; an authenticated one with
  // its time stamp (none for a counter-based one) and a 32-byte digest, any
  // other without either.
  std::vector<cli::VariableValue> kept;
  for (cli::VariableValue value : *values) {
    if ((value.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) continue;
    const uint32_t time_based = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
    if (value.attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | time_based)) {
      value.auth_stamp = (value.attributes & time_based) ? value.auth_stamp.value_or(0) : 0;
      value.auth_digest.resize(32, 0);
    } else {
      value.auth_stamp.reset();
      value.auth_digest.clear();
    }
    kept.push_back(value);
  }
  std::optional<std::vector<cli::VariableValue>> again =
      cli::ParseFirmwareJson(cli::FormatFirmwareJson(*values), &error);
  if (!again) Finding("the JSON written from a file's variables is refused: " + error);
  if (!SameValues(kept, *again))
    Finding("the JSON written from a file's variables reads back otherwise");
}

void Efivarfs(const std::vector<uint8_t> &bytes) {
  const size_t length = bytes.empty() ? 0 : bytes[0];
  const std::string name(bytes.begin() + (bytes.empty() ? 0 : 1),
                         bytes.begin() + std::min(bytes.size(), 1 + length));
  std::optional<cli::VariableId> id = cli::ParseEfivarfsFileName(name);
  if (!id) return;
  const std::string written = cli::EfivarfsFileName(*id);
  if (written.empty()) return;  // a name efivarfs cannot show ('/')
  std::optional<cli::VariableId> again = cli::ParseEfivarfsFileName(written);
  if (!again || !cli::SameId(*id, *again))
    Finding("a file name written for a variable reads back otherwise");
}

void KeyFile(const std::vector<uint8_t> &bytes) {
  static const std::string path = "/tmp/files_fuzz." + std::to_string(getpid()) + ".key";
  FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) Finding("cannot write " + path);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  bool is_auth = false;
  std::string error;
  const EFI_GUID owner = {
      0x7D2C1A4E, 0x5F60, 0x4B7A, {0x9C, 0x3D, 0x2E, 0x1F, 0x0A, 0x9B, 0x8C, 0x7D}};
  std::optional<std::vector<uint8_t>> list = cli::LoadKeyFile(path, owner, &is_auth, &error);
  std::remove(path.c_str());
  if (!list) {
    if (error.empty()) Finding("a refused key file has no reason");
    return;
  }
  if (is_auth) return;
  // A certificate or a list becomes signature lists the parser takes.
  size_t bad = 0;
  if (!cli::ParseSignatureLists(*list, &bad)) Finding("a key file became lists that do not parse");
}

void SignatureLists(const std::vector<uint8_t> &bytes) {
  size_t bad = 0;
  std::optional<std::vector<cli::SignatureList>> lists = cli::ParseSignatureLists(bytes, &bad);
  if (!lists && bad > bytes.size()) Finding("a bad list is placed past the data's end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::vector<uint8_t> rest(data + 1, data + size);
  switch (data[0] % 6) {
    case 0:
      FirmwareJson(std::string(rest.begin(), rest.end()));
      break;
    case 1: {
      std::string error;
      if (!cli::ParseBoardSettings(std::string(rest.begin(), rest.end()), &error) && error.empty())
        Finding("a refused board file has no reason");
      break;
    }
    case 2:
      Efivarfs(rest);
      break;
    case 3:
      KeyFile(rest);
      break;
    case 4:
      SignatureLists(rest);
      break;
    default:
      cli::ParseCertificateBytes(rest);
      break;
  }
  return 0;
}
