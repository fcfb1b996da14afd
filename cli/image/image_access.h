// Whether this user may change an image file: the file's own permission
// (a rewrite replaces the file through its directory, which would let a
// read-only file be replaced), and the directory the new content is made
// in.
#pragma once

#include <optional>
#include <string>

namespace cli {

// Nullopt when Path may be rewritten; else one line naming the image (or
// its directory) and why not.
std::optional<std::string> WhyNotWritable(const std::string &path);

}  // namespace cli
