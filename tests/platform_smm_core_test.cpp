// SMM core: protocol database and notifications, the SMM configuration
// table, SMI handler registration and dispatch.
#include <gtest/gtest.h>

#include <vector>

#include "platform/guid.h"
#include "platform/machine.h"
#include "uefi/guids.h"

namespace {

using platform::SameGuid;

const EFI_GUID kProtocolA = EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 1, 2, 3, 4, 5, 6, 7, 8);
const EFI_GUID kProtocolB = EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 1, 2, 3, 4, 5, 6, 7, 9);

class SmmCore : public ::testing::Test {
 protected:
  void SetUp() override {
    m.PowerOn();
    smst = m.Smst();
  }
  platform::Machine m;
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
};

struct Notification {
  EFI_GUID protocol;
  VOID *interface;
  EFI_HANDLE handle;
};
std::vector<Notification> g_notifications;

EFI_STATUS EFIAPI RecordNotification(const EFI_GUID *protocol, VOID *interface, EFI_HANDLE handle) {
  g_notifications.push_back({*protocol, interface, handle});
  return EFI_SUCCESS;
}

TEST_F(SmmCore, NullHandleVariableMakesAHandleThatLaterInstallsReuse) {
  int a = 0, b = 0;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&handle, &kProtocolA, EFI_NATIVE_INTERFACE, &a),
            EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  EFI_HANDLE first = handle;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&handle, &kProtocolB, EFI_NATIVE_INTERFACE, &b),
            EFI_SUCCESS);
  EXPECT_EQ(handle, first);

  VOID *found = nullptr;
  EXPECT_EQ(smst->SmmHandleProtocol(handle, &kProtocolB, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b);
  EXPECT_EQ(smst->SmmLocateProtocol(&kProtocolA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a);
  EXPECT_EQ(smst->SmmHandleProtocol(handle, &gEfiSmmVariableProtocolGuid, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(smst->SmmLocateProtocol(&gEfiSmmVariableProtocolGuid, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  // The same protocol twice on one handle, and a handle that is none.
  EXPECT_EQ(smst->SmmInstallProtocolInterface(&handle, &kProtocolA, EFI_NATIVE_INTERFACE, &a),
            EFI_INVALID_PARAMETER);
  EFI_HANDLE bogus = &a;
  EXPECT_EQ(smst->SmmInstallProtocolInterface(&bogus, &kProtocolA, EFI_NATIVE_INTERFACE, &a),
            EFI_INVALID_PARAMETER);
  // The boot-services database is another one.
  EXPECT_EQ(m.SystemTable()->BootServices->LocateProtocol(&kProtocolA, nullptr, &found),
            EFI_NOT_FOUND);
}

TEST_F(SmmCore, NotificationFiresOnlyForLaterInstalls) {
  g_notifications.clear();
  int before = 0, later = 0, other = 0;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&handle, &kProtocolA, EFI_NATIVE_INTERFACE, &before),
            EFI_SUCCESS);
  VOID *registration = nullptr;
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kProtocolA, RecordNotification, &registration),
            EFI_SUCCESS);
  EXPECT_TRUE(g_notifications.empty());

  EFI_HANDLE later_handle = nullptr, other_handle = nullptr;
  smst->SmmInstallProtocolInterface(&other_handle, &kProtocolB, EFI_NATIVE_INTERFACE, &other);
  smst->SmmInstallProtocolInterface(&later_handle, &kProtocolA, EFI_NATIVE_INTERFACE, &later);
  ASSERT_EQ(g_notifications.size(), 1u);
  EXPECT_TRUE(SameGuid(g_notifications[0].protocol, kProtocolA));
  EXPECT_EQ(g_notifications[0].interface, &later);
  EXPECT_EQ(g_notifications[0].handle, later_handle);

  // The registration key yields what was installed since, once.
  VOID *found = nullptr;
  EXPECT_EQ(smst->SmmLocateProtocol(&kProtocolA, registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &later);
  EXPECT_EQ(smst->SmmLocateProtocol(&kProtocolA, registration, &found), EFI_NOT_FOUND);

  // A null function cancels the registration.
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kProtocolA, nullptr, &registration), EFI_SUCCESS);
  EFI_HANDLE third = nullptr;
  smst->SmmInstallProtocolInterface(&third, &kProtocolA, EFI_NATIVE_INTERFACE, &other);
  EXPECT_EQ(g_notifications.size(), 1u);
}

TEST_F(SmmCore, ConfigurationTableStaysCurrentInTheSmst) {
  int one = 1, two = 2, three = 3;
  ASSERT_EQ(smst->SmmInstallConfigurationTable(smst, &kProtocolA, &one, sizeof one), EFI_SUCCESS);
  ASSERT_EQ(smst->SmmInstallConfigurationTable(smst, &kProtocolB, &two, sizeof two), EFI_SUCCESS);
  ASSERT_EQ(smst->SmmInstallConfigurationTable(smst, &kProtocolA, &three, sizeof three),
            EFI_SUCCESS);  // replaces
  ASSERT_EQ(smst->NumberOfTableEntries, 2u);
  EXPECT_TRUE(SameGuid(smst->SmmConfigurationTable[0].VendorGuid, kProtocolA));
  EXPECT_EQ(smst->SmmConfigurationTable[0].VendorTable, &three);
  EXPECT_EQ(smst->SmmConfigurationTable[1].VendorTable, &two);

  ASSERT_EQ(smst->SmmInstallConfigurationTable(smst, &kProtocolA, nullptr, 0), EFI_SUCCESS);
  ASSERT_EQ(smst->NumberOfTableEntries, 1u);
  EXPECT_EQ(smst->SmmConfigurationTable[0].VendorTable, &two);
  EXPECT_EQ(smst->SmmInstallConfigurationTable(smst, &kProtocolA, nullptr, 0), EFI_NOT_FOUND);
}

