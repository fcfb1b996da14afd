// GetVariable and GetNextVariableName over a full store set, the runtime
// visibility rule, and the hook-list walks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "services/hook_lists.h"
#include "services/read_services.h"
#include "services/shared_flags.h"
#include "store/name_cache.h"
#include "tests/fixture/powered.h"
#include "tests/fixture/store_image.h"

using fixture::Bytes;
using fixture::StoreImage;

namespace {

// Marks a record that stays readable once the runtime rules apply. The "Setup" records are put
// without flags and so lack the runtime bit.
constexpr uint8_t kRuntime = RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME;

class ReadServicesTest : public fixture::PoweredTest {
 protected:
  // Main: "BootOrder" (runtime), "Setup" (boot-service only), "HwErr" and
  // "Auth"; StdDefaults: "Setup" and "Lang"; volatile: "VolatileLongName"
  // (runtime) and "Setup".
  void InstallSet(uint32_t mode = 0) {
    std_image.Put({.name = u"Setup", .guid = fixture::kVendorA, .data = {3, 3}});
    std_image.Put(
        {.name = u"Lang", .guid = fixture::kVendorA, .data = {'e', 'n', 'g'}, .flags = kRuntime});
    main.Put(
        {.name = u"BootOrder", .guid = fixture::kVendorB, .data = {1, 0, 2, 0}, .flags = kRuntime});
    main.Put({.name = u"Setup", .guid = fixture::kVendorA, .data = {2, 2}});
    main.Put({.name = u"HwErr",
              .guid = fixture::kVendorB,
              .data = {9},
              .flags = RECORD_FLAG_VALID | RECORD_FLAG_HW_ERROR | RECORD_FLAG_RUNTIME});
    main.Put({.name = u"Auth",
              .guid = fixture::kVendorB,
              .data = {5},
              .flags = RECORD_FLAG_VALID | RECORD_FLAG_AUTH_WRITE,
              .trailer = fixture::Trailer{.flags = 0x20}});
    main.Put(fixture::DefaultsVariable(u"StdDefaults", std_image));
    vol.Put(
        {.name = u"VolatileLongName", .guid = fixture::kVendorA, .data = {4}, .flags = kRuntime});
    vol.Put({.name = u"Setup", .guid = fixture::kVendorA, .data = {4, 4}});
    fixture::InstallStoreSet(main, mode, &vol);
  }

  struct Read {
    EFI_STATUS status;
    Bytes value;
    UINT32 attributes;
    UINTN size;
  };
  Read Get(const std::u16string &name, const EFI_GUID &guid, UINTN size = 64, bool buffer = true) {
    std::u16string copy = name;
    EFI_GUID vendor = guid;
    Read r{};
    r.attributes = 0xDEAD;
    r.value.assign(64, 0xEE);
    r.size = size;
    r.status = GetVariable(copy.data(), &vendor, &r.attributes, &r.size,
                           buffer ? r.value.data() : nullptr);
    r.value.resize(r.status == EFI_SUCCESS ? r.size : 0);
    return r;
  }

  // Every name GetNextVariableName lists, from an empty name to the end.
  std::vector<std::u16string> ListAll(EFI_STATUS *end = nullptr) {
    std::vector<std::u16string> names;
    CHAR16 name[64] = {0};
    EFI_GUID guid{};
    // Bounds an enumeration that never ends. If the guard runs out, *end is not written, so
    // callers preset it to a value they do not expect.
    for (int guard = 0; guard < 100; guard++) {
      // Must be reset on each step, because the call replaces it with the size of the name it
      // returned. After "Setup" it would be 12, too small for the 34 bytes of "VolatileLongName".
      UINTN size = sizeof(name);
      EFI_STATUS status = GetNextVariableName(&size, name, &guid);
      if (status != EFI_SUCCESS) {
        if (end) *end = status;
        EXPECT_EQ(name[0], 0) << "the enumeration ends with an empty name";
        break;
      }
      // Sizes count bytes and include the terminator: "Setup" gives 2 * (5 + 1) = 12.
      EXPECT_EQ(size, 2 * (std::u16string(name).size() + 1));
      names.push_back(name);
    }
    return names;
  }

