// The driver's bounded formatter and string routines, called directly with
// what the input gives: the communication buffer reaches them only with the
// driver's own formats and names.
//
// Input byte 0: bits 0-1 the routine (0 the formatter, 1 the wide-string
// routines, 2 the decimal reader); for the formatter bits 2-3 pick ASCII or
// UTF-16 format and output, byte 1 the buffer's size in characters (0-255),
// the rest the format. Every argument of a conversion is a pointer to a
// buffer that reads as a string of either width, a GUID and a time alike,
// so that any format is safe to run; the formatter must write no more than
// the buffer and end it with a null.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/format.h"
#include "support/strings.h"

namespace {

constexpr const char *kTarget = "support_fuzz";
constexpr size_t kMaxArguments = 30;  // fewer than the call below passes

// "Ab" in both widths, zeros after: a string, a GUID, a time.
alignas(8) const uint8_t kArgument[64] = {'A', 0, 'b', 0, 0, 0};

void Format(fuzz::Input &input, uint8_t shape) {
  const UINTN mode = ((shape & 4) ? FORMAT_UNICODE_FORMAT : 0) | ((shape & 8) ? FORMAT_UNICODE_OUTPUT : 0);
  const size_t unit = (mode & FORMAT_UNICODE_FORMAT) ? 2 : 1;
  const size_t out_unit = (mode & FORMAT_UNICODE_OUTPUT) ? 2 : 1;
  const size_t characters = input.U8();
  std::vector<uint8_t> format = input.Rest();
  // A conversion takes one argument and each '*' in it one more: the
  // format is cut before the '%' or '*' that could take more than
  // kMaxArguments, so that the arguments below suffice.
  size_t uses = 0;
  for (size_t at = 0; at + unit <= format.size(); at += unit) {
    const bool takes = (format[at] == '%' || format[at] == '*') && (unit == 1 || format[at + 1] == 0);
    if (takes && ++uses > kMaxArguments) {
      format.resize(at);
      break;
    }
  }
  format.resize(format.size() / unit * unit);
  format.insert(format.end(), unit, 0);
  // A guard after the buffer: nothing may be written there.
  std::vector<uint8_t> out((characters + 8) * out_unit, 0xEE);
  const void *a = kArgument;
  const UINTN written = FormatAsciiString(out.data(), characters, mode, format.data(), a, a, a, a,
                                          a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a,
                                          a, a, a, a, a, a, a, a, a, a);
  for (size_t at = characters * out_unit; at < out.size(); ++at)
    if (out[at] != 0xEE) fuzz::Finding(kTarget, "the formatter wrote past its buffer");
  if (characters == 0) {
    if (written != 0) fuzz::Finding(kTarget, "text written into no buffer");
    return;
  }
  if (written >= characters) fuzz::Finding(kTarget, "more text than the buffer holds");
  bool null = true;
  for (size_t i = 0; i < out_unit; ++i) null = null && out[written * out_unit + i] == 0;
  if (!null) fuzz::Finding(kTarget, "the text does not end in a null");
}

void WideStrings(fuzz::Input &input) {
  const size_t count = input.U8();
  const size_t capacity = input.U8();
  std::vector<uint8_t> bytes = input.Rest();
  bytes.resize(bytes.size() / 2 * 2);
  std::vector<CHAR16> a(bytes.size() / 2 + 1, 0), b;
  if (!bytes.empty()) std::memcpy(a.data(), bytes.data(), bytes.size());
  const size_t half = a.size() / 2;
  b.assign(a.begin() + half, a.end());
  a[half] = 0;
  WideStrNCompare(a.data(), b.data(), count);
  WideStrEqual(a.data(), b.data());
  const UINTN length = WideStrNLength(a.data(), count);
  if (length > count) fuzz::Finding(kTarget, "a length past its bound");
  std::vector<CHAR16> destination(capacity + 1, 0xEEEE);
  const EFI_STATUS status = WideStrCopyBounded(destination.data(), capacity, b.data());
  if (destination[capacity] != 0xEEEE) fuzz::Finding(kTarget, "a copy past its capacity");
  if (status == EFI_SUCCESS && WideStrNCompare(destination.data(), b.data(), capacity) != 0)
    fuzz::Finding(kTarget, "a copy that differs from its source");
  // A copy onto itself overlaps.
  WideStrCopyBounded(b.data(), b.size(), b.data());
}

void Decimal(fuzz::Input &input) {
  std::vector<uint8_t> text = input.Rest();
  text.push_back(0);
  UINT64 value = 0;
  AsciiStrLength(reinterpret_cast<const CHAR8 *>(text.data()));
  AsciiDecimalToU64(reinterpret_cast<const CHAR8 *>(text.data()), &value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t shape = input.U8();
  switch (shape & 3) {
    case 0:
      Format(input, shape);
      break;
    case 1:
      WideStrings(input);
      break;
    default:
      Decimal(input);
      break;
  }
  return 0;
}
