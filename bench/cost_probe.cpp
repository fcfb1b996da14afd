// Instruction counts of single requests against the number of variables,
// for tools/cost.sh, which runs this program under callgrind.
//
//   smmvar_cost_probe REQUEST VARIABLES
//
// boots the driver on the host platform over a flash-backed main area
// holding VARIABLES variables shaped as the scaling benchmark's (one in ten
// with a 100-byte value, the others 16 bytes; "full": as many as fill the
// largest area; "sparse": 1,000 in the largest area), then sends REQUEST
// through the communication buffer. Around every measured request the
// counters are zeroed and dumped ("measured"), so the script adds up only
// those dumps; with --toggle-collect on the handler or the entry point,
// only the driver's own instructions count, not the client's.
//
//   update        updates of existing variables, each to a new value
//   delete        deletions of existing variables
//   get-cached    GetVariable of 100-byte variables through the name cache
//   get-uncached  the same after entry to runtime (the cache is off)
//   get-absent    GetVariable of names no store holds
//   query         QueryVariableInfo(NV|BS|RT), each after an update
//   compaction    one update that finds the area full of deleted records
//   essential     over a store of VARIABLES one-byte variables and live
//                 ballast that leaves no room, one firmware write of a
//                 large "ConOut": the compaction that keeps every variable
//                 has no room, the one that keeps only the essential ones
//                 leaves out every tiny variable and reports each
//   startup       the driver's entry point over the area, its write cursor
//                 8-aligned
//   startup-unaligned  the same with the write cursor 5 bytes past
//
// The area is 1 MiB up to 10,000 variables, then the smallest of 2, 4 and
// 8 MiB and the largest area (0xFFF000) that holds them.
//
// It prints "requests=N": the number of measured requests.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/host_boot.h"
#include "platform/nvram_volume.h"
#include "store/record.h"
#include "tests/fixture/store_image.h"
#include "uefi/guids.h"

