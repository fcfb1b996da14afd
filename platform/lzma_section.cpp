#include "platform/lzma_section.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace platform {
namespace {

// The size the data states, or UINT64_MAX when it leaves it open (an
// end-of-stream marker then ends the data).
uint64_t StatedSize(std::span<const uint8_t> packed) {
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | packed[5 + i];
  return size;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

bool UnpackLzma(std::span<const uint8_t> packed, uint64_t limit, std::vector<uint8_t> *out,
                std::string *why) {
  out->clear();
  if (packed.size() < kLzmaHeaderSize) {
    *why = "LZMA data of " + std::to_string(packed.size()) + " bytes is shorter than its header";
    return false;
  }
  const uint64_t stated = StatedSize(packed);
  const bool open_ended = stated == UINT64_MAX;
  if (!open_ended && stated > limit) {
    *why =
        "LZMA data states " + Hex(stated) + " unpacked bytes, more than the limit of " + Hex(limit);
    return false;
  }
  const uint64_t bound = open_ended ? limit : stated;
  // The output never exceeds Bound bytes, so no match reaches further back:
  // a dictionary of that size decodes the same stream and keeps a stated
  // dictionary of gigabytes from being allocated.
  uint8_t header[kLzmaHeaderSize];
  std::memcpy(header, packed.data(), kLzmaHeaderSize);
  uint32_t dictionary = header[1] | header[2] << 8 | header[3] << 16 | uint32_t{header[4]} << 24;
  uint32_t needed = static_cast<uint32_t>(std::max<uint64_t>(bound, 4096));
  if (dictionary > needed) {
    dictionary = needed;
    for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<uint8_t>(dictionary >> (8 * i));
  }

  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&stream, (uint64_t{1} << 30)) != LZMA_OK) {
    *why = "the LZMA decoder did not start";
    return false;
  }
  std::vector<uint8_t> data;
  std::string failure;
  lzma_ret ret = LZMA_OK;
  // The header from the adjusted copy, then the stream from the data.
  stream.next_in = header;
  stream.avail_in = kLzmaHeaderSize;
  bool header_done = false;
  const size_t chunk = 1 << 16;
  while (true) {
    if (stream.avail_in == 0 && !header_done) {
      header_done = true;
      stream.next_in = packed.data() + kLzmaHeaderSize;
      stream.avail_in = packed.size() - kLzmaHeaderSize;
    }
    // Room for one more byte than the bound: a stream that goes on past it
    // lies about its size.
    size_t room = static_cast<size_t>(std::min<uint64_t>(chunk, bound + 1 - data.size()));
    size_t before = data.size();
    data.resize(before + room);
    stream.next_out = data.data() + before;
    stream.avail_out = room;
    ret = lzma_code(&stream, header_done ? LZMA_FINISH : LZMA_RUN);
    data.resize(before + (room - stream.avail_out));
    if (data.size() > bound) {
      failure = open_ended ? "LZMA data unpacks to more than the limit of " + Hex(limit) + " bytes"
                           : "LZMA data unpacks to more than its stated " + Hex(stated) + " bytes";
      break;
    }
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_OK) continue;
    if (ret == LZMA_DATA_ERROR && !open_ended && data.size() == stated && stream.avail_in != 0)
      failure = "LZMA data unpacks to more than its stated " + Hex(stated) + " bytes";
    else if (ret == LZMA_BUF_ERROR)
      failure = "LZMA data ends after " + Hex(data.size()) + " of " +
                (open_ended ? std::string("its") : Hex(stated)) + " unpacked bytes";
    else if (ret == LZMA_MEMLIMIT_ERROR || ret == LZMA_MEM_ERROR)
      failure = "LZMA data needs more memory than the decoder may take";
    else if (!open_ended)
      // An end marker before the stated size reads the same as damage.
      failure = "LZMA data ends or is damaged after " + Hex(data.size()) + " of " + Hex(stated) +
                " unpacked bytes";
    else
      failure = "LZMA data is damaged after " + Hex(data.size()) + " unpacked bytes";
    break;
  }
  lzma_end(&stream);
  if (!failure.empty()) {
    *why = failure;
    return false;
  }
  if (!open_ended && data.size() != stated) {
    *why = "LZMA data ends after " + Hex(data.size()) + " of " + Hex(stated) + " unpacked bytes";
    return false;
  }
  *out = std::move(data);
  return true;
}

std::vector<uint8_t> PackLzma(std::span<const uint8_t> data) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6)) throw std::runtime_error("lzma preset");
  options.dict_size = 1 << 20;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&stream, &options) != LZMA_OK) throw std::runtime_error("lzma encoder");
  std::vector<uint8_t> out(data.size() + data.size() / 2 + 4096);
  stream.next_in = data.data();
  stream.avail_in = data.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
  size_t written = out.size() - stream.avail_out;
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) throw std::runtime_error("lzma encoding failed");
  out.resize(written);
  // The alone encoder leaves the size open; a board's packer states it.
  for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<uint8_t>(uint64_t{data.size()} >> (8 * i));
  return out;
}

}  // namespace platform
