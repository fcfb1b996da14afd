// The flash work of the record writer and of compaction on the flash-backed
// main store, measured with the flash model's counters:
//   BM_UpdateFlash      an update programs its record, its signature and
//                       its link and nothing else (outside_record = 0)
//   BM_CompactionFlash  a compaction erases each block of the area it
//                       writes once (erases_per_block = 1, max_erases = 1),
//                       through the spare area (spare:1) or in place
//                       (spare:0)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "store/compaction.h"
#include "store/scratch_pool.h"
#include "store/writer.h"
#include "tests/fixture/store_values.h"
#include "tests/nvram_board.h"

namespace {

constexpr size_t kAreaSize = 0x10000;

std::u16string NameOf(unsigned i) {
  return u"Variable" + std::u16string(1, char16_t(u'A' + i % 26)) +
         std::u16string(1, char16_t(u'a' + i / 26));
}

// 200 variables of 16 to 80 bytes under four vendor GUIDs, each updated a
// few times.
void Populate() {
  for (unsigned i = 0; i < 200; i++) {
    fixture::Bytes data(16 + i % 64, uint8_t(i));
    fixture::CreateIn(*gStoreSet.MainStore, NameOf(i), fixture::NumberedGuid(i % 4), data);
  }
}

void Compact() {
  StoreDescriptor fresh{};
  if (CopyIntoFreshImage(gStoreSet.MainStore, nullptr, nullptr, &fresh, nullptr) == EFI_SUCCESS) {
    WriteBackImage(gStoreSet.MainStore, &fresh);
    ScratchRelease(fresh.StoreBase);
  }
}

void BM_UpdateFlash(benchmark::State &state) {
  nvram_test::NvramBoard board(kAreaSize, true);
  if (board.Start() != EFI_SUCCESS) {
    state.SkipWithError("start-up failed");
    return;
  }
  Populate();
  uint64_t updates = 0, programmed = 0, outside = 0;
  uint8_t round = 0;
  for (auto _ : state) {
    StoreDescriptor &main = *gStoreSet.MainStore;
    const fixture::Bytes data(24, ++round);
    const size_t record = 10 + data.size();
    const uint64_t before = board.flash->Counters().bytes_programmed;
    EFI_STATUS status = fixture::UpdateIn(main, NameOf(7), fixture::NumberedGuid(3), data);
    if (status == EFI_OUT_OF_RESOURCES) {
      state.PauseTiming();
      Compact();
      state.ResumeTiming();
      continue;
    }
    const uint64_t bytes = board.flash->Counters().bytes_programmed - before;
    updates++;
    programmed += bytes;
    outside += bytes - std::min<uint64_t>(bytes, record + 4 + 3);
  }
  state.counters["programmed_bytes"] = benchmark::Counter(double(programmed) / double(updates));
  state.counters["outside_record"] = benchmark::Counter(double(outside));
}
BENCHMARK(BM_UpdateFlash);

void BM_CompactionFlash(benchmark::State &state) {
  const bool spare = state.range(0) != 0;
  nvram_test::NvramBoard board(kAreaSize, spare);
  if (board.Start() != EFI_SUCCESS) {
    state.SkipWithError("start-up failed");
    return;
  }
  Populate();
  const size_t blocks = kAreaSize / platform::FlashDevice::kBlockSize;
  uint64_t compactions = 0, erases = 0, max_erases = 0;
  for (auto _ : state) {
    board.flash->ResetCounters();
    Compact();
    const auto &counters = board.flash->Counters();
    compactions++;
    erases += counters.block_erases;
    max_erases = std::max<uint64_t>(max_erases, *std::max_element(counters.erases_per_block.begin(),
                                                                  counters.erases_per_block.end()));
  }
  state.counters["erases_per_block"] =
      benchmark::Counter(double(erases) / double(compactions * blocks));
  state.counters["max_erases"] = benchmark::Counter(double(max_erases));
}
BENCHMARK(BM_CompactionFlash)->ArgName("spare")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