namespace {

constexpr size_t kLargestArea = 0xFFF000;
size_t gAreaSize = 0x100000;  // the main area, set from the count
constexpr UINT32 kNvBsRt = 0x7;
constexpr size_t kSmallValue = 16;
constexpr size_t kLargeValue = 100;
constexpr size_t kRequests = 40;

struct Variable {
  std::u16string name;
  EFI_GUID guid;
};

EFI_GUID GuidOf(size_t i) {
  return {0x5A1B0000u + uint32_t(i % 20) * 0x1111u,
          uint16_t(0x3C00 + i % 20),
          0x4D2E,
          {0x9A, uint8_t(i % 20), 0x71, 0x0B, 0xC3, 0x55, 0xA0, 0x17}};
}

std::u16string NameOf(const char *prefix, size_t i) {
  char name[48];
  std::snprintf(name, sizeof(name), "%s%05zX", prefix, i);
  std::string text(name);
  return std::u16string(text.begin(), text.end());
}

std::vector<Variable> Variables(size_t count) {
  static const char *const kPrefixes[] = {"Boot",      "Setup",          "DriverHealth", "PciBus",
                                          "UsbPort",   "MemoryTraining", "_FastBoot",    "TcgState",
                                          "SaConfig",  "PchConfig",      "CpuFeature",   "MeState",
                                          "Key",       "NetBoot",        "HddPassword",  "Lan",
                                          "AmtConfig", "WdtState",       "Xhci",         "Orom"};
  std::vector<Variable> variables;
  for (size_t i = 0; i < count; i++) variables.push_back({NameOf(kPrefixes[i % 20], i), GuidOf(i)});
  return variables;
}

bool Large(size_t i) { return i % 10 == 3; }

fixture::Bytes Value(size_t i, uint8_t round) {
  fixture::Bytes value(Large(i) ? kLargeValue : kSmallValue);
  for (size_t b = 0; b < value.size(); b++) value[b] = uint8_t(i + b + round);
  return value;
}

// The area for Count variables; 0 (a full area) takes the largest.
size_t AreaSizeFor(size_t count) {
  if (count == 0) return kLargestArea;
  for (size_t size : {size_t{0x100000}, size_t{0x200000}, size_t{0x400000}, size_t{0x800000}})
    if (count * 100 <= size) return size;
  return kLargestArea;
}

// Pads the area with one small variable so that its write cursor ends
// `Remainder` bytes past an 8-aligned address.
void AlignCursor(fixture::StoreImage &area, size_t remainder) {
  for (size_t length = 1; length <= 8; length++) {
    fixture::StoreImage padded = area;
    padded.Put({.name = u"CursorPad",
                .guid = gEfiGlobalVariableGuid,
                .data = fixture::Bytes(length, 0x33)});
    if (padded.cursor % 8 == remainder) {
      area = std::move(padded);
      return;
    }
  }
}

// What fills the area beyond the variables.
enum class Ballast { kNone, kDeleted, kLive };

// The essential request's "ConOut": larger than the room the live ballast
// leaves, smaller than what leaving out the ballast gives back.
constexpr size_t kConsoleValue = 50000;

fixture::Bytes PartImage(std::vector<Variable> &variables, Ballast ballast, size_t remainder) {
  fixture::StoreImage area(gAreaSize, platform::kAreaHeadersLength);
  std::vector<uint8_t> headers = platform::AreaHeaders(gAreaSize, 0xF0);
  std::copy(headers.begin(), headers.end(), area.bytes.begin());
  fixture::StoreImage defaults(0x1000);
  for (size_t i = 0; i < variables.size() && i < 40; i += 4) {
    defaults.Put({.name = variables[i].name, .guid = variables[i].guid, .data = Value(i, 0xD0)});
  }
  area.Put(fixture::DefaultsVariable(u"StdDefaults", defaults));
  area.Put({.name = u"HwErrRecSupport",
            .guid = gEfiGlobalVariableGuid,
            .data = {1, 0},
            .flags = uint8_t(RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME)});
  const bool tiny = ballast == Ballast::kLive;
  for (size_t i = 0; i < variables.size(); i++) {
    // A full area: variables until 256 bytes are left (room for the pad and
    // the start-up's own variables).
    if (GUID_TABLE_ENTRY_SIZE * (area.guid_count + 1) + area.cursor + 256 > gAreaSize) {
      variables.resize(i);
      break;
    }
    size_t at = area.Put({.name = variables[i].name,
                          .guid = variables[i].guid,
                          .data = tiny ? fixture::Bytes{uint8_t(i)} : Value(i, 0),
                          .flags = uint8_t(RECORD_FLAG_VALID | RECORD_FLAG_RUNTIME)});
    for (uint8_t u = 1; !tiny && i % 5 == 0 && u <= 2; u++) at = area.PutUpdate(at, Value(i, u));
  }
  AlignCursor(area, remainder);
  if (tiny) {
    const EFI_GUID guid = variables[0].guid;
    for (unsigned n = 0;; n++) {
      size_t room = gAreaSize - GUID_TABLE_ENTRY_SIZE * area.guid_count - area.cursor;
      if (room < kConsoleValue / 2) break;
      size_t data = std::min<size_t>(RECORD_MAX_SIZE - 40, room - kConsoleValue / 2);
      area.Put({.name = u"Ballast" + std::u16string(1, char16_t(u'A' + n % 26)) +
                        std::u16string(1, char16_t(u'A' + n / 26)),
                .guid = guid,
                .data = fixture::Bytes(data, 0x5A)});
    }
  }
  if (ballast == Ballast::kDeleted) {
    const EFI_GUID guid = variables[0].guid;
    for (unsigned n = 0;; n++) {
      size_t room = gAreaSize - GUID_TABLE_ENTRY_SIZE * area.guid_count - area.cursor;
      if (room < 60) break;
      size_t data = std::min<size_t>(RECORD_MAX_SIZE - 40, room - 40 - 30);
      size_t at = area.Put({.name = u"Ballast" + std::u16string(1, char16_t(u'A' + n % 26)),
                            .guid = guid,
                            .data = fixture::Bytes(data, 0x5A)});
      area.Delete(at);
    }
  }
  fixture::Bytes part(2 * gAreaSize, 0xFF);
  std::copy(area.bytes.begin(), area.bytes.end(), part.begin());
  return part;
}

platform::MachineOptions Options() {
  platform::MachineOptions options;
  options.smram_size = (32u << 20) + 6 * gAreaSize;  // the tool's budget, and more
  return options;
}

// One measured request: its counts alone go into a dump of their own.
template <typename Work>
EFI_STATUS Measured(Work work) {
  CALLGRIND_ZERO_STATS;
  EFI_STATUS status = work();
  CALLGRIND_DUMP_STATS_AT("measured");
  return status;
}

int Fail(const char *what, EFI_STATUS status) {
  std::fprintf(stderr, "cost_probe: %s: status %#llx\n", what, (unsigned long long)status);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: smmvar_cost_probe REQUEST VARIABLES\n");
    return 2;
  }
  std::string request = argv[1];
  const bool full = std::string(argv[2]) == "full";
  const bool sparse = std::string(argv[2]) == "sparse";
  size_t count = full ? 0 : sparse ? 1000 : std::strtoul(argv[2], nullptr, 10);
  if (!full && count < 10 * kRequests) {
    std::fprintf(stderr, "cost_probe: at least %zu variables\n", 10 * kRequests);
    return 2;
  }
  gAreaSize = sparse ? kLargestArea : AreaSizeFor(count);
  std::vector<Variable> variables = Variables(full ? gAreaSize / 30 : count);
  fixture::Bytes part =
      PartImage(variables,
                request == "compaction"  ? Ballast::kDeleted
                : request == "essential" ? Ballast::kLive
                                         : Ballast::kNone,
                request == "startup-unaligned" ? 5 : 0);
  count = variables.size();
  platform::Machine machine(Options());
  platform::NvramFlash flash(gAreaSize, true);
  flash.Part().Load(0, part);
  platform::HostBoot boot(machine, &flash);

