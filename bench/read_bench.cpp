// The read services over a store set shaped like a real board's: 1,000
// variables in the main store (Boot0000-Boot00FF and the boot manager's
// variables, Setup-like configuration variables, driver variables under
// some twenty driver GUIDs, a fifth of them updated a few times), a
// "StdDefaults" store and a small volatile store.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "services/read_services.h"
#include "store/name_cache.h"
#include "support/services.h"
#include "tests/fixture/store_image.h"
#include "uefi/guids.h"

namespace {

struct Variable {
  std::u16string name;
  EFI_GUID guid;
};

// Widens char by char, which is right for ASCII names only.
std::u16string Wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

// The format must hold exactly one unsigned conversion, such as %u or %04X. Results longer than 63
// characters are cut.
std::string Format(const char *format, unsigned value) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), format, value);
  return buffer;
}

// Fills the three store images once, in its constructor, and installs them for the read services.
// The variable list it keeps tells the benchmarks which names to ask for.
class BoardSet {
 public:
  BoardSet() : main_(0x40000, 0x48), std_(0x4000), vol_(0x10000) {
    machine_.PowerOn();
    SupportLibraryInitialize(machine_.SystemTable(), machine_.Smst());

    std::vector<EFI_GUID> drivers;
    for (uint32_t i = 0; i < 20; i++) {
      drivers.push_back({0x5A1B0000u + i * 0x1111u,
                         uint16_t(0x3C00 + i),
                         0x4D2E,
                         {0x9A, uint8_t(i), 0x71, 0x0B, 0xC3, 0x55, uint8_t(0xA0 + i), 0x17}});
    }
    const EFI_GUID global = gEfiGlobalVariableGuid;
    // 256 boot options and the 16 names below make 272 variables, so the driver loop adds 728 to
    // reach 1,000.
    for (unsigned i = 0; i < 0x100; i++) Add(Wide(Format("Boot%04X", i)), global);
    for (const char *name :
         {"BootOrder", "BootCurrent", "BootNext", "Timeout", "Lang", "PlatformLang", "ConIn",
          "ConOut", "ErrOut", "ConInDev", "ConOutDev", "ErrOutDev", "OsIndications",
          "OsIndicationsSupported", "Key0000", "Key0001"}) {
      Add(Wide(name), global);
    }
    const char *setups[] = {"Setup",
                            "SaSetup",
                            "PchSetup",
                            "MeSetup",
                            "CpuSetup",
                            "TcgSetup",
                            "SetupVolatileData",
                            "SetupCpuFeatures",
                            "SetupAmtFeatures",
                            "SetupPlatformData"};
    // i picks the GUID (modulo 20) and the name family (modulo 6) and also ends the name, which
    // keeps names distinct within a family.
    for (unsigned i = 0; variables_.size() < 1000; i++) {
      const EFI_GUID &guid = drivers[i % drivers.size()];
      switch (i % 6) {
        case 0:
          // i / 6 steps through the ten setup names as this case recurs: i = 0 gives Setup0, i = 6
          // gives SaSetup6.
          Add(Wide(setups[i / 6 % 10]) + Wide(Format("%u", i)), guid);
          break;
        case 1:
          Add(Wide(Format("DriverHealth%04X", i)), guid);
          break;
        case 2:
          Add(Wide(Format("PciBusConfig%03u", i)), guid);
          break;
        case 3:
          Add(Wide(Format("UsbPortMap%03u", i)), guid);
          break;
        case 4:
          Add(Wide(Format("MemoryTraining%03u", i)), guid);
          break;
        default:
          Add(Wide(Format("_FastBootState%03u", i)), guid);
          break;
      }
    }
    for (size_t i = 0; i < variables_.size(); i++) {
      const Variable &v = variables_[i];
      // Values are 8 to 47 bytes long, and every third variable, from the first on, lacks the
      // runtime flag.
      size_t at =
          main_.Put({.name = v.name,
                     .guid = v.guid,
                     .data = fixture::Bytes(8 + i % 40, uint8_t(i)),
                     .flags = uint8_t(RECORD_FLAG_VALID | (i % 3 ? RECORD_FLAG_RUNTIME : 0))});
      // Every fifth variable gets one to three updates: one for i = 0, three for i = 5, two for i
      // = 10. Each update starts from the place the previous one returned, so they form a chain.
      for (size_t u = 0; i % 5 == 0 && u < 1 + i % 3; u++) {
        at = main_.PutUpdate(at, fixture::Bytes(8 + i % 40, uint8_t(u)));
      }
      if (i % 10 == 0) std_.Put({.name = v.name, .guid = v.guid, .data = fixture::Bytes(4, 0)});
    }
    // Packed only now, when the loop above has put its 100 defaults, one for every tenth variable,
    // into std_.
    main_.Put(fixture::DefaultsVariable(u"StdDefaults", std_));
    for (unsigned i = 0; i < 40; i++) {
      vol_.Put({.name = Wide(Format("VolatileState%02u", i)),
                .guid = drivers[i % 20],
                .data = {1, 2, 3, 4}});
    }
    // The stores are installed before the name cache is initialised, so the cache is set up with
    // the whole set in place.
    fixture::InstallStoreSet(main_, 0, &vol_);
    CacheInitialize();
  }

