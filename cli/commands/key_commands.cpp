// The Secure Boot commands: keys (the mode state and the key databases)
// and enroll (signature lists written as time-based authenticated writes).
#include <CLI/CLI.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <cstdio>
#include <sstream>

#include "cli/tool/guids.h"
#include "cli/commands/handlers.h"
#include "cli/formats/key_lists.h"
#include "cli/formats/signature_lists.h"
#include "cli/tool/output.h"
#include "cli/formats/signing.h"
#include "cli/tool/status.h"
#include "cli/service/store_reader.h"
#include "cli/tool/tool.h"
#include "cli/tool/values.h"
#include "platform/variable_ids.h"
#include "uefi/guids.h"

namespace cli {
namespace {

constexpr uint32_t kTimeAuthenticated = 0x27;  // NV|BS|RT|AT

struct Database {
  const char16_t *name;
  const EFI_GUID *guid;
};
const Database kDatabases[] = {
    {u"PK", &gEfiGlobalVariableGuid},         {u"KEK", &gEfiGlobalVariableGuid},
    {u"db", &gEfiImageSecurityDatabaseGuid},  {u"dbx", &gEfiImageSecurityDatabaseGuid},
    {u"dbt", &gEfiImageSecurityDatabaseGuid}, {u"dbr", &gEfiImageSecurityDatabaseGuid}};

std::optional<uint8_t> ByteOf(Session &session, const std::u16string &name, const EFI_GUID &guid) {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  if (session.Get(name, guid, &attributes, &data) != EFI_SUCCESS || data.empty())
    return std::nullopt;
  return data[0];
}

std::string Iso8601(uint64_t seconds) {
  const EFI_TIME t = TimeOfSeconds(seconds);
  char text[32];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02uZ", t.Year, t.Month, t.Day,
                t.Hour, t.Minute, t.Second);
  return text;
}

std::string CommonName(X509_NAME *name) {
  int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  ASN1_STRING *value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char *utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return {};
  std::string out(reinterpret_cast<char *>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return out;
}

const char *ModeName(uint8_t mode) {
  switch (mode) {
    case 0:
      return "user";
    case 1:
      return "setup";
    case 2:
      return "audit";
    case 3:
      return "deployed";
  }
  return "unknown";
}

const char kNothingToEnroll[] =
    "enroll needs --pk, --kek, --db, --dbx, --dbt, --dbr, --microsoft, --delete-pk or "
    "--leave-deployed";

// One write of enroll: the variable and either its payload (signed here)
// or a whole .auth write.
struct KeyWrite {
  std::u16string name;
  const EFI_GUID *guid;
  std::vector<uint8_t> payload;
  bool is_auth = false;
  size_t lists = 0;
};

}  // namespace

int KeysCommand(Tool &tool) {
  Session &session = tool.session();
  const std::optional<uint8_t> mode =
      ByteOf(session, u"DeploymentModeNv", platform::kDeploymentModeNvGuid);
  const std::optional<uint8_t> pre_boot =
      ByteOf(session, u"AuthVarPreBootPhase", platform::kSecureBootSetupGuid);
  json object = {{"command", "keys"}, {"status", StatusName(EFI_SUCCESS)}};
  std::ostringstream text;
  const uint8_t effective_mode = mode.value_or(0);
  object["deployment_mode"] = ModeName(effective_mode);
  text << "deployment mode: " << ModeName(effective_mode) << " (" << int(effective_mode)
       << (mode ? ")" : ", DeploymentModeNv absent)") << "\n";
  for (auto [name, key] :
       {std::pair{u"SetupMode", "setup_mode"}, std::pair{u"SecureBoot", "secure_boot"},
        std::pair{u"VendorKeys", "vendor_keys"}, std::pair{u"AuditMode", "audit_mode"},
        std::pair{u"DeployedMode", "deployed_mode"}}) {
    std::optional<uint8_t> value = ByteOf(session, name, gEfiGlobalVariableGuid);
    object[key] = value ? json(*value) : json(nullptr);
    text << Utf16ToUtf8(name) << ": " << (value ? std::to_string(*value) : "absent") << "\n";
  }
  const bool open = !(pre_boot && *pre_boot == 0);
  object["pre_boot_phase"] = open;
  text << "pre-boot phase: " << (open ? "open" : "ended") << "\n";

  json databases = json::object();
  for (const Database &db : kDatabases) {
    const std::string key = Utf16ToUtf8(db.name);
    uint32_t attributes = 0;
    std::vector<uint8_t> data;
    EFI_STATUS status = session.Get(db.name, *db.guid, &attributes, &data);
    json entry = {{"present", status == EFI_SUCCESS}};
    if (status != EFI_SUCCESS) {
      text << key << ": " << (status == EFI_NOT_FOUND ? "absent" : DescribeStatus(status)) << "\n";
      databases[key] = entry;
      continue;
    }
    entry["size"] = data.size();
    text << key << ": " << Bytes(data.size());
    if (std::optional<uint64_t> stamp = StoreReader(session).AuthStamp(db.name, *db.guid)) {
      entry["time_stamp"] = Iso8601(*stamp);
      text << ", time stamp " << Iso8601(*stamp);
    }
    text << "\n";
    json lists = json::array();
    size_t bad = 0;
    if (auto parsed = ParseSignatureLists(data, &bad)) {
      for (const SignatureList &list : *parsed) {
        json entries = json::array();
        const std::string &type = list.type;
        for (const SignatureEntry &signature : list.entries) {
          json e = {{"owner", signature.owner}, {"size", signature.size}};
          text << "  " << type << " owner " << signature.owner;
          if (!signature.sha256.empty()) {
            e["subject"] = signature.subject;
            e["issuer"] = signature.issuer;
            e["sha256"] = signature.sha256;
            text << " subject \"" << signature.subject << "\" issuer \"" << signature.issuer
                 << "\" sha256 " << signature.sha256;
          } else {
            e["hash"] = signature.hash;
            text << " " << signature.hash;
          }
          text << "\n";
          entries.push_back(e);
        }
        lists.push_back({{"type", type}, {"type_guid", list.type_guid}, {"entries", entries}});
      }
    } else {
      text << "  (not signature lists)\n";
    }
    entry["lists"] = lists;
    databases[key] = entry;
  }
  object["databases"] = databases;
  tool.Result(object, text.str());
  return kExitOk;
}

void EnrollOptions(CLI::App *command, EnrollArgs &args) {
  const char *file_help = "a certificate (PEM or DER), a signature list (.esl) or an .auth file";
  AddTextOption(command, "--pk", args.pk, std::string("PK: ") + file_help)->type_name("F");
  command->add_option("--kek", args.kek, std::string("KEK entries: ") + file_help)
      ->type_name("F...");
  command->add_option("--db", args.db, "db entries")->type_name("F...");
  command->add_option("--dbx", args.dbx, "dbx entries")->type_name("F...");
  command->add_option("--dbt", args.dbt, "dbt entries")->type_name("F...");
  command->add_option("--dbr", args.dbr, "dbr entries")->type_name("F...");
  command->add_flag("--microsoft", args.microsoft,
                    "Add Microsoft's KEK and db certificates that most PCs ship with");
  AddTextOption(command, "--owner", args.owner,
                "Signature owner GUID of certificates given here (default all zero)")
      ->type_name("GUID");
  AddTextOption(command, "--sign-key", args.sign_key, "Sign each write with this private key")
      ->type_name("KEY");
  AddTextOption(command, "--sign-cert", args.sign_cert, "The certificate of --sign-key")
      ->type_name("CERT");
  command->add_flag("--append", args.append, "Append to the databases instead of replacing them");
  command->add_flag("--delete-pk", args.delete_pk,
                    "Delete PK (back to setup mode), after the rest");
  command->add_flag("--leave-deployed", args.leave_deployed,
                    "Leave deployed mode for user mode, as the owner at the board may and no "
                    "variable write can; before the rest");
}

std::optional<int> CheckEnroll(Tool &tool, EnrollArgs &args) {
  if (args.owner) {
    std::optional<EFI_GUID> parsed = ParseGuid(*args.owner);
    if (!parsed) return tool.Usage("--owner takes a GUID, not '" + *args.owner + "'");
    args.owner_guid = *parsed;
  }
  if (args.sign_key.has_value() != args.sign_cert.has_value())
    return tool.Usage("--sign-key and --sign-cert go together");
  if (args.pk && args.delete_pk) return tool.Usage("--pk and --delete-pk exclude each other");
  if (args.pk && args.append) return tool.Usage("PK cannot be appended to");
  if (!args.pk && args.kek.empty() && args.db.empty() && args.dbx.empty() && args.dbt.empty() &&
      args.dbr.empty() && !args.microsoft && !args.delete_pk && !args.leave_deployed)
    return tool.Usage(kNothingToEnroll);
  return std::nullopt;
}

int EnrollCommand(Tool &tool, const EnrollArgs &args) {
  Session &session = tool.session();
  const EFI_GUID owner = args.owner_guid;

  KeyPtr key;
  CertPtr cert;
  std::string error;
  if (args.sign_key) {
    key = LoadPrivateKey(*args.sign_key, &error);
    if (key != nullptr) cert = LoadCertificate(*args.sign_cert, &error);
    if (key == nullptr || cert == nullptr) return tool.Error("enroll", error, kExitFailure);
  }
  const Signer signer{key.get(), cert.get(), {}};

  // Databases first, then KEK, then PK: the last write ends setup mode.
  std::vector<KeyWrite> writes;
  auto add = [&](const char16_t *name, const EFI_GUID *guid, const std::vector<std::string> &files,
                 const std::vector<std::vector<uint8_t>> &builtin) -> std::optional<int> {
    KeyWrite write{name, guid, {}, false, 0};
    for (const std::vector<uint8_t> &der : builtin) {
      std::vector<uint8_t> list = CertificateList(der, kMicrosoftOwnerGuid);
      write.payload.insert(write.payload.end(), list.begin(), list.end());
      write.lists++;
    }
    for (const std::string &file : files) {
      bool is_auth = false;
      std::optional<std::vector<uint8_t>> bytes = LoadKeyFile(file, owner, &is_auth, &error);
      if (!bytes) return tool.Error("enroll", error, kExitFailure);
      if (is_auth) {
        writes.push_back({name, guid, *bytes, true, 0});
        continue;
      }
      write.payload.insert(write.payload.end(), bytes->begin(), bytes->end());
      size_t bad = 0;
      write.lists += ParseSignatureLists(*bytes, &bad)->size();
    }
    if (!write.payload.empty()) writes.push_back(std::move(write));
    return std::nullopt;
  };
  const std::vector<std::vector<uint8_t>> none;
  const std::vector<std::string> pk_files =
      args.pk ? std::vector<std::string>{*args.pk} : std::vector<std::string>{};
  for (auto [name, guid, files, builtin] :
       {std::tuple{u"db", &gEfiImageSecurityDatabaseGuid, &args.db,
                   args.microsoft ? MicrosoftDbCertificates() : none},
        std::tuple{u"dbx", &gEfiImageSecurityDatabaseGuid, &args.dbx, none},
        std::tuple{u"dbt", &gEfiImageSecurityDatabaseGuid, &args.dbt, none},
        std::tuple{u"dbr", &gEfiImageSecurityDatabaseGuid, &args.dbr, none},
        std::tuple{u"KEK", &gEfiGlobalVariableGuid, &args.kek,
                   args.microsoft ? MicrosoftKekCertificates() : none},
        std::tuple{u"PK", &gEfiGlobalVariableGuid, &pk_files, none}}) {
    if (auto failed = add(name, guid, *files, builtin)) return *failed;
  }
  if (args.delete_pk) writes.push_back({u"PK", &gEfiGlobalVariableGuid, {}, false, 0});
  // Files that hold no signature list leave nothing to write either.
  if (writes.empty() && !args.leave_deployed) return tool.Usage(kNothingToEnroll);

  std::vector<std::pair<json, std::string>> results;
  if (args.leave_deployed) {
    // The board's own way out, which the tool offers as the owner's
    // offline request: no request through the service reaches it.
    EFI_STATUS status = session.LeaveDeployedMode();
    if (EFI_ERROR(status))
      return tool.Fail("enroll", "leave deployed mode", status,
                       status == EFI_NOT_READY ? "the board is not in deployed mode" : "");
    const std::optional<uint8_t> mode =
        ByteOf(session, u"DeploymentModeNv", platform::kDeploymentModeNvGuid);
    json object = {{"command", "enroll"},
                   {"status", StatusName(status)},
                   {"deployment_mode", ModeName(mode.value_or(0))}};
    results.emplace_back(
        object, std::string("left deployed mode: ") + ModeName(mode.value_or(0)) + " mode\n");
  }

  const uint32_t attributes = kTimeAuthenticated | (args.append ? EFI_VARIABLE_APPEND_WRITE : 0);
  for (const KeyWrite &write : writes) {
    const VariableId id{write.name, *write.guid};
    std::vector<uint8_t> data = write.payload;
    if (!write.is_auth) {
      // The current time, but later than the stored stamp: two runs in one
      // second still make a newer write. An append keeps the stored stamp,
      // so that appending what the variable already holds writes nothing.
      EFI_TIME time = CurrentTime();
      std::optional<uint64_t> stored = StoreReader(session).AuthStamp(id.name, id.guid);
      if (stored && args.append)
        time = TimeOfSeconds(*stored);
      else if (stored && SecondsOf(time) <= *stored)
        time = TimeOfSeconds(*stored + 1);
      auto signed_write = TimeBasedWrite(id.name, id.guid, attributes, time, write.payload,
                                         key != nullptr ? &signer : nullptr);
      if (!signed_write)
        return tool.Error("enroll", "signing the write of " + VariableText(id) + " failed",
                          kExitFailure);
      data = std::move(*signed_write);
    }
    EFI_STATUS status = session.Set(id.name, id.guid, attributes, data);
    if (EFI_ERROR(status)) {
      std::string reason =
          status == EFI_SECURITY_VIOLATION ? ExplainRefusal(session, id, attributes, data) : "";
      if (key == nullptr && !write.is_auth && status == EFI_SECURITY_VIOLATION)
        reason =
            "unsigned, and the board verifies key writes (user mode): sign with "
            "--sign-key/--sign-cert";
      return tool.Fail("enroll", "enroll " + VariableText(id), status, reason);
    }
    json object = ResultJson("enroll", StatusName(status), id);
    object["size"] = data.size();
    object["lists"] = write.lists;
    object["signed"] = write.is_auth || key != nullptr;
    std::string what = write.payload.empty() && !write.is_auth ? "deleted " : "enrolled ";
    results.emplace_back(
        object, what + VariableText(id) +
                    (write.is_auth ? " from an .auth file"
                                   : ": " + std::to_string(write.lists) + " list(s)") +
                    (key != nullptr && !write.is_auth
                         ? ", signed by \"" + CommonName(X509_get_subject_name(cert.get())) + "\""
                         : "") +
                    "\n");
  }
  // Every write stood: the image keeps them all.
  tool.Keep();
  for (auto &[object, text] : results) tool.Result(object, text);
  return kExitOk;
}

}  // namespace cli
