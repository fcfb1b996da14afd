// Random request sequences against a plain reference model of the variable
// services: every answer must match, no request may leave an SMRAM pool
// block behind, and after a power cycle the store holds exactly the model's
// non-volatile variables. The main store is small, so compactions are
// frequent; some variables are essential, so both compaction attempts run.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "pipeline_fixture.h"
#include "smm/handoff_import.h"
#include "store/store.h"
#include "uefi/guids.h"

namespace pipeline_test {
namespace {

// Ordered by name, then by the GUID's bytes. Other code compares the guid pointers themselves, so
// a key must point at one of the shared GUID constants and not at a copy.
struct Key {
  std::u16string name;
  const EFI_GUID *guid;
  bool operator<(const Key &o) const {
    if (name != o.name) return name < o.name;
    return memcmp(guid, o.guid, sizeof(EFI_GUID)) < 0;
  }
};

struct Value {
  UINT32 attributes;
  Bytes data;
};

// What the service must answer, kept as plainly as possible.
class Model {
 public:
  Model(size_t main_size, size_t main_header) : main_size_(main_size), main_header_(main_header) {}

  // The order of the checks decides which error wins: wrong store, then deletion, then a changed
  // runtime attribute, then room.
  EFI_STATUS Set(const Key &key, UINT32 attributes, const Bytes &data) {
    auto it = vars_.find(key);
    // An append of nothing is no deletion: it creates an empty variable or leaves the value alone.
    // Without boot service access the data is ignored, so attributes 0 with two bytes still
    // delete.
    bool deletion = ((attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && data.empty()) ||
                    (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0;
    // This holds for deletions by empty data too: attributes 0x7 cannot delete a volatile
    // variable. Attributes without boot service access skip the check and delete from either
    // store.
    if (it != vars_.end() && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0 &&
        NonVolatile(attributes) != NonVolatile(it->second.attributes)) {
      return EFI_INVALID_PARAMETER;
    }
    if (deletion) {
      if (it == vars_.end()) return EFI_NOT_FOUND;
      vars_.erase(it);
      return EFI_SUCCESS;
    }
    // The append flag belongs to the request and is not kept with the variable.
    UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
    Bytes value = data;
    if (it != vars_.end()) {
      if ((stored & EFI_VARIABLE_RUNTIME_ACCESS) !=
          (it->second.attributes & EFI_VARIABLE_RUNTIME_ACCESS)) {
        return EFI_INVALID_PARAMETER;
      }
      if (attributes & EFI_VARIABLE_APPEND_WRITE) {
        value = it->second.data;
        value.insert(value.end(), data.begin(), data.end());
      }
    }
    // The write is tried on a copy, so a refusal leaves the old values in place.
    std::map<Key, Value> after = vars_;
    after[key] = {stored, value};
    if (Fits(after, NonVolatile(stored))) {
      vars_ = std::move(after);
      return EFI_SUCCESS;
    }
    // The first compaction could not make room. Only an essential variable
    // gets a second one that keeps only the essential variables of the store.
    if (!Essential(key)) {
      refusals++;
      return EFI_OUT_OF_RESOURCES;
    }
    std::map<Key, Value> essential;
    for (const auto &[k, v] : after) {
      // The other store is not compacted, so its variables stay whatever they are.
      if (NonVolatile(v.attributes) != NonVolatile(stored) || Essential(k) ||
          (k.name == key.name && k.guid == key.guid)) {
        essential[k] = v;
      }
    }
    if (!Fits(essential, NonVolatile(stored))) {
      refusals++;
      return EFI_OUT_OF_RESOURCES;
    }
    second_attempts++;
    // The write succeeds at the price of every non-essential variable in that store.
    vars_ = std::move(essential);
    return EFI_SUCCESS;
  }

  void PowerCycle() {
    for (auto it = vars_.begin(); it != vars_.end();) {
      it = NonVolatile(it->second.attributes) ? std::next(it) : vars_.erase(it);
    }
  }

  const std::map<Key, Value> &Vars() const { return vars_; }

  size_t second_attempts = 0;  // writes that only the essential-only copy made room for
  size_t refusals = 0;         // writes refused for want of room

  static bool Essential(const Key &key) {
    return key.guid == &gZorPeiVarStrGuid ||
           (key.guid == &gEfiGlobalVariableGuid && (key.name == u"ConIn" || key.name == u"ConOut"));
  }

 private:
  static bool NonVolatile(UINT32 attributes) {
    return (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  }

  // Whether the store's variables fit once compacted: one head record each
  // (8-bit names, indexed GUIDs), the GUID table, and the 26 bytes the
  // writer keeps free.
  bool Fits(const std::map<Key, Value> &vars, bool non_volatile) const {
    size_t size = non_volatile ? main_size_ : VOLATILE_STORE_SIZE;
    size_t used = non_volatile ? main_header_ : 0;
    std::set<const EFI_GUID *> guids;
    for (const auto &[k, v] : vars) {
      if (NonVolatile(v.attributes) != non_volatile) continue;
      // A name "A" with 100 bytes of data takes 10 + 1 + 1 + 1 + 100 = 113 bytes: record header,
      // GUID index, name, terminator and data.
      used += 10 + 1 + k.name.size() + 1 + v.data.size();
      // Variables that share a GUID share its 16-byte table entry, so the set counts it once.
      guids.insert(k.guid);
    }
    return used + 16 * guids.size() + 26 <= size;
  }

  size_t main_size_;
  size_t main_header_;
  std::map<Key, Value> vars_;
};

class SetVariableModelTest : public PipelineTest {
 protected:
  // The small area holds only a few of the larger values, which run to 1823 bytes.
  SetVariableModelTest() : PipelineTest(0x2000) {}

  // Every variable the service lists, with its value.
  std::map<Key, Value> Listed() {
    std::map<Key, Value> listed;
    CHAR16 name[64] = {0};
    EFI_GUID guid{};
    for (;;) {
      // The size is in bytes and is passed by address, so it is set again for each call.
      UINTN size = sizeof(name);
      EFI_STATUS status = GetNextVariableName(&size, name, &guid);
      if (status == EFI_NOT_FOUND) break;
      EXPECT_EQ(status, EFI_SUCCESS);
      if (status != EFI_SUCCESS) break;
      // The service returns a copy of the GUID; the key needs the constant it equals.
      const EFI_GUID *known = KnownGuid(guid);
      EXPECT_NE(known, nullptr);
      if (known == nullptr) break;
      Key key{std::u16string(name), known};
      EXPECT_EQ(listed.count(key), 0u) << "listed twice";
      Value value;
      EXPECT_EQ(Get(key.name, &value.data, &value.attributes, *known), EFI_SUCCESS);
      listed[key] = value;
    }
    return listed;
  }

  static const EFI_GUID *KnownGuid(const EFI_GUID &guid) {
    for (const EFI_GUID *g : {&kVendor, &gZorPeiVarStrGuid, &gEfiGlobalVariableGuid}) {
      if (memcmp(g, &guid, sizeof(guid)) == 0) return g;
    }
    return nullptr;
  }

  void ExpectStoreIs(const Model &model) {
    std::map<Key, Value> listed = Listed();
    // Equal counts, together with finding each model variable below, rule out extra variables in
    // the store.
    ASSERT_EQ(listed.size(), model.Vars().size());
    for (const auto &[k, v] : model.Vars()) {
      auto it = listed.find(k);
      ASSERT_NE(it, listed.end()) << "missing variable";
      EXPECT_EQ(it->second.attributes, v.attributes);
      EXPECT_EQ(it->second.data, v.data);
    }
  }
};

TEST_F(SetVariableModelTest, RandomRequestsMatchTheModel) {
  std::mt19937 rng(20261222);
  auto pick = [&](size_t n) {
    return (size_t)std::uniform_int_distribution<size_t>(0, n - 1)(rng);
  };
  Model model(board.area_size, gStoreSet.MainStore->HeaderLength);

  std::vector<Key> keys;
  for (const char16_t *name : {u"A", u"Boot", u"Setup", u"Long-ish-name", u"Lang2", u"x", u"Cfg1",
                               u"Cfg2", u"Cfg3", u"Timeout2", u"\u00e9t\u00e9", u"Data"}) {
    keys.push_back({name, &kVendor});
    keys.push_back({name, &gZorPeiVarStrGuid});
  }
  keys.push_back({u"ConIn", &gEfiGlobalVariableGuid});
  keys.push_back({u"ConOut", &gEfiGlobalVariableGuid});

  size_t compacting_writes = 0;
  const int kSteps = 3000;
  for (int step = 0; step < kSteps; step++) {
    SCOPED_TRACE("step " + std::to_string(step));
    const Key &key = keys[pick(keys.size())];
    const bool global = key.guid == &gEfiGlobalVariableGuid;
    size_t blocks_before = board.machine.Smram().LivePoolBlocks();
    size_t op = pick(10);
    if (op < 6) {
      static const UINT32 kAttributes[] = {0x7, 0x3, 0x6, 0x2};
      UINT32 attributes = global ? 0x7 : kAttributes[pick(4)];
      if (pick(4) == 0) attributes |= EFI_VARIABLE_APPEND_WRITE;
      size_t size = pick(6) == 0 ? 1024 + pick(800) : pick(700);
      Bytes data(size);
      for (auto &b : data) b = (UINT8)rng();
      UINT8 *cursor_before = gStoreSet.MainStore->WriteCursor;
      EFI_STATUS expected = model.Set(key, attributes, data);
      ASSERT_EQ(Set(key.name, attributes, data, *key.guid), expected);
      if (gStoreSet.MainStore->WriteCursor < cursor_before) compacting_writes++;
    } else if (op < 8) {
      bool by_attributes = pick(2) == 0;
      Bytes data = by_attributes ? Bytes{1, 2} : Bytes{};
      UINT32 attributes = by_attributes ? 0 : (global ? 0x7 : 0x7);
      ASSERT_EQ(Set(key.name, attributes, data, *key.guid), model.Set(key, attributes, data));
    } else if (op < 9) {
      Value value;
      EFI_STATUS status = Get(key.name, &value.data, &value.attributes, *key.guid);
      auto it = model.Vars().find(key);
      if (it == model.Vars().end()) {
        ASSERT_EQ(status, EFI_NOT_FOUND);
      } else {
        ASSERT_EQ(status, EFI_SUCCESS);
        ASSERT_EQ(value.attributes, it->second.attributes);
        ASSERT_EQ(value.data, it->second.data);
      }
    } else {
      ASSERT_NO_FATAL_FAILURE(ExpectStoreIs(model));
    }
    ASSERT_EQ(board.machine.Smram().LivePoolBlocks(), blocks_before) << "pool block left behind";

    if (step % 750 == 749) {
      ASSERT_NO_FATAL_FAILURE(PowerCycle());
      model.PowerCycle();
      ASSERT_NO_FATAL_FAILURE(ExpectStoreIs(model));
    }
  }
  EXPECT_GT(compacting_writes, 10u);
  EXPECT_GT(model.second_attempts, 0u);
  EXPECT_GT(model.refusals, 0u);
}

}  // namespace
}  // namespace pipeline_test
