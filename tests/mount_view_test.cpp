// The efivarfs view of a booted service, called as libfuse calls it: what
// each write() does to the store, and the errno values refused requests
// come back as.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/service/defaults.h"
#include "cli/mount/mount.h"
#include "cli/service/session.h"
#include "uefi/guids.h"

namespace {

const std::string kGlobal = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kVendor = "-abcdef01-2345-6789-abcd-ef0123456789";
const EFI_GUID kVendorGuid = {
    0xabcdef01, 0x2345, 0x6789, {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}};

// Builds what efivarfs files hold: a 32-bit attribute word, lowest byte first, then the value.
// Bytes(7, "x") is 07 00 00 00 78, five bytes, which is why writing it returns 5.
std::string Bytes(uint32_t attributes, const std::string &data) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(attributes >> (8 * i));
  return bytes + data;
}

class MountView : public ::testing::Test {
 protected:
  // Replaces the session with one on a fresh factory image, so a test can call it again to start
  // over, as the power-cut test does. A failed ASSERT returns from Boot alone, not from the test
  // that called it.
  void Boot(std::optional<uint64_t> cut = std::nullopt) {
    // The view is built on a reference to the session, so it has to go before the session does;
    // TearDown keeps the same order.
    view_.reset();
    session_.reset();
    EFI_STATUS status = EFI_SUCCESS;
    std::vector<uint8_t> image = cli::FactoryImage(0x10000, true, {}, &status, nullptr);
    ASSERT_EQ(status, EFI_SUCCESS);
    cli::AreaLayout layout;
    layout.size = 0x10000;
    layout.spare_offset = 0x10000;
    cli::SessionSettings settings;
    settings.builtin_defaults = cli::BuiltInDefaults();
    settings.cut_after = cut;
    session_ = std::make_unique<cli::Session>(image, layout, settings);
    ASSERT_EQ(session_->Start(), EFI_SUCCESS);
    view_ = std::make_unique<cli::EfivarfsView>(*session_);
  }
  void SetUp() override { Boot(); }
  void TearDown() override {
    view_.reset();
    session_.reset();
  }

  long Write(const std::string &file, const std::string &bytes) {
    return view_->Write("/" + file, bytes.data(), bytes.size());
  }
  // The file's content as read() gives it, or "" when stat finds none.
  std::string Content(const std::string &file) {
    struct stat info;
    if (view_->GetAttr("/" + file, &info) != 0) return "";
    // Sixteen bytes beyond the stat size give read() room to return too much, which the comparison
    // with st_size would then catch.
    std::string bytes(static_cast<size_t>(info.st_size) + 16, '\0');
    long got = view_->Read("/" + file, bytes.data(), bytes.size(), 0);
    EXPECT_EQ(got, info.st_size) << file << ": stat size and read disagree";
    bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return bytes;
  }

  std::unique_ptr<cli::Session> session_;
  std::unique_ptr<cli::EfivarfsView> view_;
};

TEST_F(MountView, EachWriteIsOneSetVariable) {
  const std::string order = "BootOrder" + kGlobal;
  ASSERT_EQ(view_->Create("/" + order), 0);
  EXPECT_EQ(Content(order), "") << "a created file holds no variable until written";
  std::vector<std::string> names;
  ASSERT_EQ(view_->ReadDir("/", &names), 0);
  EXPECT_NE(std::find(names.begin(), names.end(), order), names.end());

  // The explicit lengths keep the zero bytes, at which a plain literal would end. The result
  // counts the attribute word too: 4 + 4 = 8.
  EXPECT_EQ(Write(order, Bytes(7, std::string("\0\0\1\0", 4))), 8);
  // A shorter value replaces the whole value, whatever it held.
  EXPECT_EQ(Write(order, Bytes(7, std::string("\1\0", 2))), 6);
  EXPECT_EQ(Content(order), Bytes(7, std::string("\1\0", 2)));
  // The append bit in the attribute word appends.
  EXPECT_EQ(Write(order, Bytes(7 | 0x40, std::string("\2\0", 2))), 6);
  // 0x40 asks for the append and is not stored, so the attribute word reads back as 7.
  EXPECT_EQ(Content(order), Bytes(7, std::string("\1\0\2\0", 4)));
  // An empty value deletes the variable, and unlink deletes another.
  EXPECT_EQ(Write(order, Bytes(7, "")), 4);
  EXPECT_EQ(Content(order), "");
  ASSERT_EQ(Write("Foo" + kVendor, Bytes(7, "x")), 5);
  EXPECT_EQ(view_->Unlink("/Foo" + kVendor), 0);
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  // Asking the session directly shows that the variable itself is gone, not just the file in the
  // view.
  EXPECT_EQ(session_->Get(u"Foo", kVendorGuid, &attributes, &data), EFI_NOT_FOUND);
  // An upper-case GUID finds the same file.
  ASSERT_EQ(Write("Bar-ABCDEF01-2345-6789-ABCD-EF0123456789", Bytes(7, "y")), 5);
  EXPECT_EQ(Content("Bar" + kVendor), Bytes(7, "y"));
}

