// The board's rules for key management by a user at the firmware setup.
// This board has none: no user is granted key access without signatures.
#include "auth/secure_boot.h"

const SecureBootCheck SecureBootAccessChecks[] = {nullptr};
const SecureBootCheck SecureBootSetupChecks[] = {nullptr};