  size_t requests = 0;
  EFI_STATUS status = EFI_SUCCESS;
  if (request == "startup" || request == "startup-unaligned") {
    boot.StartBootHalf();
    status = Measured([&] { return boot.StartDriver(); });
    if (status != EFI_SUCCESS) return Fail("start-up", status);
    requests = 1;
  } else {
    status = request == "get-uncached" ? boot.EnterRuntime() : boot.StartDriver();
    if (status != EFI_SUCCESS) return Fail("boot", status);
    platform::VariableClient &client = boot.Client();
    // Variables spread over the whole store, each with a 100-byte value
    // and none with a default.
    auto pick = [&](size_t n) {
      size_t at = (n * (count / kRequests) + 40) % (count - 10);
      return at - at % 10 + 3;
    };
    if (request == "update") {
      for (size_t n = 0; n < kRequests; n++, requests++) {
        size_t i = pick(n);
        fixture::Bytes value = Value(i, uint8_t(0x40 + n));
        status = Measured([&] {
          return client.SetVariable(variables[i].name, variables[i].guid, kNvBsRt, value.size(),
                                    value.data());
        });
        if (status != EFI_SUCCESS) return Fail("update", status);
      }
    } else if (request == "delete") {
      for (size_t n = 0; n < kRequests; n++, requests++) {
        size_t i = pick(n);
        status = Measured([&] {
          return client.SetVariable(variables[i].name, variables[i].guid, kNvBsRt, 0, nullptr);
        });
        if (status != EFI_SUCCESS) return Fail("deletion", status);
      }
    } else if (request == "get-cached" || request == "get-uncached") {
      for (size_t n = 0; n < kRequests; n++, requests++) {
        size_t i = pick(n);
        uint8_t buffer[kLargeValue];
        UINTN size = sizeof(buffer);
        UINT32 attributes = 0;
        status = Measured([&] {
          return client.GetVariable(variables[i].name, variables[i].guid, &attributes, &size,
                                    buffer);
        });
        if (status != EFI_SUCCESS || size != kLargeValue) return Fail("GetVariable", status);
      }
    } else if (request == "get-absent") {
      for (size_t n = 0; n < kRequests; n++, requests++) {
        size_t i = pick(n);
        std::u16string name = NameOf("Absent", i);
        uint8_t buffer[kLargeValue];
        UINTN size = sizeof(buffer);
        status = Measured(
            [&] { return client.GetVariable(name, variables[i].guid, nullptr, &size, buffer); });
        if (status != EFI_NOT_FOUND) return Fail("GetVariable of an absent name", status);
      }
    } else if (request == "query") {
      for (size_t n = 0; n < kRequests; n++, requests++) {
        size_t i = pick(n);
        fixture::Bytes value = Value(i, uint8_t(0x80 + n));
        status = client.SetVariable(variables[i].name, variables[i].guid, kNvBsRt, value.size(),
                                    value.data());
        if (status != EFI_SUCCESS) return Fail("update", status);
        UINT64 maximum = 0, remaining = 0, largest = 0;
        status = Measured(
            [&] { return client.QueryVariableInfo(kNvBsRt, &maximum, &remaining, &largest); });
        if (status != EFI_SUCCESS) return Fail("QueryVariableInfo", status);
      }
    } else if (request == "compaction") {
      const Variable &v = variables[count / 2];
      fixture::Bytes value(kSmallValue + 1, 0xC5);
      status = Measured(
          [&] { return client.SetVariable(v.name, v.guid, kNvBsRt, value.size(), value.data()); });
      if (status != EFI_SUCCESS) return Fail("compacting update", status);
      if (flash.AreaState(flash.SpareOffset()) != platform::kAreaStateInUse) {
        return Fail("the update did not compact", status);
      }
      requests = 1;
    } else if (request == "essential") {
      fixture::Bytes value(kConsoleValue, 0xC6);
      status = Measured([&] {
        return client.SetVariable(u"ConOut", gEfiGlobalVariableGuid, kNvBsRt, value.size(),
                                  value.data());
      });
      if (status != EFI_SUCCESS) return Fail("essential write", status);
      uint8_t byte = 0;
      UINTN size = sizeof(byte);
      const Variable &v = variables[count / 2];
      if (client.GetVariable(v.name, v.guid, nullptr, &size, &byte) != EFI_NOT_FOUND) {
        return Fail("the write kept the tiny variables", status);
      }
      requests = 1;
    } else {
      std::fprintf(stderr, "cost_probe: unknown request %s\n", request.c_str());
      return 2;
    }
  }
  std::printf("requests=%zu variables=%zu\n", requests, count);
  return 0;
}
