/*
 * Prepares the flash, creates the boot sequence on demand and moves it through its phases for
 * system tests. Requests go through that sequence's client under a PoolWatch, which compares SMRAM
 * pool counts before and after.
 */
#include "tests/system_fixture.h"

#include <cstring>

namespace system_test {

void SystemTest::SetUp() { flash.FormatArea(flash.MainOffset()); }

// Destroys the boot sequence while the machine and flash it was given still exist.
void SystemTest::TearDown() { host_.reset(); }

platform::HostBoot &SystemTest::Host() {
  // Tests must set options before the first call, which Boot(), Client() and Half() also make.
  if (host_ == nullptr) host_ = std::make_unique<platform::HostBoot>(machine, &flash, options);
  return *host_;
}

void SystemTest::Boot(platform::BootPhase phase) {
  platform::HostBoot &host = Host();
  switch (phase) {
    case platform::BootPhase::kPoweredOn:
      host.PowerOn();
      break;
    case platform::BootPhase::kHobsBuilt:
      host.BuildHobs();
      break;
    case platform::BootPhase::kBootHalfUp:
      host.StartBootHalf();
      break;
    case platform::BootPhase::kDriverStarted:
      // A failed ASSERT leaves only Boot(), so callers that must stop too wrap the call in
      // ASSERT_NO_FATAL_FAILURE.
      ASSERT_EQ(host.StartDriver(), EFI_SUCCESS);
      break;
    case platform::BootPhase::kReadyToLock:
      ASSERT_EQ(host.ReadyToLock(), EFI_SUCCESS);
      break;
    case platform::BootPhase::kReadyToBoot:
      ASSERT_EQ(host.ReadyToBoot(), EFI_SUCCESS);
      break;
    case platform::BootPhase::kExitBootServices:
      ASSERT_EQ(host.ExitBootServices(), EFI_SUCCESS);
      break;
    case platform::BootPhase::kRuntime:
      ASSERT_EQ(host.EnterRuntime(), EFI_SUCCESS);
      break;
    default:
      FAIL() << "not a phase to boot to";
  }
}

platform::RawReply SystemTest::Send(const Bytes &request, size_t misalign) {
  // Its destructor runs after the reply has been produced, so the counts cover the whole request.
  PoolWatch watch(Smram());
  return Client().Send(request, misalign);
}

UINT64 SystemTest::StatusOf(const platform::RawReply &reply, size_t misalign) {
  // The status lies at the first 8-byte boundary: misalign 3 gives offset 5, and misalign 0 gives
  // 0 thanks to the outer modulo.
  return reply.Word((8 - misalign) % 8);
}

platform::VariableClient::Value SystemTest::Read(std::u16string_view name, const EFI_GUID &guid) {
  PoolWatch watch(Smram());
  return Client().Read(name, guid);
}

EFI_STATUS SystemTest::Write(std::u16string_view name, const EFI_GUID &guid, UINT32 attributes,
                             const Bytes &data) {
  PoolWatch watch(Smram());
  return Client().SetVariable(name, guid, attributes, data.size(), data.data());
}

Bytes SystemTest::InUseArea() const {
  const auto main = flash.Area(flash.MainOffset());
  if (!flash.HasSpare()) return Bytes(main.begin(), main.end());
  const auto spare = flash.Area(flash.SpareOffset());
  const auto &use = platform::PreferMainArea(main, spare) ? main : spare;
  // Returns a copy, so a test can compare it with the flash after further writes.
  return Bytes(use.begin(), use.end());
}

}  // namespace system_test
