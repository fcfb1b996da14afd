// The files a command writes besides the image (get --out, export --json,
// map --svg, migrate --out): never the image itself, and a write, flush or
// close that fails is the command's failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace cli {

class Tool;

// Whether A and B name the same file once symlinks are followed (false
// when either does not exist).
bool SameFile(const std::string &a, const std::string &b);

// Writes Content where Path says: "-" standard output (flushed), a device
// or FIFO written as it is, anything else replaced whole (ReplaceFile). An
// exit status, after one error line, when Path is the image or the output
// fails.
std::optional<int> WriteOutput(Tool &tool, const std::string &command, const std::string &path,
                               std::span<const uint8_t> content);
std::optional<int> WriteOutput(Tool &tool, const std::string &command, const std::string &path,
                               const std::string &text);

}  // namespace cli
