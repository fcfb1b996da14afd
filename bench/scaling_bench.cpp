// How the service's cost grows with the number of variables: a flash-backed
// main store of 1 MiB (with its spare) holding 100, 1,000, 5,000 or 10,000
// variables, the driver booted on the host platform and every request sent
// through the communication buffer as the boot-time half sends it.
//
//   BM_Compaction      one update that does not fit: the area is filled up
//                      with deleted records, so the write compacts the
//                      store (through the spare) and then fits
//   BM_StartUp         the driver's entry point over the area
//   BM_Update          an update that fits, of variables spread over the
//                      whole store
//   BM_GetVariable     each variable read in turn, through the name cache
//                      (cache:1) and after entry to runtime (cache:0)
//   BM_QueryVariableInfo  QueryVariableInfo of the main store
//   BM_List            GetNextVariableName from the first name to the end
//
// Each run reports `ratio`, its time over the time of the previous size of
// the same benchmark in this run; BM_Compaction also reports the SMRAM
// high-water mark while it runs (`smram_peak`, bytes in use at the peak, and
// `smram_added`, the bytes above what was in use before it). At the end the
// program prints the table of docs/benchmarks.md: the median over the repetitions of
// each benchmark's time per iteration, by size, and the ratio of 10,000
// variables to 1,000.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_boot.h"
#include "platform/nvram_volume.h"
#include "store/record.h"
#include "tests/fixture/store_image.h"
#include "uefi/guids.h"

