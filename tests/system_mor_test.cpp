// The memory-overwrite request control walked through the communication
// buffer: unscreened before ready-to-lock, then unlocked, locked without
// key, locked with key, unlocked by the right key, key spent after a wrong
// one, and the refusals; after each step the lock variable reads what the
// state says.
#include <gtest/gtest.h>

#include "tests/system_fixture.h"
#include "uefi/guids.h"

namespace system_test {
namespace {

using platform::BootPhase;

enum class Target { kRequest, kLock, kLockOtherGuid, kReboot };

struct Step {
  const char *what;
  Target target;
  UINT32 attributes;
  Bytes data;
  EFI_STATUS status;
  int lock_reads;  // the lock variable's value afterwards; -1: not read
};

const Bytes kKey = {1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kWrongKey = {1, 2, 3, 4, 5, 6, 7, 9};

class SystemMor : public SystemTest {
 protected:
  EFI_STATUS Apply(const Step &step) {
    switch (step.target) {
      case Target::kRequest:
        return Write(u"MemoryOverwriteRequestControl", gEfiMemoryOverwriteControlDataGuid,
                     step.attributes, step.data);
      case Target::kLock:
        return Write(u"MemoryOverwriteRequestControlLock",
                     gEfiMemoryOverwriteRequestControlLockGuid, step.attributes, step.data);
      case Target::kLockOtherGuid:
        return Write(u"MemoryOverwriteRequestControlLock", kVendor, step.attributes, step.data);
      case Target::kReboot:
        Host().PowerCycle();
        Boot(BootPhase::kReadyToLock);
        return EFI_SUCCESS;
    }
    return EFI_ABORTED;
  }
  int LockValue() {
    const auto lock =
        Read(u"MemoryOverwriteRequestControlLock", gEfiMemoryOverwriteRequestControlLockGuid);
    return lock.status == EFI_SUCCESS && lock.data.size() == 1 ? lock.data[0] : -2;
  }
};

TEST_F(SystemMor, StateTableThroughTheCommunicationBuffer) {
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kDriverStarted));
  // Before ready-to-lock both are ordinary variables.
  const Step before[] = {
      {"unscreened: any value", Target::kLock, kNvBsRt, {7, 7}, EFI_SUCCESS, -1},
      {"unscreened: request 0x10", Target::kRequest, kNvBsRt, {0x10}, EFI_SUCCESS, -1},
      {"unscreened: request deleted", Target::kRequest, kNvBsRt, {}, EFI_SUCCESS, -1},
  };
  for (const Step &step : before) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(Apply(step), step.status);
  }
  ASSERT_NO_FATAL_FAILURE(Boot(BootPhase::kReadyToLock));

  const Step after[] = {
      // Unlocked: the lock variable was rewritten 0.
      {"unlocked", Target::kLock, kNvBsRt, {0}, EFI_SUCCESS, 0},
      {"lock deleted", Target::kLock, kNvBsRt, {}, EFI_WRITE_PROTECTED, 0},
      {"lock attributes 0", Target::kLock, 0, {1}, EFI_WRITE_PROTECTED, 0},
      {"lock attributes 0x3", Target::kLock, kNvBs, {1}, EFI_INVALID_PARAMETER, 0},
      {"lock of 2 bytes", Target::kLock, kNvBsRt, {1, 0}, EFI_INVALID_PARAMETER, 0},
      {"lock value 2 as one byte", Target::kLock, kNvBsRt, {2}, EFI_INVALID_PARAMETER, 0},
      {"request 0x10", Target::kRequest, kNvBsRt, {0x10}, EFI_INVALID_PARAMETER, 0},
      {"request 0x02", Target::kRequest, kNvBsRt, {0x02}, EFI_INVALID_PARAMETER, 0},
      {"request attributes 0x3", Target::kRequest, kNvBs, {1}, EFI_INVALID_PARAMETER, 0},
      {"request deleted", Target::kRequest, kNvBsRt, {}, EFI_INVALID_PARAMETER, 0},
      {"request 0x11", Target::kRequest, kNvBsRt, {0x11}, EFI_SUCCESS, 0},
      {"another GUID is not screened", Target::kLockOtherGuid, kNvBs, {9, 9}, EFI_SUCCESS, 0},
      // Locked without key, until the next boot.
      {"lock", Target::kLock, kNvBsRt, {1}, EFI_SUCCESS, 1},
      {"locked: request", Target::kRequest, kNvBsRt, {0}, EFI_ACCESS_DENIED, 1},
      {"locked: 1-byte unlock", Target::kLock, kNvBsRt, {0}, EFI_ACCESS_DENIED, 1},
      {"locked: an 8-byte attempt", Target::kLock, kNvBsRt, kKey, EFI_ACCESS_DENIED, 1},
      {"next boot", Target::kReboot, 0, {}, EFI_SUCCESS, 0},
      // Locked with key; the right key unlocks.
      {"lock with key", Target::kLock, kNvBsRt, kKey, EFI_SUCCESS, 2},
      {"keyed: request", Target::kRequest, kNvBsRt, {1}, EFI_ACCESS_DENIED, 2},
      {"keyed: 1-byte unlock", Target::kLock, kNvBsRt, {0}, EFI_ACCESS_DENIED, 2},
      {"right key", Target::kLock, kNvBsRt, kKey, EFI_SUCCESS, 0},
      {"unlocked again: request", Target::kRequest, kNvBsRt, {1}, EFI_SUCCESS, 0},
      // A wrong key spends the key for the rest of the boot.
      {"lock with key again", Target::kLock, kNvBsRt, kKey, EFI_SUCCESS, 2},
      {"wrong key", Target::kLock, kNvBsRt, kWrongKey, EFI_ACCESS_DENIED, 2},
      {"right key, spent", Target::kLock, kNvBsRt, kKey, EFI_ACCESS_DENIED, 2},
      {"spent: request", Target::kRequest, kNvBsRt, {0}, EFI_ACCESS_DENIED, 2},
      {"next boot again", Target::kReboot, 0, {}, EFI_SUCCESS, 0},
      // A key of zeros locks but can never unlock.
      {"zero key", Target::kLock, kNvBsRt, Bytes(8, 0), EFI_SUCCESS, 2},
      {"zero key again", Target::kLock, kNvBsRt, Bytes(8, 0), EFI_ACCESS_DENIED, 2},
  };
  for (const Step &step : after) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(Apply(step), step.status);
    if (step.lock_reads >= 0) {
      EXPECT_EQ(LockValue(), step.lock_reads);
    }
  }
  // The request written while unlocked was kept across the boots.
  EXPECT_EQ(Read(u"MemoryOverwriteRequestControl", gEfiMemoryOverwriteControlDataGuid).data,
            Bytes{1});
}

}  // namespace
}  // namespace system_test