  StoreImage std_image{0x400}, main{0x4000, 0x48}, vol{0x1000};
};

TEST_F(ReadServicesTest, ArgumentRules) {
  InstallSet();
  EXPECT_EQ(Get(u"Setup", fixture::kVendorA, 8, false).status, EFI_INVALID_PARAMETER);
  Read empty = Get(u"Setup", fixture::kVendorA, 0, false);
  EXPECT_EQ(empty.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(empty.size, 2u);

  std::u16string name(u"Setup");
  EFI_GUID guid = fixture::kVendorA;
  UINTN size = 8;
  UINT8 data[8];
  EXPECT_EQ(GetVariable(nullptr, &guid, nullptr, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariable(name.data(), nullptr, nullptr, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariable(name.data(), &guid, nullptr, nullptr, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetStoredVariable(name.data(), &guid, nullptr, nullptr, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariable(name.data(), &guid, nullptr, &size, data), EFI_SUCCESS)
      << "attributes are optional";
  EXPECT_EQ(Get(u"Setup", fixture::kVendorB).status, EFI_NOT_FOUND);
}

TEST_F(ReadServicesTest, ValuesAndAttributes) {
  InstallSet();
  struct {
    const char16_t *name;
    EFI_GUID guid;
    Bytes value;
    UINT32 attributes;
  } cases[] = {
      {u"BootOrder", fixture::kVendorB, {1, 0, 2, 0}, 0x7},
      {u"Setup",
       fixture::kVendorA,
       {2, 2},
       0x3},  // MainStore hides the default and the volatile twin
      {u"Lang", fixture::kVendorA, {'e', 'n', 'g'}, 0x7},
      {u"HwErr", fixture::kVendorB, {9}, 0xF},
      {u"Auth", fixture::kVendorB, {5}, 0x23},
      {u"VolatileLongName", fixture::kVendorA, {4}, 0x6},
  };
  for (int run = 0; run < 2 * int(std::size(cases)); run++) {
    const auto &c = cases[run % std::size(cases)];
    if (run == int(std::size(cases))) {
      ASSERT_EQ(CacheInitialize(), EFI_SUCCESS);  // the same answers through the name cache
    }
    Read r = Get(c.name, c.guid);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.attributes, c.attributes);
    Read small = Get(c.name, c.guid, c.value.size() - 1);
    EXPECT_EQ(small.status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.size, c.value.size());
    EXPECT_EQ(small.attributes, c.attributes) << "attributes come with EFI_BUFFER_TOO_SMALL";
  }
}

TEST_F(ReadServicesTest, RuntimeModeHidesBootServiceVariables) {
  InstallSet();
  struct {
    // A boot-service variable is hidden only while both flags are set. The third phase clears one
    // of them again, which shows that the rule is checked on each call and does not stick.
    bool entered, enabled, visible;
  } phases[] = {{false, true, true}, {true, true, false}, {true, false, true}, {true, true, false}};
  for (const auto &phase : phases) {
    RuntimeEntered = phase.entered;
    RuntimeRulesEnabled = phase.enabled;
    // None of the three "Setup" records has the runtime bit, so hiding the one in MainStore must
    // not bring up a copy from another store.
    EXPECT_EQ(Get(u"Setup", fixture::kVendorA).status, phase.visible ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(Get(u"BootOrder", fixture::kVendorB).status, EFI_SUCCESS);

    std::vector<std::u16string> names = ListAll();
    bool listed = std::find(names.begin(), names.end(), u"Setup") != names.end();
    EXPECT_EQ(listed, phase.visible);
    CHAR16 start[] = u"Setup";
    EFI_GUID guid = fixture::kVendorA;
    UINTN size = sizeof(start);
    // Only EFI_INVALID_PARAMETER counts as a refused start. When visible, "Setup" is followed by
    // "HwErr", which also needs 12 bytes and fits.
    EXPECT_EQ(GetNextVariableName(&size, start, &guid) == EFI_INVALID_PARAMETER, !phase.visible)
        << "a hidden variable is no starting point";
  }
}

TEST_F(ReadServicesTest, EnumerationCrossesStoresAndHidesShadowedVariables) {
  struct {
    uint32_t mode;
    std::vector<std::u16string> names;
  } cases[] = {
      // Main, then StdDefaults (which hides its "Setup"), then the volatile
      // store, whose "Setup" is a different variable: volatile.
      {0,
       {u"BootOrder", u"Setup", u"HwErr", u"Auth", u"StdDefaults", u"Lang", u"VolatileLongName",
        u"Setup"}},
      // StdDefaults first; MainStore hides the "Setup" it shadows.
      {NVRAM_MODE_DEFAULTS_FIRST,
       {u"Setup", u"Lang", u"BootOrder", u"HwErr", u"Auth", u"StdDefaults", u"VolatileLongName",
        u"Setup"}},
  };
  for (const auto &c : cases) {
    Reboot();
    std_image = StoreImage(0x400);
    main = StoreImage(0x4000, 0x48);
    vol = StoreImage(0x1000);
    InstallSet(c.mode);
    EFI_STATUS end = EFI_SUCCESS;
    EXPECT_EQ(ListAll(&end), c.names) << "mode " << c.mode;
    EXPECT_EQ(end, EFI_NOT_FOUND);
    EXPECT_EQ(gStoreSet.EnumerationHint, 0u);
  }
}

TEST_F(ReadServicesTest, NextNameThatDoesNotFitLeavesTheNameUnchanged) {
  InstallSet();
  // "Lang" is the last variable of StdDefaults; the next one, in the
  // volatile store, needs 34 bytes.
  CHAR16 name[64] = u"Lang";
  EFI_GUID guid = fixture::kVendorA;
  // Exactly the 2 * (4 + 1) bytes of "Lang", so the starting name is well formed and only the next
  // name, 2 * (16 + 1) = 34, fails to fit.
  UINTN size = 10;
  ASSERT_EQ(GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 34u);
  EXPECT_EQ(std::u16string(name), u"Lang");
  EXPECT_EQ(std::memcmp(&guid, &fixture::kVendorA, 16), 0);
  // Because name and GUID were kept, the same call can be repeated with a larger size and
  // continues from "Lang".
  size = sizeof(name);
  ASSERT_EQ(GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"VolatileLongName");
  EXPECT_EQ(size, 34u);
}

TEST_F(ReadServicesTest, StartingNameMustExistAndEndInsideTheSize) {
  InstallSet();
  // Sizes are in bytes. "Abc" needs 8, so 4 cuts the name and 7 cuts its terminator in half. An
  // empty name needs 2, which makes it a valid start, but "BootOrder" needs 20 and does not fit.
  struct {
    const char16_t *name;
    EFI_GUID guid;
    UINTN size;
    EFI_STATUS status;
  } cases[] = {
      {u"Nowhere", fixture::kVendorA, 64, EFI_INVALID_PARAMETER},
      {u"Setup", fixture::kVendorB, 64, EFI_INVALID_PARAMETER},
      {u"Abc", fixture::kVendorA, 4, EFI_INVALID_PARAMETER},
      {u"Abc", fixture::kVendorA, 7, EFI_INVALID_PARAMETER},
      {u"", fixture::kVendorA, 0, EFI_INVALID_PARAMETER},
      {u"", fixture::kVendorA, 1, EFI_INVALID_PARAMETER},
      {u"", fixture::kVendorA, 2, EFI_BUFFER_TOO_SMALL},
      {u"Setup", fixture::kVendorA, 12, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    CHAR16 name[32] = {0};
    // copy() writes no terminator. The zeroed array and the limit of 31 units supply it.
    std::u16string(c.name).copy(name, 31);
    EFI_GUID guid = c.guid;
    UINTN size = c.size;
    EXPECT_EQ(GetNextVariableName(&size, name, &guid), c.status)
        << std::string(c.name, c.name + std::u16string(c.name).size()) << " size " << c.size;
  }
  UINTN size = 64;
  CHAR16 name[32] = {0};
  EFI_GUID guid{};
  EXPECT_EQ(GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableName(&size, nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableName(&size, name, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ReadServicesTest, HintFollowsTheCallerAndSurvivesDeletion) {
  InstallSet();
  CHAR16 name[64] = u"Lang";  // in StdDefaults (store 1)
  EFI_GUID guid = fixture::kVendorA;
  UINTN size = sizeof(name);
  ASSERT_EQ(GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(gStoreSet.EnumerationHint, 2u);
  // A caller resuming from a MainStore name while the hint points at the
  // volatile store: the whole set is searched again.
  std::u16string(u"HwErr").copy(name, 63);
  // The buffer still holds "VolatileLongName" and copy() adds no terminator, so without this the
  // name would read "HwErrileLongName".
  name[5] = 0;
  guid = fixture::kVendorB;
  size = sizeof(name);
  ASSERT_EQ(GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Auth");
  EXPECT_EQ(gStoreSet.EnumerationHint, 0u);
  // "Auth" is deleted between two steps: the enumeration goes on after it.
  gStoreSet.MainStore->LastFound->Flags &= uint8_t(~RECORD_FLAG_VALID);
  // LastFound is the record of "Auth" from the step before. With its valid bit cleared the name is
  // still accepted as a start, unlike a name that was never stored.
  size = sizeof(name);
  ASSERT_EQ(GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"StdDefaults");
}

// Hook walks, with lists of their own.
EFI_STATUS Decline(UINTN *, CHAR16 *, EFI_GUID *) { return EFI_UNSUPPORTED; }
// Reports that its own names are used up. The walk then empties the name, so the next hook starts
// from its beginning.
EFI_STATUS Exhausted(UINTN *, CHAR16 *name, EFI_GUID *) {
  EXPECT_NE(name[0], 0) << "runs before the name was emptied";
  return EFI_NOT_FOUND;
}
EFI_STATUS Fails(UINTN *, CHAR16 *name, EFI_GUID *) {
  EXPECT_EQ(name[0], 0) << "runs after the name was emptied";
  return EFI_ACCESS_DENIED;
}
// Changes only the first unit, enough to tell a name written by a hook from the restored "Abc".
EFI_STATUS Answers(UINTN *, CHAR16 *name, EFI_GUID *) {
  name[0] = u'Z';
  return EFI_SUCCESS;
}

TEST(HookLists, NextNameWalk) {
  // Lists end with a null pointer. Here the second hook empties the name, the third declines, and
  // the walk ends as unsupported with the name left empty.
  const GetNextVariableNameHook declining[] = {Decline, Exhausted, Decline, nullptr};
  // The error from Fails stops the walk and the saved 'A' returns. Had Answers run, the first unit
  // would be 'Z'.
  const GetNextVariableNameHook failing[] = {Exhausted, Fails, Answers, nullptr};
  // Success ends the walk. Reaching Fails would trip its own check, since the name is not empty.
  const GetNextVariableNameHook answering[] = {Decline, Answers, Fails, nullptr};
  struct {
    const GetNextVariableNameHook *list;
    EFI_STATUS status;
    CHAR16 first;
  } cases[] = {
      {GetNextVariableNameHooks, EFI_UNSUPPORTED, u'A'},  // the service's own list is empty
      {declining, EFI_UNSUPPORTED, 0},                    // emptied by the exhausted member
      {failing, EFI_ACCESS_DENIED, u'A'},                 // first unit put back
      {answering, EFI_SUCCESS, u'Z'},
  };
  for (const auto &c : cases) {
    CHAR16 name[] = u"Abc";
    UINTN size = sizeof(name);
    EFI_GUID guid{};
    EXPECT_EQ(RunGetNextVariableNameHooks(c.list, &size, name, &guid), c.status);
    EXPECT_EQ(name[0], c.first);
  }
}

// Hooks are plain functions without a context argument, so they count their calls in a global that
// each case resets.
int get_hook_calls = 0;
EFI_STATUS GetDeclines(CHAR16 *, EFI_GUID *, UINT32 *, UINTN *, VOID *) {
  get_hook_calls++;
  return EFI_UNSUPPORTED;
}
EFI_STATUS GetAnswers(CHAR16 *, EFI_GUID *, UINT32 *, UINTN *size, VOID *) {
  get_hook_calls++;
  *size = 0;
  return EFI_SUCCESS;
}

TEST(HookLists, GetVariableWalkStopsAtTheFirstAnswer) {
  const GetVariableHook declining[] = {GetDeclines, GetDeclines, nullptr};
  const GetVariableHook answering[] = {GetDeclines, GetAnswers, GetDeclines, nullptr};
  struct {
    const GetVariableHook *list;
    EFI_STATUS status;
    int calls;
  } cases[] = {{GetVariableHooks, EFI_UNSUPPORTED, 0},
               {declining, EFI_UNSUPPORTED, 2},
               {answering, EFI_SUCCESS, 2}};
  for (const auto &c : cases) {
    get_hook_calls = 0;
    CHAR16 name[] = u"Abc";
    EFI_GUID guid{};
    UINTN size = 4;
    UINT8 data[4];
    EXPECT_EQ(RunGetVariableHooks(c.list, name, &guid, nullptr, &size, data), c.status);
    EXPECT_EQ(get_hook_calls, c.calls);
  }
}

}  // namespace
