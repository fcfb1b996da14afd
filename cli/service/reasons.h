// Why the service refused a request, and what a surprising success did,
// as far as the tool can tell from what it reads through the service (the
// stored variable, the room left, which store holds it, the boot phase)
// and from the attribute rules the service applies to global variables.
// Every function answers an empty text when it cannot tell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/service/session.h"

namespace cli {

// A SetVariable request as the tool sent it.
struct WriteRequest {
  VariableId id;
  uint32_t attributes = 0;
  size_t data_size = 0;
};

// The variables the session asked to lock (the shell's lock command).
using LockList = std::vector<VariableId>;

std::string WriteRefusal(Session &session, const WriteRequest &request, EFI_STATUS status,
                         const LockList &locks);
std::string DeleteRefusal(Session &session, const VariableId &id, EFI_STATUS status,
                          const LockList &locks);
std::string ReadRefusal(Session &session, const VariableId &id, EFI_STATUS status);
std::string LockRefusal(Session &session, const VariableId &id, EFI_STATUS status);

// One line each on what an accepted write did beyond the obvious: a write
// that deleted, a value that does not outlive the run, a default left as
// it was. InShell: the run is a shell session.
std::vector<std::string> WriteNotes(Session &session, const WriteRequest &request, bool in_shell);
// An accepted lock request that does not bind yet.
std::string LockNote(Session &session, const VariableId &id);

}  // namespace cli
