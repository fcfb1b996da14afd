// Secure Boot key databases on the tool's side: EFI_SIGNATURE_LISTs built
// from certificates and read back for `keys`, the well-known Microsoft
// certificates, and what the tool can tell about a refused key write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/service/session.h"
#include "uefi/base.h"

namespace cli {

// The signature owner GUID Microsoft's certificates are enrolled under.
extern const EFI_GUID kMicrosoftOwnerGuid;

// One EFI_SIGNATURE_LIST of type EFI_CERT_X509_GUID holding Der.
std::vector<uint8_t> CertificateList(const std::vector<uint8_t> &der, const EFI_GUID &owner);

// The well-known certificates (DER) most PCs ship with in KEK and in db.
std::vector<std::vector<uint8_t>> MicrosoftKekCertificates();
std::vector<std::vector<uint8_t>> MicrosoftDbCertificates();

// A key file for enroll: a certificate (PEM or DER) becomes a list under
// Owner; a signature list (.esl) is taken as it is; a file that starts
// with an EFI_VARIABLE_AUTHENTICATION_2 descriptor (.auth) is a whole
// signed write (*is_auth). Nullopt with *error for anything else.
std::optional<std::vector<uint8_t>> LoadKeyFile(const std::string &path, const EFI_GUID &owner,
                                                bool *is_auth, std::string *error);

// Whether Data begins with a time-based authentication descriptor.
bool HasTimeBasedDescriptor(const std::vector<uint8_t> &data);

// What was checked when the service refused a time-based write with
// EFI_SECURITY_VIOLATION, as far as the tool can tell from the store;
// empty when it cannot.
std::string ExplainRefusal(Session &session, const VariableId &id, uint32_t attributes,
                           const std::vector<uint8_t> &data);

}  // namespace cli
