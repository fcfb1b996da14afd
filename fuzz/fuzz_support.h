// Pieces the libFuzzer targets share: findings, a reader of the input,
// the SMRAM bookkeeping check around a request, and a few requests that
// exercise a booted service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host_boot.h"

namespace fuzz {

[[noreturn]] inline void Finding(const char *target, const std::string &what) {
  std::fprintf(stderr, "%s: %s\n", target, what.c_str());
  std::abort();
}

// Takes bytes from the front of the input; past its end every read gives 0.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  size_t Left() const { return at_ < size_ ? size_ - at_ : 0; }
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  std::vector<uint8_t> Take(size_t count) {
    count = count < Left() ? count : Left();
    std::vector<uint8_t> bytes(data_ + at_, data_ + at_ + count);
    at_ += count;
    return bytes;
  }
  std::vector<uint8_t> Rest() { return Take(Left()); }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

// No SMRAM pool block may stay behind a request and no free may be refused
// (a property or a lock that was taken on keeps its table entry: `keeps`).
class PoolWatch {
 public:
  explicit PoolWatch(platform::Machine &machine)
      : smram_(machine.Smram()), blocks_(smram_.LivePoolBlocks()), bad_(smram_.BadFrees()) {}
  void Check(const char *target, bool keeps = false) const {
    const size_t now = smram_.LivePoolBlocks();
    if (keeps ? now < blocks_ : now != blocks_)
      Finding(target, "a request left an SMRAM pool block behind, or freed one it did not take");
    if (smram_.BadFrees() != bad_) Finding(target, "a request freed memory it did not own");
  }

 private:
  platform::SmramArena &smram_;
  size_t blocks_;
  size_t bad_;
};

// The machine an input runs on. Each input gets a new one (MachineScope), so
// that nothing an earlier input left (CMOS bytes, super I/O registers, the
// port traces, which grow with every boot) changes what this one does or
// how much memory the process holds. Outside a scope (start-up work in
// LLVMFuzzerInitialize) there is one machine of its own.
inline platform::Machine *&ScopedMachine() {
  static platform::Machine *machine = nullptr;
  return machine;
}
inline platform::Machine &CurrentMachine() {
  if (ScopedMachine() != nullptr) return *ScopedMachine();
  static platform::Machine *start_up = new platform::Machine();  // kept to the end of the process
  return *start_up;
}
// Declared first in LLVMFuzzerTestOneInput, before any HostBoot, so that
// the boots go before their machine.
// Its HOB list is 64 KiB (the HOBs a target builds are smaller) unless the
// target asks for more: a list of the default 128 KiB is mapped and zeroed
// afresh by the allocator at every boot.
class MachineScope {
 public:
  explicit MachineScope(size_t hob_capacity = 64 * 1024) : machine_(Options(hob_capacity)) {
    ScopedMachine() = &machine_;
  }
  ~MachineScope() { ScopedMachine() = nullptr; }
  MachineScope(const MachineScope &) = delete;
  MachineScope &operator=(const MachineScope &) = delete;
  platform::Machine &Machine() { return machine_; }

 private:
  static platform::MachineOptions Options(size_t hob_capacity) {
    platform::MachineOptions options;
    options.hobs.capacity = hob_capacity;
    options.smram_size = 2u << 20;  // room for the stores of these small flashes
    return options;
  }
  platform::Machine machine_;
};

inline constexpr EFI_GUID kFuzzVendor = {
    0x7D2C1A4E, 0x5F60, 0x4B7A, {0x9C, 0x3D, 0x2E, 0x1F, 0x0A, 0x9B, 0x8C, 0x7D}};

// Every variable the service lists is read back, and each read must agree
// with the listing: what a started service answers over any store.
inline void ReadEverything(const char *target, platform::HostBoot &boot) {
  platform::VariableClient &client = boot.Client();
  std::vector<platform::VariableClient::Name> names;
  PoolWatch watch(boot.Board());
  client.List(&names);
  watch.Check(target);
  if (names.size() > 4096) Finding(target, "the listing does not end");
  for (const platform::VariableClient::Name &name : names) {
    PoolWatch each(boot.Board());
    platform::VariableClient::Value value = client.Read(name.name, name.guid);
    each.Check(target);
    // A variable whose data cannot be located is one lost variable: it is
    // still listed, and reading it answers EFI_ABORTED.
    if (value.status != EFI_SUCCESS && value.status != EFI_ABORTED)
      Finding(target, "a listed variable cannot be read: status " + std::to_string(value.status));
  }
  UINT64 maximum = 0, remaining = 0, largest = 0;
  client.QueryVariableInfo(0x7, &maximum, &remaining, &largest);
  if (remaining > maximum) Finding(target, "more storage remains than there is");
}

}  // namespace fuzz