struct SmiCall {
  EFI_HANDLE dispatch;
  const VOID *context;
  VOID *buffer;
  UINTN size;
  int handler;
};
std::vector<SmiCall> g_smis;
EFI_STATUS g_first_answer = EFI_SUCCESS;

EFI_STATUS EFIAPI FirstHandler(EFI_HANDLE dispatch, const VOID *context, VOID *buffer,
                               UINTN *size) {
  g_smis.push_back({dispatch, context, buffer, *size, 1});
  *size = 4;  // the size travels back
  return g_first_answer;
}

EFI_STATUS EFIAPI SecondHandler(EFI_HANDLE dispatch, const VOID *context, VOID *buffer,
                                UINTN *size) {
  g_smis.push_back({dispatch, context, buffer, *size, 2});
  return EFI_ACCESS_DENIED;
}

TEST_F(SmmCore, RaisedSmiReachesTheHandlersOfItsGuid) {
  g_smis.clear();
  g_first_answer = EFI_WARN_INTERRUPT_SOURCE_PENDING;
  EFI_HANDLE first = nullptr, second = nullptr, elsewhere = nullptr;
  ASSERT_EQ(smst->SmiHandlerRegister(FirstHandler, &kProtocolA, &first), EFI_SUCCESS);
  ASSERT_EQ(smst->SmiHandlerRegister(SecondHandler, &kProtocolA, &second), EFI_SUCCESS);
  ASSERT_EQ(smst->SmiHandlerRegister(SecondHandler, &kProtocolB, &elsewhere), EFI_SUCCESS);

  UINT8 buffer[16] = {};
  UINTN size = sizeof buffer;
  EXPECT_EQ(m.RaiseSmi(kProtocolA, buffer, &size), EFI_ACCESS_DENIED);  // the last answer
  ASSERT_EQ(g_smis.size(), 2u);
  EXPECT_EQ(g_smis[0].handler, 1);
  EXPECT_EQ(g_smis[0].dispatch, first);
  EXPECT_EQ(g_smis[0].context, nullptr);
  EXPECT_EQ(g_smis[0].buffer, buffer);
  EXPECT_EQ(g_smis[0].size, 16u);
  EXPECT_EQ(g_smis[1].dispatch, second);
  EXPECT_EQ(g_smis[1].size, 4u);
  EXPECT_EQ(size, 4u);

  // EFI_SUCCESS means handled: no later handler runs.
  g_smis.clear();
  g_first_answer = EFI_SUCCESS;
  EXPECT_EQ(m.RaiseSmi(kProtocolA, buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(g_smis.size(), 1u);

  EXPECT_EQ(smst->SmiHandlerUnRegister(first), EFI_SUCCESS);
  EXPECT_EQ(smst->SmiHandlerUnRegister(first), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst->SmiHandlerUnRegister(second), EFI_SUCCESS);
  EXPECT_EQ(m.RaiseSmi(kProtocolA, buffer, &size), EFI_NOT_FOUND);
}

TEST_F(SmmCore, Base2GivesTheSmstInsideSmm) {
  EFI_SMM_BASE2_PROTOCOL *base2 = nullptr;
  ASSERT_EQ(m.SystemTable()->BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr,
                                                          reinterpret_cast<VOID **>(&base2)),
            EFI_SUCCESS);
  BOOLEAN in_smm = FALSE;
  EXPECT_EQ(base2->InSmm(base2, &in_smm), EFI_SUCCESS);
  EXPECT_TRUE(in_smm);
  EFI_SMM_SYSTEM_TABLE2 *found = nullptr;
  EXPECT_EQ(base2->GetSmstLocation(base2, &found), EFI_SUCCESS);
  EXPECT_EQ(found, smst);
  EXPECT_EQ(found->Hdr.Signature, SMM_SMST_SIGNATURE);
}

TEST_F(SmmCore, StatusCodesAreRecordedInOrder) {
  EFI_SMM_STATUS_CODE_PROTOCOL *status_code = nullptr;
  ASSERT_EQ(smst->SmmLocateProtocol(&gEfiSmmStatusCodeProtocolGuid, nullptr,
                                    reinterpret_cast<VOID **>(&status_code)),
            EFI_SUCCESS);
  status_code->ReportStatusCode(status_code, 1, 0x3108001, 0, nullptr, nullptr);
  status_code->ReportStatusCode(status_code, 0x80000002, 0x51008, 2, &kProtocolA, nullptr);
  const std::vector<platform::StatusCodeRecord> expected = {
      {1, 0x3108001, 0}, {0x80000002, 0x51008, 2, /*caller_id=*/true}};
  EXPECT_EQ(m.StatusCodes().Records(), expected);
}

}  // namespace
