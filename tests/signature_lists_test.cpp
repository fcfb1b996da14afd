// The signature-list checks of key variables and the merge of appends,
// over lists built here.
#include <gtest/gtest.h>

#include <cstring>

#include "auth/auth_verify.h"
#include "tests/secure_boot_fixture.h"

namespace system_test {
namespace {

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes H(uint8_t n) { return Bytes(32, n); }

TEST(SignatureListsTest, Validation) {
  Bytes zero_size = HashList({H(1)});
  zero_size[24] = 0;
  Bytes owner_only = HashList({H(1)});
  owner_only[24] = 8;  // divides 48 but leaves no room for the owner
  Bytes header = HashList({H(1)});
  header[20] = 4;
  Bytes uneven = HashList({H(1), H(2)});
  uneven[24] = 47;
  Bytes short_first = HashList({H(1)});
  short_first.pop_back();
  Bytes cut_second = Concat({HashList({H(1)}), HashList({H(2)})});
  cut_second.resize(cut_second.size() - 1);
  // The start of a list, `size` bytes long, that declares `declared` bytes.
  auto stub = [](size_t size, uint32_t declared) {
    Bytes out = HashList({H(1)});
    std::memcpy(out.data() + 16, &declared, 4);
    out.resize(size);
    return out;
  };
  struct Case {
    const char *what;
    Bytes payload;
    EFI_STATUS expected;
    UINTN lists;
  } cases[] = {
      {"two lists", Concat({HashList({H(1)}), HashList({H(2), H(3)})}), EFI_SUCCESS, 2},
      {"a partial second list stays", cut_second, EFI_SUCCESS, 1},
      {"a tail too short for a header stays", Concat({HashList({H(1)}), Bytes(10, 0)}), EFI_SUCCESS,
       1},
      {"a first list larger than the payload", short_first, EFI_SECURITY_VIOLATION, 0},
      {"above 0x30000 bytes", Bytes(0x30001, 0), EFI_SECURITY_VIOLATION, 0},
      {"SignatureSize 0", zero_size, EFI_INVALID_PARAMETER, 0},
      {"entries without room for their owner", owner_only, EFI_INVALID_PARAMETER, 0},
      {"a signature header", header, EFI_INVALID_PARAMETER, 0},
      {"entries that do not divide the list", uneven, EFI_INVALID_PARAMETER, 0},
      {"a list of 44 bytes", SignatureList(gEfiCertSha256Guid, {Bytes(0)}), EFI_INVALID_PARAMETER,
       0},
      // Payloads and remainders of 20 to 27 bytes hold a size but not the
      // rest of a header: one that declares a size it holds is a list too short.
      {"a 20-byte payload that declares 20", stub(20, 20), EFI_INVALID_PARAMETER, 0},
      {"a 27-byte payload that declares 27", stub(27, 27), EFI_INVALID_PARAMETER, 0},
      {"a 24-byte payload that declares 0", stub(24, 0), EFI_INVALID_PARAMETER, 0},
      {"a 24-byte remainder that declares 24", Concat({HashList({H(1)}), stub(24, 24)}),
       EFI_INVALID_PARAMETER, 0},
      {"a 20-byte payload that declares 21", stub(20, 21), EFI_SECURITY_VIOLATION, 0},
      {"a 19-byte payload", stub(19, 19), EFI_SECURITY_VIOLATION, 0},
      {"a 24-byte remainder that declares 25 stays", Concat({HashList({H(1)}), stub(24, 25)}),
       EFI_SUCCESS, 1},
  };
  for (const Case &c : cases) {
    UINTN lists = 99;
    EXPECT_EQ(ValidateSignatureLists(c.payload.data(), c.payload.size(), &lists), c.expected)
        << c.what;
    if (c.expected == EFI_SUCCESS) EXPECT_EQ(lists, c.lists) << c.what;
  }
}

TEST(SignatureListsTest, MergeKeepsOnlyWhatIsNew) {
  const Bytes existing = Concat({HashList({H(1), H(2)}), CertList(Pk())});
  Bytes bare_header = HashList({H(1)});
  bare_header.resize(28);
  struct Case {
    const char *what;
    Bytes incoming;
    Bytes expected;
    EFI_STATUS status;
  } cases[] = {
      {"nothing new",
       Concat({HashList({H(2)}), CertList(Pk(), kOtherOwner)}),
       {},
       EFI_ALREADY_STARTED},
      {"new entries of a list stay", HashList({H(3), H(1), H(4)}), HashList({H(3), H(4)}),
       EFI_SUCCESS},
      {"a list of several that loses all stays as its header", HashList({H(1), H(2)}), bare_header,
       EFI_SUCCESS},
      {"another type is not compared", SignatureList(gEfiCertX509Sha256Guid, {H(1)}),
       SignatureList(gEfiCertX509Sha256Guid, {H(1)}), EFI_SUCCESS},
      {"a new certificate", CertList(Kek()), CertList(Kek()), EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    Bytes incoming = c.incoming;
    UINTN size = incoming.size();
    EXPECT_EQ(MergeAppendedSignatures(incoming.data(), &size, existing.data(), existing.size()),
              c.status)
        << c.what;
    incoming.resize(size);
    Bytes expected = c.expected;
    if (expected.size() == 28) {  // the header of a list that lost its entries
      uint32_t bare = 28;
      std::memcpy(expected.data() + 16, &bare, 4);
    }
    EXPECT_EQ(incoming, expected) << c.what;
  }
}

}  // namespace
}  // namespace system_test
