// Power cut twice, and three times: a cut at event N of a command, then a
// cut at event M of the same command run again (which first recovers from
// the first cut), through the tool over a tiny image (one 4 KiB block per
// area). The commands: a compaction with a spare and without one, a write
// that needs a compaction (the spare path), `migrate --write-back`, and a
// compaction of a whole SPI dump, whose layout the tool finds by itself
// after every cut.
//
// After the cuts a clean boot must find every variable holding the value it
// had before the command or the one the command gives it; the store takes
// a write; `check` exits 0. Without a spare a cut in a compaction may lose
// variables, but only the last ones of the store order (all of them when
// the cut struck the erase) and never a value a variable did not have; a
// case that loses more counts as lost and fails.
//
// Each case has an id, "compact/spare/140/30" (scenario, N, M[, K]),
// printed with any failure; SMMVAR_PAIRS_CASE=<id> runs it alone. By
// default a sample runs: every N, M near the start and the end of the
// commands and an even spread of the rest, and a few triples.
// SMMVAR_PAIRS=full runs every pair (tools/power_loss_pairs.sh, which
// splits them over SMMVAR_PAIRS_SHARD=i/n).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/tool_run.h"
#include "tests/fixture/firmware_dump.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using json = nlohmann::json;
using Variables = std::map<std::string, std::string>;  // "name guid" to attributes and data

constexpr const char *kGuid = "6d1a7c52-8e34-4b0f-9a21-3c557e0b4419";

using Outcome = test_support::ToolOutcome;

Outcome Tool(const std::vector<std::string> &args) { return test_support::RunTool(args); }

struct Scenario {
  std::string name;
  bool may_lose = false;  // no spare: a cut in a compaction loses what it had not written back
  bool sampled_only = false;  // not part of the full sweep of every pair
  // Makes the starting files in Dir; the image is Dir/image.
  std::function<void(const fs::path &dir)> setup;
  std::vector<std::string> command;  // after --image; "@new" is Dir/new
  // The global options that find the store before the command and after
  // it (an area switch moves it); empty: the tool finds the areas.
  std::vector<std::string> before_view = {}, after_view = {};
  // The judge runs the command once more, whole, before it looks (what a
  // user does after a cut in an area switch), whatever its answer.
  bool finish_first = false;
  // A fault still open, with the id of a case that shows it: the scenario
  // runs only when named (SMMVAR_PAIRS_CASE) or with SMMVAR_PAIRS_OPEN=1.
  const char *open_fault = nullptr;
};

class Bench {
 public:
  Bench(const Scenario &scenario, const fs::path &dir) : scenario_(scenario), dir_(dir) {
    fs::create_directories(dir_);
    scenario_.setup(dir_);
    image_ = Read("image");
    if (fs::exists(dir_ / "new")) new_image_ = Read("new");
    before_ = Export(scenario_.before_view);
    if (scenario_.may_lose) {
      order_ = MainOrder(scenario_.before_view);
      // What a start over an empty store puts into it.
      const fs::path empty = dir_ / "empty";
      Tool({"--image", empty.string(), "init", "--size", "0x1000", "--no-spare"});
      for (const std::string &key : MainOrder({"--image", empty.string()})) startup_.insert(key);
      fs::remove(empty);
    }
    EXPECT_EQ(RunCommand(std::nullopt), 0) << "the command without a cut";
    after_ = Export(scenario_.after_view);
  }