  const std::vector<Variable> &Variables() const { return variables_; }

 private:
  void Add(std::u16string name, const EFI_GUID &guid) {
    variables_.push_back({std::move(name), guid});
  }

  platform::Machine machine_;
  fixture::StoreImage main_, std_, vol_;
  std::vector<Variable> variables_;
};

// Built on the first call and shared by all benchmarks here. Each calls it before its timed loop,
// so the construction is not measured.
BoardSet &Set() {
  static BoardSet set;
  return set;
}

// One GetVariable of each of the 1,000 variables in turn.
void BM_GetVariable(benchmark::State &state) {
  BoardSet &set = Set();
  NameCache *cache = state.range(0) ? &gNameCacheStorage : nullptr;
  // A null pointer makes the lookups run without the cache. The pointer is global, so it is put
  // back after the loop for the benchmarks that follow.
  gNameCache = cache;
  // A copy, because Variables() gives const access while the call below is handed writable name
  // and GUID pointers.
  std::vector<Variable> variables = set.Variables();
  UINT8 buffer[256];
  size_t next = 0;
  for (auto _ : state) {
    Variable &v = variables[next];
    next = (next + 1) % variables.size();
    // GetVariable overwrites the size with the length of the value, so it is set again each time.
    // Otherwise the 8 bytes of the first variable would be too small for the 9 of the second.
    UINTN size = sizeof(buffer);
    UINT32 attributes = 0;
    EFI_STATUS status = GetVariable(v.name.data(), &v.guid, &attributes, &size, buffer);
    if (status != EFI_SUCCESS) state.SkipWithError("variable not found");
    benchmark::DoNotOptimize(buffer);
  }
  gNameCache = &gNameCacheStorage;
  state.SetItemsProcessed(state.iterations());
}
// Runs once with the name cache and once without.
BENCHMARK(BM_GetVariable)->ArgName("cache")->Arg(1)->Arg(0);

// GetVariable of a name no store holds (a common boot-time probe).
void BM_GetVariableAbsent(benchmark::State &state) {
  Set();
  gNameCache = state.range(0) ? &gNameCacheStorage : nullptr;
  // Shares its GUID and the start of its name with the 256 boot options, which end at Boot00FF.
  std::u16string name = u"BootFFFF";
  EFI_GUID guid = gEfiGlobalVariableGuid;
  for (auto _ : state) {
    UINT8 buffer[16];
    UINTN size = sizeof(buffer);
    benchmark::DoNotOptimize(GetVariable(name.data(), &guid, nullptr, &size, buffer));
  }
  gNameCache = &gNameCacheStorage;
}
BENCHMARK(BM_GetVariableAbsent)->ArgName("cache")->Arg(1)->Arg(0);

// GetNextVariableName from the first name to the end of the whole set.
void BM_GetNextVariableNameWholeSet(benchmark::State &state) {
  Set();
  size_t names = 0;
  for (auto _ : state) {
    // An empty name asks for the first variable. Each call then replaces name and GUID with the
    // next pair, which is the input of the following call.
    CHAR16 name[128] = {0};
    EFI_GUID guid{};
    names = 0;
    for (;;) {
      // Also in and out: it must offer the full buffer again, not the size of the last name.
      UINTN size = sizeof(name);
      // The end of the set is reported as a status other than success, which is what ends the
      // pass.
      if (GetNextVariableName(&size, name, &guid) != EFI_SUCCESS) break;
      names++;
    }
  }
  state.counters["names"] = double(names);
  // Uses the count of the last pass for all of them, which holds because nothing here changes the
  // stores between passes.
  state.SetItemsProcessed(state.iterations() * names);
}
BENCHMARK(BM_GetNextVariableNameWholeSet)->Unit(benchmark::kMicrosecond);

}  // namespace