namespace {

constexpr size_t kAreaSize = 0x100000;
constexpr UINT32 kNvBsRt = 0x7;
constexpr size_t kValueSize = 16;

struct Variable {
  std::u16string name;
  EFI_GUID guid;
};

// N variables spread over first letters and twenty vendor GUIDs as a
// board's are; every fifth one updated twice, so that chains are walked.
std::vector<Variable> Variables(size_t count) {
  static const char *const kPrefixes[] = {"Boot",      "Setup",          "DriverHealth", "PciBus",
                                          "UsbPort",   "MemoryTraining", "_FastBoot",    "TcgState",
                                          "SaConfig",  "PchConfig",      "CpuFeature",   "MeState",
                                          "Key",       "NetBoot",        "HddPassword",  "Lan",
                                          "AmtConfig", "WdtState",       "Xhci",         "Orom"};
  std::vector<Variable> variables;
  for (size_t i = 0; i < count; i++) {
    char name[48];
    std::snprintf(name, sizeof(name), "%s%05zX", kPrefixes[i % 20], i);
    std::string text(name);
    EFI_GUID guid = {0x5A1B0000u + uint32_t(i % 20) * 0x1111u,
                     uint16_t(0x3C00 + i % 20),
                     0x4D2E,
                     {0x9A, uint8_t(i % 20), 0x71, 0x0B, 0xC3, 0x55, 0xA0, 0x17}};
    variables.push_back({std::u16string(text.begin(), text.end()), guid});
  }
  return variables;
}

fixture::Bytes Value(size_t i, uint8_t round) {
  fixture::Bytes value(kValueSize);
  for (size_t b = 0; b < value.size(); b++) value[b] = uint8_t(i + b + round);
  return value;
}

// The whole part: the main area holding the variables (and, with
// `ballast`, deleted records up to a few bytes short of the GuidTable),
// the spare erased.
fixture::Bytes PartImage(const std::vector<Variable> &variables, bool ballast) {
  fixture::StoreImage area(kAreaSize, platform::kAreaHeadersLength);
  std::vector<uint8_t> headers = platform::AreaHeaders(kAreaSize, 0xF0);
  std::copy(headers.begin(), headers.end(), area.bytes.begin());

  fixture::StoreImage defaults(0x1000);
  for (size_t i = 0; i < variables.size() && i < 40; i += 4) {
    defaults.Put({.name = variables[i].name, .guid = variables[i].guid, .data = Value(i, 0xD0)});
  }
  area.Put(fixture::DefaultsVariable(u"StdDefaults", defaults));
  // As start-up writes it, so that start-up writes nothing.
  area.Put({.name = u"HwErrRecSupport",
            .guid = gEfiGlobalVariableGuid,
            .data = {1, 0},
            .flags = uint8_t(RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME)});
  for (size_t i = 0; i < variables.size(); i++) {
    size_t at = area.Put({.name = variables[i].name,
                          .guid = variables[i].guid,
                          .data = Value(i, 0),
                          .flags = uint8_t(RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME)});
    for (uint8_t u = 1; i % 5 == 0 && u <= 2; u++) at = area.PutUpdate(at, Value(i, u));
  }
  if (ballast) {
    const EFI_GUID guid = variables[0].guid;
    for (unsigned n = 0;; n++) {
      size_t room = kAreaSize - GUID_TABLE_ENTRY_SIZE * area.guid_count - area.cursor;
      if (room < 60) break;
      // Each deleted record as large as a record may be, the last one
      // leaving 40 bytes: less than an update and the margin need.
      size_t data = std::min<size_t>(RECORD_MAX_SIZE - 40, room - 40 - 30);
      size_t at = area.Put({.name = u"Ballast" + std::u16string(1, char16_t(u'A' + n % 26)),
                            .guid = guid,
                            .data = fixture::Bytes(data, 0x5A)});
      area.Delete(at);
    }
  }
  fixture::Bytes part(2 * kAreaSize, 0xFF);
  std::copy(area.bytes.begin(), area.bytes.end(), part.begin());
  return part;
}

// Times of this run, by benchmark and size, for the ratios.
std::map<std::pair<std::string, int64_t>, double> &Seconds() {
  static std::map<std::pair<std::string, int64_t>, double> seconds;
  return seconds;
}

const int64_t kSizes[] = {100, 1000, 5000, 10000};

// Records the mean time per iteration and reports its ratio to the
// previous size (`ratio`), to 100 variables (`to_100`) and to 1,000
// (`to_1000`) of the same benchmark in this run.
// Every repetition's time per iteration, for the table.
std::map<std::pair<std::string, int64_t>, std::vector<double>> &Repetitions() {
  static std::map<std::pair<std::string, int64_t>, std::vector<double>> repetitions;
  return repetitions;
}

void ReportRatio(benchmark::State &state, const std::string &family, double seconds) {
  int64_t size = state.range(0);
  double mean = seconds / double(state.iterations());
  Seconds()[{family, size}] = mean;
  Repetitions()[{family, size}].push_back(mean);
  auto report = [&](const char *counter, int64_t base) {
    auto found = Seconds().find({family, base});
    if (base < size && found != Seconds().end() && found->second > 0) {
      state.counters[counter] = mean / found->second;
    }
  };
  for (size_t i = 1; i < std::size(kSizes); i++) {
    if (kSizes[i] == size) report("ratio", kSizes[i - 1]);
  }
  report("to_100", 100);
  report("to_1000", 1000);
  state.counters["variables"] = double(size);
}

using Clock = std::chrono::steady_clock;

// Runs `work` as the timed part of one iteration, adding its time to
// *seconds; returns its status.
template <typename Work>
EFI_STATUS Timed(benchmark::State &state, double *seconds, Work work) {
  Clock::time_point start = Clock::now();
  EFI_STATUS status = work();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetIterationTime(elapsed);
  *seconds += elapsed;
  return status;
}

// A machine with the 1 MiB part, booted over `part`.
struct Rig {
  static platform::MachineOptions Options() {
    platform::MachineOptions options;
    options.smram_size = 32u << 20;
    return options;
  }
  explicit Rig(const fixture::Bytes &part) : machine(Options()), flash(kAreaSize, true) {
    flash.Part().Load(0, part);
    boot = std::make_unique<platform::HostBoot>(machine, &flash);
  }
  platform::Machine machine;
  platform::NvramFlash flash;
  std::unique_ptr<platform::HostBoot> boot;
};

void BM_Compaction(benchmark::State &state) {
  std::vector<Variable> variables = Variables(size_t(state.range(0)));
  fixture::Bytes part = PartImage(variables, true);
  Rig rig(part);
  double seconds = 0;
  size_t peak = 0, added = 0;
  uint8_t round = 0;
  for (auto _ : state) {
    rig.boot->PowerCycle();
    rig.flash.Part().Load(0, part);
    if (rig.boot->StartDriver() != EFI_SUCCESS) {
      state.SkipWithError("start-up failed");
      break;
    }
    platform::SmramArena &smram = rig.machine.Smram();
    size_t before = smram.LiveBytes();
    smram.ResetPeak();
    const Variable &v = variables[variables.size() / 2];
    // Never the value it holds (which would write nothing).
    fixture::Bytes value(kValueSize + 1, ++round);
    EFI_STATUS status = Timed(state, &seconds, [&] {
      return rig.boot->Client().SetVariable(v.name, v.guid, kNvBsRt, value.size(), value.data());
    });
    if (status != EFI_SUCCESS) {
      state.SkipWithError("the compacting write failed");
      break;
    }
    // A compaction rewrites the store into the spare area.
    if (rig.flash.AreaState(rig.flash.SpareOffset()) != platform::kAreaStateInUse) {
      state.SkipWithError("the write did not compact");
      break;
    }
    peak = std::max(peak, smram.PeakLiveBytes());
    added = std::max(added, smram.PeakLiveBytes() - before);
  }
  state.counters["smram_peak"] = double(peak);
  state.counters["smram_added"] = double(added);
  ReportRatio(state, "compaction", seconds);
}

void BM_StartUp(benchmark::State &state) {
  std::vector<Variable> variables = Variables(size_t(state.range(0)));
  Rig rig(PartImage(variables, false));
  double seconds = 0;
  for (auto _ : state) {
    rig.boot->PowerCycle();
    rig.boot->StartBootHalf();
    EFI_STATUS status = Timed(state, &seconds, [&] { return rig.boot->StartDriver(); });
    if (status != EFI_SUCCESS) {
      state.SkipWithError("start-up failed");
      break;
    }
  }
  ReportRatio(state, "start-up", seconds);
}

void BM_Update(benchmark::State &state) {
  std::vector<Variable> variables = Variables(size_t(state.range(0)));
  Rig rig(PartImage(variables, false));
  if (rig.boot->StartDriver() != EFI_SUCCESS) {
    state.SkipWithError("start-up failed");
    return;
  }
  platform::VariableClient &client = rig.boot->Client();
  double seconds = 0;
  size_t next = 0;
  uint64_t round = 0;
  for (auto _ : state) {
    const Variable &v = variables[next];
    // A value no earlier write gave it.
    fixture::Bytes value = Value(next, 0);
    ++round;
    std::memcpy(value.data(), &round, sizeof(round));
    next = (next + 7919) % variables.size();
    EFI_STATUS status = Timed(state, &seconds, [&] {
      return client.SetVariable(v.name, v.guid, kNvBsRt, value.size(), value.data());
    });
    if (status != EFI_SUCCESS) {
      state.SkipWithError("update failed");
      break;
    }
  }
  ReportRatio(state, "update", seconds);
}

void BM_GetVariable(benchmark::State &state) {
  std::vector<Variable> variables = Variables(size_t(state.range(0)));
  Rig rig(PartImage(variables, false));
  bool cached = state.range(1) != 0;
  EFI_STATUS status = cached ? rig.boot->StartDriver() : rig.boot->EnterRuntime();
  if (status != EFI_SUCCESS) {
    state.SkipWithError("boot failed");
    return;
  }
  platform::VariableClient &client = rig.boot->Client();
  double seconds = 0;
  size_t next = 0;
  uint8_t buffer[64];
  for (auto _ : state) {
    const Variable &v = variables[next];
    next = (next + 7919) % variables.size();
    UINTN size = sizeof(buffer);
    UINT32 attributes = 0;
    status = Timed(state, &seconds,
                   [&] { return client.GetVariable(v.name, v.guid, &attributes, &size, buffer); });
    if (status != EFI_SUCCESS) {
      state.SkipWithError("variable not found");
      break;
    }
  }
  ReportRatio(state, cached ? "get-cached" : "get-uncached", seconds);
}

void BM_QueryVariableInfo(benchmark::State &state) {
  std::vector<Variable> variables = Variables(size_t(state.range(0)));
  Rig rig(PartImage(variables, false));
  if (rig.boot->StartDriver() != EFI_SUCCESS) {
    state.SkipWithError("start-up failed");
    return;
  }
  platform::VariableClient &client = rig.boot->Client();
  double seconds = 0;
  for (auto _ : state) {
    UINT64 maximum = 0, remaining = 0, largest = 0;
    EFI_STATUS status = Timed(state, &seconds, [&] {
      return client.QueryVariableInfo(kNvBsRt, &maximum, &remaining, &largest);
    });
    if (status != EFI_SUCCESS) {
      state.SkipWithError("QueryVariableInfo failed");
      break;
    }
  }
  ReportRatio(state, "query", seconds);
}

void BM_List(benchmark::State &state) {
  std::vector<Variable> variables = Variables(size_t(state.range(0)));
  Rig rig(PartImage(variables, false));
  if (rig.boot->StartDriver() != EFI_SUCCESS) {
    state.SkipWithError("start-up failed");
    return;
  }
  platform::VariableClient &client = rig.boot->Client();
  double seconds = 0;
  std::vector<platform::VariableClient::Name> names;
  for (auto _ : state) {
    EFI_STATUS status = Timed(state, &seconds, [&] { return client.List(&names); });
    if (status != EFI_SUCCESS || names.size() < variables.size()) {
      state.SkipWithError("listing failed");
      break;
    }
  }
  state.counters["names"] = double(names.size());
  ReportRatio(state, "list", seconds);
}

void Sizes(benchmark::internal::Benchmark *b) {
  b->ArgName("variables");
  for (int64_t size : kSizes) b->Arg(size);
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Compaction)->Apply(Sizes);
BENCHMARK(BM_StartUp)->Apply(Sizes);
// Fixed iterations: the store must not fill up (and compact) within a run.
BENCHMARK(BM_Update)->Apply(Sizes)->Iterations(2000);
BENCHMARK(BM_GetVariable)
    ->ArgNames({"variables", "cache"})
    ->ArgsProduct({{100, 1000, 5000, 10000}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryVariableInfo)->Apply(Sizes);
BENCHMARK(BM_List)->Apply(Sizes);

std::string Time(double seconds) {
  const char *unit = "us";
  double value = seconds * 1e6;
  if (value >= 1000) value /= 1000, unit = "ms";
  if (value >= 1000) value /= 1000, unit = "s";
  char text[32];
  std::snprintf(text, sizeof(text),
                value >= 100  ? "%.0f %s"
                : value >= 10 ? "%.1f %s"
                              : "%.2f %s",
                value, unit);
  return text;
}

std::string Ratio(double ratio) {
  char text[32];
  std::snprintf(text, sizeof(text), ratio >= 10 ? "%.0f×" : ratio >= 2 ? "%.1f×" : "%.2f×", ratio);
  return text;
}

// The README's table, from the medians of the repetitions.
void PrintTable() {
  static const std::pair<const char *, const char *> kRows[] = {
      {"compaction", "compaction"},
      {"start-up", "start-up"},
      {"update", "update"},
      {"get-cached", "GetVariable, cache on"},
      {"get-uncached", "GetVariable, cache off"},
      {"query", "QueryVariableInfo"},
      {"list", "whole listing"}};
  auto median = [](const std::string &family, int64_t size) -> double {
    auto found = Repetitions().find({family, size});
    if (found == Repetitions().end() || found->second.empty()) return 0;
    std::vector<double> times = found->second;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  std::printf("\n| work | 100 | 1,000 | 5,000 | 10,000 | 10,000 over 1,000 |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (const auto &[family, label] : kRows) {
    std::string line = std::string("| ") + label + " |";
    for (int64_t size : kSizes) {
      double time = median(family, size);
      line += " " + (time > 0 ? Time(time) : std::string("—")) + " |";
    }
    double small = median(family, 1000), large = median(family, 10000);
    line += " " + (small > 0 && large > 0 ? Ratio(large / small) : std::string("—")) + " |";
    std::printf("%s\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  return 0;
}