TEST_F(MountView, RefusalsComeBackAsTheKernelsErrno) {
  ASSERT_EQ(session_->RequestLock(u"Locked", kVendorGuid), EFI_SUCCESS);
  ASSERT_EQ(session_->ReadyToLock(), EFI_SUCCESS);
  struct Case {
    const char *what;
    std::string file;
    std::string bytes;
    long result;
  } cases[] = {
      {"shorter than the attribute word", "Foo" + kVendor, std::string("\7\0\0", 3), -EINVAL},
      {"unknown attribute bits", "Foo" + kVendor, Bytes(0x107, "x"), -EINVAL},
      {"runtime access without boot-service access", "Foo" + kVendor, Bytes(0x5, "x"), -EINVAL},
      {"a locked variable", "Locked" + kVendor, Bytes(7, "x"), -EROFS},
      {"a time-based write without its descriptor", "db-d719b2cb-3d3a-4596-a3bc-dad00e67656f",
       Bytes(0x27, "too short"), -EACCES},
      // A write never answers ENOENT (efivarfs never does); nothing to delete is EINVAL.
      {"a deletion of a variable that does not exist", "Absent" + kVendor, Bytes(7, ""), -EINVAL},
      {"a value larger than the store", "Big" + kVendor, Bytes(7, std::string(0x20000, 'b')),
       -ENOSPC},
  };
  for (const Case &c : cases) EXPECT_EQ(Write(c.file, c.bytes), c.result) << c.what;
  EXPECT_EQ(view_->Unlink("/Absent" + kVendor), -ENOENT);
  EXPECT_EQ(view_->Create("/not-a-variable"), -EINVAL);
  EXPECT_EQ(Content("Foo" + kVendor), "") << "no refused write left anything";
}

TEST_F(MountView, APowerCutFailsTheWriteWithEio) {
  // SetUp has already booted without a cut, so this boots again with cut_after at 1.
  Boot(1);
  EXPECT_EQ(Write("Foo" + kVendor, Bytes(7, "value")), -EIO);
  EXPECT_TRUE(view_->PowerLost());
}

}  // namespace

TEST_F(MountView, RefusedFirstWriteLeavesNoFileAndTimesAreReal) {
  const std::string file = "Fresh" + kVendor;
  // Refused before the service sees them (too short, unknown attribute
  // bits) or by it (runtime access without boot-service access, as efivar
  // -w without -t writes it; an empty value with nothing to delete).
  for (const std::string &bytes : {std::string("\7\0", 2), Bytes(0x10000007, "x"), Bytes(0x5, "x"),
                                   Bytes(7, "")}) {
    ASSERT_EQ(view_->Create("/" + file), 0);
    EXPECT_EQ(Write(file, bytes), -EINVAL) << bytes.size() << " bytes";
    std::vector<std::string> names;
    ASSERT_EQ(view_->ReadDir("/", &names), 0);
    EXPECT_EQ(std::find(names.begin(), names.end(), file), names.end())
        << "a refused create stays listed (" << bytes.size() << " bytes)";
    struct stat info;
    EXPECT_EQ(view_->GetAttr("/" + file, &info), -ENOENT);
  }

  struct stat info;
  const time_t before = time(nullptr);
  ASSERT_EQ(view_->GetAttr("/", &info), 0);
  EXPECT_GE(info.st_mtime, before - 60) << "the mount's time is not the time it was mounted";
  ASSERT_EQ(Write(file, Bytes(7, "x")), 5);
  ASSERT_EQ(view_->GetAttr("/" + file, &info), 0);
  EXPECT_GE(info.st_mtime, before);
  ASSERT_EQ(view_->GetAttr("/Timeout" + kGlobal, &info), 0);
  EXPECT_GE(info.st_mtime, before - 60);
}