  Bytes Read(const std::string &name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void Write(const std::string &name, const Bytes &bytes) const {
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  std::string Image() const { return (dir_ / "image").string(); }
  Outcome On(const std::vector<std::string> &view, std::vector<std::string> args) const {
    std::vector<std::string> all{"--image", Image()};
    all.insert(all.end(), view.begin(), view.end());
    all.insert(all.end(), args.begin(), args.end());
    return Tool(all);
  }

  // The starting files back in place.
  void Reset() const {
    Write("image", image_);
    if (!new_image_.empty()) Write("new", new_image_);
  }

  // The command, cut at event Cut (none: run whole); its exit status.
  int RunCommand(std::optional<uint64_t> cut) const {
    std::vector<std::string> args{"--image", Image()};
    if (cut) args.insert(args.end(), {"--cut-after", std::to_string(*cut)});
    for (const std::string &arg : scenario_.command)
      args.push_back(arg == "@new" ? (dir_ / "new").string() : arg);
    return Tool(args).status;
  }

  // The flash events of the command from the files as they are now: the
  // last cut that strikes.
  uint64_t Events() const {
    const Bytes image = Read("image");
    const Bytes fresh = new_image_.empty() ? Bytes() : Read("new");
    auto strikes = [&](uint64_t n) {
      Write("image", image);
      if (!fresh.empty()) Write("new", fresh);
      return RunCommand(n) == cli::kExitPowerCut;
    };
    uint64_t low = 0, high = 1;  // strikes(low) or low 0; !strikes(high)
    while (strikes(high)) low = high, high *= 2;
    while (high - low > 1) {
      uint64_t mid = (low + high) / 2;
      (strikes(mid) ? low : high) = mid;
    }
    Write("image", image);
    if (!fresh.empty()) Write("new", fresh);
    return low;
  }

  // The variables as efivarfs files show them (attributes and data), or
  // nullopt when the image does not open.
  std::optional<Variables> Export(const std::vector<std::string> &view) const {
    const fs::path out = dir_ / "export";
    fs::remove_all(out);
    Outcome got = On(view, {"export", out.string()});
    if (got.status != 0) return std::nullopt;
    Variables variables;
    for (const fs::directory_entry &file : fs::directory_iterator(out)) {
      std::ifstream in(file.path(), std::ios::binary);
      variables[file.path().filename().string()] =
          std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    fs::remove_all(out);
    return variables;
  }

  // The variables of the main store in store order, as the export names
  // them. View may name another image.
  std::vector<std::string> MainOrder(const std::vector<std::string> &view) const {
    std::vector<std::string> args = view;
    if (args.empty() || args[0] != "--image") args.insert(args.begin(), {"--image", Image()});
    args.insert(args.end(), {"--json", "list"});
    Outcome got = Tool(args);
    std::vector<std::string> keys;
    if (got.status != 0) return keys;
    const json listed = json::parse(got.out);
    for (const json &variable : listed["variables"])
      if (variable["store"] == "main")
        keys.push_back(variable["name"].get<std::string>() + "-" + variable["guid"].get<std::string>());
    return keys;
  }

  // Without a spare a cut in a compaction may lose variables, within a
  // limit: a cut in the erase leaves an empty store (which the next start
  // fills with what it puts into every empty store), a cut in the
  // write-back keeps the variables written before it, in store order. So
  // the variables missing, those a start creates aside, are the last ones
  // of the store order before the command.
  bool WithinLimit(const std::set<std::string> &missing) const {
    size_t left = missing.size();
    bool gone = false;
    for (const std::string &key : order_) {
      if (startup_.count(key) != 0 && missing.count(key) == 0) continue;
      const bool absent = missing.count(key) != 0;
      if (gone && !absent) return false;
      gone = gone || absent;
      left -= absent;
    }
    return left == 0;
  }

  // What is wrong after the cuts, "" when nothing; Lost counts the cases
  // that lose more than a cut without a spare may (variables absent that
  // held a value before and after).
  std::string Judge(uint64_t *lost) const {
    // A run refused because the new spare is no longer erased comes after
    // the switch: the store lives in the new areas already.
    if (scenario_.finish_first) RunCommand(std::nullopt);
    const std::vector<std::string> &view = scenario_.after_view;
    std::optional<Variables> held = Export(view);
    if (!held) return "the image does not open";
    std::ostringstream wrong;
    std::set<std::string> keys;
    for (const Variables *side : {&*before_, &*after_, static_cast<const Variables *>(&*held)})
      for (const auto &[key, value] : *side) keys.insert(key);
    auto value = [](const Variables &variables, const std::string &key) {
      auto it = variables.find(key);
      return it == variables.end() ? std::string("absent") : it->second;
    };
    std::set<std::string> missing;
    for (const std::string &key : keys) {
      const std::string got = value(*held, key);
      if (got == value(*before_, key) || got == value(*after_, key)) continue;
      if (got == "absent" && scenario_.may_lose) {
        missing.insert(key);
        continue;
      }
      wrong << "\n  " << key << ": " << got.size() << " bytes (before "
            << value(*before_, key).size() << ", after " << value(*after_, key).size() << ")";
    }
    if (!missing.empty() && !WithinLimit(missing)) {
      ++*lost;
      std::string names;
      for (const std::string &key : missing) names += " " + key.substr(0, key.find('-'));
      std::fprintf(stderr, "[ power-loss pairs ] beyond the limit: missing%s\n", names.c_str());
    }
    if (On(view, {"set", "Probe", "--guid", kGuid, "--u8", "1"}).status != 0)
      wrong << "\n  the store takes no write";
    Outcome check = On(view, {"check"});
    if (check.status != 0) wrong << "\n  check exits " << check.status << ":\n" << check.out;
    return wrong.str();
  }

  const Scenario &scenario() const { return scenario_; }
  bool ready() const { return before_ && after_; }

 private:
  Scenario scenario_;
  fs::path dir_;
  Bytes image_, new_image_;
  std::optional<Variables> before_, after_;
  std::vector<std::string> order_;  // no spare: the main store's variables before the command
  std::set<std::string> startup_;   // and those a start puts into an empty store
};

// ---------------------------------------------------------------------------
// The starting images.

void Run(const fs::path &image, std::vector<std::string> args) {
  args.insert(args.begin(), {"--image", image.string()});
  Outcome got = Tool(args);
  ASSERT_EQ(got.status, 0) << got.err;
}

// Variables of the store's own and superseded values.
void Populate(const fs::path &image) {
  for (const char *name : {"Alpha", "Beta", "Gamma"})
    Run(image, {"set", name, "--guid", kGuid, "--string", std::string(name) + " value"});
  Run(image, {"set", "BootOrder", "--hex", "0100"});
  for (int i = 0; i < 4; ++i) Run(image, {"set", "Counter", "--guid", kGuid, "--u32", std::to_string(i)});
}

std::string Blob(int seed) {
  std::string hex;
  for (int i = 0; i < 500; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", (i * 31 + seed) & 0xFF);
    hex += byte;
  }
  return hex;
}

void Tiny(const fs::path &dir, bool spare) {
  std::vector<std::string> init{"init", "--size", "0x1000"};
  if (!spare) init.push_back("--no-spare");
  Run(dir / "image", init);
  Populate(dir / "image");
}

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> scenarios;
  scenarios.push_back({"compact/spare", false, false, [](const fs::path &d) { Tiny(d, true); },
                       {"compact"}});
  scenarios.push_back({"compact/no-spare", true, false, [](const fs::path &d) { Tiny(d, false); },
                       {"compact"}});
  // A write that finds the store full: it compacts through the spare, then
  // writes.
  scenarios.push_back({"set-full/spare", false, false,
                       [](const fs::path &d) {
                         Tiny(d, true);
                         for (int i = 0; i < 4; ++i)
                           Run(d / "image", {"set", "Blob", "--guid", kGuid, "--hex", Blob(i)});
                       },
                       {"set", "Blob", "--guid", kGuid, "--hex", Blob(9)}});
  scenarios.push_back({"migrate/spare", false, false,
                       [](const fs::path &d) {
                         Tiny(d, true);
                         Run(d / "new", {"init", "--size", "0x1000", "--no-spare"});
                       },
                       {"migrate", "@new", "--write-back"}});
  // An area switch: the tiny pair, then a new main area holding a store of
  // its own and an erased new spare.
  Scenario install{"install-areas/spare", false, false,
                   [](const fs::path &d) {
                     Tiny(d, true);
                     Run(d / "new", {"init", "--size", "0x1000", "--no-spare"});
                     Run(d / "new", {"set", "Fresh", "--guid", kGuid, "--u8", "6"});
                     std::ifstream board(d / "image", std::ios::binary), fresh(d / "new", std::ios::binary);
                     Bytes bytes((std::istreambuf_iterator<char>(board)), std::istreambuf_iterator<char>());
                     bytes.insert(bytes.end(), std::istreambuf_iterator<char>(fresh),
                                  std::istreambuf_iterator<char>());
                     bytes.resize(0x4000, 0xFF);
                     fs::remove(d / "new");
                     std::ofstream(d / "image", std::ios::binary)
                         .write(reinterpret_cast<const char *>(bytes.data()),
                                static_cast<std::streamsize>(bytes.size()));
                   },
                   {"--area", "0:0x1000:0x1000", "install-areas", "--main", "0x2000", "--spare",
                    "0x3000", "--size", "0x1000"}};
  install.before_view = {"--area", "0:0x1000:0x1000"};
  install.after_view = {"--area", "0x2000:0x1000:0x3000"};
  install.finish_first = true;
  scenarios.push_back(install);
  // A whole SPI dump (128 KiB), its areas found anew after every cut.
  scenarios.push_back({"dump/compact", false, true,
                       [](const fs::path &d) {
                         fixture::Dump dump = fixture::BuildDump(*fixture::DumpVariant("tiny-plain"));
                         std::ofstream(d / "image", std::ios::binary)
                             .write(reinterpret_cast<const char *>(dump.bytes.data()),
                                    static_cast<std::streamsize>(dump.bytes.size()));
                         Populate(d / "image");
                       },
                       {"compact"}});
  return scenarios;
}

// ---------------------------------------------------------------------------
// The sweep.

struct Choice {
  bool full = false;
  const char *only = nullptr;
  uint64_t shard = 0, shards = 1;
};

Choice FromEnvironment() {
  Choice choice;
  const char *mode = std::getenv("SMMVAR_PAIRS");
  choice.full = mode != nullptr && std::string(mode) == "full";
  choice.only = std::getenv("SMMVAR_PAIRS_CASE");
  if (const char *shard = std::getenv("SMMVAR_PAIRS_SHARD"))
    std::sscanf(shard, "%lu/%lu", &choice.shard, &choice.shards);
  if (choice.shards == 0) choice.shards = 1;
  return choice;
}

// The sanitizer builds run the tool many times slower: they try a tenth
// of the sample.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kThin = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr uint64_t kThin = 10;
#else
constexpr uint64_t kThin = 1;
#endif
#else
constexpr uint64_t kThin = 1;
#endif

// The cuts of a command of Events events the sample tries: near its start
// and end, one in 5 of the first 160 (the erase and the headers of the
// area a compaction writes), and one in Stride of the others.
bool Near(uint64_t n, uint64_t events, uint64_t stride) {
  if (kThin > 1) return n <= 2 || n + 2 > events || n % (stride * kThin / 2) == 0;
  return n <= 3 || n + 3 > events || (n <= 160 && n % 5 == 0) || n % stride == 0;
}

class PowerLossPairs : public ::testing::TestWithParam<size_t> {};

TEST_P(PowerLossPairs, EveryPairOfCutsLeavesOldOrNewValues) {
  const Scenario scenario = Scenarios()[GetParam()];
  const Choice choice = FromEnvironment();
  if (choice.only != nullptr && std::string(choice.only).rfind(scenario.name + "/", 0) != 0)
    GTEST_SKIP() << "SMMVAR_PAIRS_CASE names a case of another scenario";
  if (scenario.open_fault != nullptr && choice.only == nullptr && !std::getenv("SMMVAR_PAIRS_OPEN"))
    GTEST_SKIP() << "open: " << scenario.open_fault;
  const bool full = choice.full && !scenario.sampled_only;
  // The tool syncs the image at every write: on tmpfs that costs nothing.
  std::error_code code;
  const fs::path base =
      fs::is_directory("/dev/shm", code) && ::access("/dev/shm", W_OK) == 0 && !std::getenv("TMPDIR")
          ? fs::path("/dev/shm")
          : fs::temp_directory_path();
  const fs::path dir = base /
                       ("smmvar-pairs-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
  // The directory goes on every path, a failed case's included.
  struct Remove {
    fs::path dir;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } remove{dir};
  Bench bench(scenario, dir);
  ASSERT_TRUE(bench.ready()) << "the starting image does not open";

  bench.Reset();
  const uint64_t first_events = bench.Events();
  ASSERT_GT(first_events, 0u);
  uint64_t pairs = 0, triples = 0, lost = 0, counter = 0;
  std::mt19937_64 random(GetParam() * 7919 + 1);
  bool found = choice.only == nullptr;
  for (uint64_t n = 1; n <= first_events; ++n) {
    const bool n_sampled = full || Near(n, first_events, 50);
    std::string prefix = scenario.name + "/" + std::to_string(n);
    if (choice.only != nullptr && std::string(choice.only).rfind(prefix + "/", 0) != 0) continue;
    if (choice.only == nullptr && !n_sampled) continue;
    if (choice.only == nullptr && (counter++ % choice.shards) != choice.shard) continue;
    bench.Reset();
    ASSERT_EQ(bench.RunCommand(n), cli::kExitPowerCut) << prefix;
    const Bytes after_first = bench.Read("image");
    const Bytes new_after_first = fs::exists(dir / "new") ? bench.Read("new") : Bytes();
    const uint64_t second_events = bench.Events();
    auto back_to_first = [&] {
      bench.Write("image", after_first);
      if (!new_after_first.empty()) bench.Write("new", new_after_first);
    };
    // M past the last event: the second run is whole.
    for (uint64_t m = 1; m <= second_events + 1; ++m) {
      const std::string id = prefix + "/" + std::to_string(m);
      const bool wanted = choice.only != nullptr ? id == choice.only
                                                 : full || Near(m, second_events, 50);
      if (!wanted) continue;
      found = true;
      SCOPED_TRACE(id + " (SMMVAR_PAIRS_CASE='" + id + "' runs it alone)");
      back_to_first();
      const int second = bench.RunCommand(m);
      ASSERT_EQ(second, m <= second_events ? cli::kExitPowerCut : 0) << "the second run";
      ++pairs;
      ASSERT_EQ(bench.Judge(&lost), "") << "after the cuts " << id;
    }
    // A few triples: a third cut in a third run.
    if (choice.only == nullptr && second_events > 0) {
      for (int t = 0; t < (full ? 2 : 1); ++t) {
        const uint64_t m = 1 + random() % second_events;
        back_to_first();
        ASSERT_EQ(bench.RunCommand(m), cli::kExitPowerCut);
        const uint64_t third_events = bench.Events();
        if (third_events == 0) continue;
        const uint64_t k = 1 + random() % third_events;
        const std::string id = prefix + "/" + std::to_string(m) + "/" + std::to_string(k);
        SCOPED_TRACE(id + " (SMMVAR_PAIRS_CASE='" + id + "' runs it alone)");
        ASSERT_EQ(bench.RunCommand(k), cli::kExitPowerCut);
        ++triples;
        ASSERT_EQ(bench.Judge(&lost), "") << "after the cuts " << id;
      }
    } else if (choice.only != nullptr) {
      // A triple named by its id.
      unsigned long long m = 0, k = 0;
      if (std::sscanf(choice.only + prefix.size(), "/%llu/%llu", &m, &k) == 2) {
        found = true;
        SCOPED_TRACE(std::string(choice.only));
        back_to_first();
        ASSERT_EQ(bench.RunCommand(m), cli::kExitPowerCut);
        ASSERT_EQ(bench.RunCommand(k), cli::kExitPowerCut);
        ++triples;
        ASSERT_EQ(bench.Judge(&lost), "") << "after the cuts " << choice.only;
      }
    }
  }
  ASSERT_TRUE(found) << "SMMVAR_PAIRS_CASE names no case of this scenario";
  std::printf("[ power-loss pairs ] %s: %llu events; %llu pairs, %llu triples (%s), %llu lost\n",
              scenario.name.c_str(), static_cast<unsigned long long>(first_events),
              static_cast<unsigned long long>(pairs), static_cast<unsigned long long>(triples),
              choice.only ? "one" : full ? "all pairs" : "sampled",
              static_cast<unsigned long long>(lost));
  EXPECT_EQ(lost, 0u) << "cases that lost more than a cut without a spare may lose";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerLossPairs, ::testing::Range<size_t>(0, 6),
                         [](const auto &info) {
                           std::string name = Scenarios()[info.param].name;
                           for (char &c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
