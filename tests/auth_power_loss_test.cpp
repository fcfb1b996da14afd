// Power cuts across the writes that carry authentication data: a signed db
// append, and a compaction of a store holding the Secure Boot keys. After
// every cut the board boots in user mode with db either before or after the
// append, the time stamps still refuse the old enrolment, and the keys still
// verify a new append.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "store/compaction.h"
#include "store/scratch_pool.h"
#include "store/store.h"
#include "tests/secure_boot_fixture.h"

namespace system_test {
namespace {

// At most this many cut points per workload, spread evenly over its events;
// SMMVAR_SWEEP=full cuts at every event (tests/power_loss_sweep.sh).
constexpr uint64_t kMaxCuts = 250;

bool FullSweep() {
  const char *sweep = std::getenv("SMMVAR_SWEEP");
  return sweep != nullptr && std::string(sweep) == "full";
}

class SecureBootPowerLoss : public SecureBootTest {
 protected:
  void SetUp() override {
    SecureBootTest::SetUp();
    EnrollKeys();
    old_db_ = CertList(Db());
    enrolment_ = Signed(u"db", gEfiImageSecurityDatabaseGuid, kAuth, old_db_, &Kek(), Time(10));
    check_ = Signed(u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend,
                    HashList({Bytes(32, 0xC)}), &Kek(), Time(90));
  }

  // Runs `workload` once to count its flash events, then again from the
  // same flash with a cut at each chosen event; `check` judges each boot
  // after a cut.
  void Sweep(const std::function<void()> &workload, const std::function<void()> &check) {
    Reboot();
    const Bytes start(flash.Part().Content().begin(), flash.Part().Content().end());
    const uint64_t before = flash.Part().Counters().CutPoints();
    workload();
    const uint64_t events = flash.Part().Counters().CutPoints() - before;
    ASSERT_GT(events, 0u);
    const uint64_t stride = FullSweep() ? 1 : events / kMaxCuts + 1;
    for (uint64_t cut = 1; cut <= events; cut += stride) {
      SCOPED_TRACE(testing::Message() << "cut at event " << cut << " of " << events);
      Host().PowerOff();
      flash.Part().Load(0, start);
      Reboot();
      flash.Part().ArmPowerLoss(platform::CutAt::kAnyEvent, cut, cut);
      workload();
      ASSERT_TRUE(flash.Part().PowerLost()) << "the cut did not strike";
      flash.Part().DisarmPowerLoss();
      flash.Part().PowerCycle();
      Reboot();
      ASSERT_EQ(Byte(u"SetupMode", gEfiGlobalVariableGuid), 0);
      ASSERT_EQ(Read(u"PK", gEfiGlobalVariableGuid).data, CertList(Pk()));
      ASSERT_EQ(Read(u"KEK", gEfiGlobalVariableGuid).data, CertList(Kek()));
      check();
      ASSERT_EQ(Write(u"db", gEfiImageSecurityDatabaseGuid, kAuth, enrolment_),
                EFI_SECURITY_VIOLATION);
      ASSERT_EQ(Write(u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend, check_), EFI_SUCCESS);
    }
  }

  Bytes old_db_, enrolment_, check_;
};

TEST_F(SecureBootPowerLoss, SignedDbAppend) {
  const Bytes added = CertList(Stranger());
  const Bytes append =
      Signed(u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend, added, &Kek(), Time(20));
  Bytes appended = old_db_;
  appended.insert(appended.end(), added.begin(), added.end());
  Sweep(
      [&] {
        Client().SetVariable(u"db", gEfiImageSecurityDatabaseGuid, kAuth | kAppend, append.size(),
                             append.data());
      },
      [&] {
        const Bytes db = Read(u"db", gEfiImageSecurityDatabaseGuid).data;
        ASSERT_TRUE(db == old_db_ || db == appended);
      });
}

TEST_F(SecureBootPowerLoss, CompactionOfTheKeys) {
  // Old values for the compaction to drop, then the store rewritten whole.
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(Write(u"Filler", kVendor, kNvBsRt, Bytes(300, uint8_t(i))), EFI_SUCCESS);
  }
  Sweep(
      [] {
        StoreDescriptor fresh{};
        if (CopyIntoFreshImage(gStoreSet.MainStore, nullptr, nullptr, &fresh, nullptr) ==
            EFI_SUCCESS) {
          WriteBackImage(gStoreSet.MainStore, &fresh);
          ScratchRelease(fresh.StoreBase);
        }
      },
      [&] { ASSERT_EQ(Read(u"db", gEfiImageSecurityDatabaseGuid).data, old_db_); });
}

}  // namespace
}  // namespace system_test
