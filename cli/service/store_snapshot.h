// Every variable a booted service lists, with its attributes, data and,
// for an authenticated one, its stored time stamp: what export --json,
// import and diff compare and carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/service/session.h"
#include "cli/tool/tool.h"

namespace cli {

struct VariableValue {
  VariableId id;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  // An authenticated variable's stored time stamp (seconds since 1970 for
  // a time-based one) and its 32-byte signer identity.
  std::optional<uint64_t> auth_stamp;
  std::vector<uint8_t> auth_digest;
};

bool SameId(const VariableId &a, const VariableId &b);

// Every variable the session lists, in listing order; the status of the
// first request that failed otherwise.
EFI_STATUS TakeSnapshot(Session &session, std::vector<VariableValue> *values);

// Boots the image file Path (its areas found as without --area) with the
// tool's settings, only to read it, and takes its snapshot. False and the
// reason when the file is not an image or the service does not start.
bool SnapshotOfImage(Tool &tool, const std::string &path, std::vector<VariableValue> *values,
                     std::string *error);

}  // namespace cli
