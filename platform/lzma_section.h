// The data of an LZMA-packed GUID-defined section: the "alone" layout of
// LZMA data (5 property bytes, the unpacked size as a u64, then the stream),
// unpacked with liblzma.
//
//   std::vector<uint8_t> out;
//   std::string why;
//   if (!UnpackLzma(section_data, 16 << 20, &out, &why)) note(why);
//
// The unpacked data may not exceed the size the data states, nor Limit; a
// stream that ends early, runs past its stated size or is damaged is
// refused with the reason, and Out is then left empty.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {

// The bytes in front of the stream: properties and unpacked size.
inline constexpr size_t kLzmaHeaderSize = 13;

bool UnpackLzma(std::span<const uint8_t> packed, uint64_t limit, std::vector<uint8_t> *out,
                std::string *why);

// Packs Data in the same layout, for the images the tests build.
std::vector<uint8_t> PackLzma(std::span<const uint8_t> data);

}  // namespace platform
