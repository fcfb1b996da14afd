#include "platform/flash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace platform {
namespace {

// The service's operations are plain EFIAPI functions without a context, so
// they act on one process-wide device: the one last installed or made
// current. Only one flash part is present on the platform at a time.
FlashDevice *g_current = nullptr;

EFI_STATUS EFIAPI ReadFlash(EFI_PHYSICAL_ADDRESS address, UINTN length, VOID *buffer) {
  return g_current ? g_current->Read(address, length, buffer) : EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI EraseFlash(EFI_PHYSICAL_ADDRESS address, UINTN length) {
  return g_current ? g_current->Erase(address, length) : EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI WriteFlash(EFI_PHYSICAL_ADDRESS address, UINTN length, const VOID *source) {
  return g_current ? g_current->Program(address, length, source) : EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI EnableFlashWrite() {
  return g_current ? g_current->EnableWrite() : EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI DisableFlashWrite() {
  return g_current ? g_current->DisableWrite() : EFI_DEVICE_ERROR;
}

FlashOperationTable g_table = {ReadFlash, EraseFlash,       WriteFlash,
                               nullptr,   EnableFlashWrite, DisableFlashWrite};

EFI_STATUS EFIAPI GetFlashInterface(FlashOperationTable **table) {
  if (table == nullptr) return EFI_INVALID_PARAMETER;
  // The table entries test g_current again, because the device can be destroyed after a caller has
  // obtained the table.
  if (g_current == nullptr) return EFI_NOT_READY;
  *table = &g_table;
  return EFI_SUCCESS;
}

FlashServiceProtocol g_protocol = {GetFlashInterface};

void DefaultViolationHandler(const FlashViolation &violation) {
  std::fprintf(stderr, "flash: %s\n", violation.Describe().c_str());
  std::abort();
}

// Set up on first use, so that a handler installed during static
// initialisation (the test suite's) is not overwritten.
FlashViolationHandler &ViolationHandler() {
  static FlashViolationHandler handler = DefaultViolationHandler;
  return handler;
}

std::string Hex(uint64_t value) {
  // "0x", up to 16 digits and the terminator take 19 bytes, so the text is not truncated.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// splitmix64: a well-mixed 64-bit value from a seed and a salt.
uint64_t Mix(uint64_t seed, uint64_t salt) {
  // Adding 1 to the salt keeps seed 0 with salt 0 from starting at zero, which the steps below
  // would map to zero.
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * (salt + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Some of Bits, picked by Pick: with two or more bits a non-empty proper
// subset, with one bit either it or nothing.
uint8_t PartialBits(uint8_t bits, uint64_t pick) {
  const int count = std::popcount(bits);
  if (count == 0) return 0;
  if (count == 1) return (pick & 1) ? bits : 0;
  // A number in [1, 2^count - 2], its bits spread over the positions of Bits.
  uint64_t choice = 1 + pick % ((1u << count) - 2);
  // For bits 0x34 and pick 7, choice is 1 + 7 % 6 = 2, binary 010: bit 2 is skipped, bit 4 is
  // taken and bit 5 is skipped, which gives 0x10.
  uint8_t subset = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if ((bits >> bit) & 1) {
      if (choice & 1) subset |= static_cast<uint8_t>(1u << bit);
      choice >>= 1;
    }
  }
  return subset;
}

size_t CheckedSize(uint64_t size) {
  if (size == 0 || size % FlashDevice::kBlockSize != 0)
    throw std::invalid_argument("flash size must be a non-zero multiple of 4 KiB");
  return static_cast<size_t>(size);
}

// Reads errno itself, so it has to be called before anything else that could change errno.
[[noreturn]] void ThrowErrno(const std::string &what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Closes a descriptor on every path out of a factory.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string FlashViolation::Describe() const {
  switch (rule) {
    case FlashRule::kProgramSetsBit:
      return "program at " + Hex(address) + ": cell " + Hex(cell) + ", source " + Hex(source) +
             " would set bits " + Hex(source & static_cast<uint8_t>(~cell)) +
             " (programming only clears bits)";
    case FlashRule::kPartialBlockErase:
      return "erase at " + Hex(address) + " of " + Hex(length) +
             " bytes is not whole 4 KiB blocks (the part erases every block it touches)";
  }
  return "?";
}

FlashViolationHandler FlashDevice::SetViolationHandler(FlashViolationHandler handler) {
  // A moved-from std::function has unspecified content, so the slot must be refilled before the
  // next violation is reported.
  FlashViolationHandler previous = std::move(ViolationHandler());
  ViolationHandler() = handler ? std::move(handler) : DefaultViolationHandler;
  return previous;
}

void FlashDevice::Permit(FlashRule rule, bool permitted) {
  permitted_[static_cast<int>(rule)] = permitted;
}

// Counts before it reports, because the handler may abort or throw. If the handler returns, the
// operation carries on and acts as the part would.
void FlashDevice::Violate(const FlashViolation &violation) {
  const int rule = static_cast<int>(violation.rule);
  ++violations_[rule];
  if (!permitted_[rule]) ViolationHandler()(violation);
}

std::unique_ptr<FlashDevice> FlashDevice::InMemory(size_t size) {
  CheckedSize(size);
  FdGuard fd{::memfd_create("smmvar-flash", MFD_CLOEXEC)};
  if (fd.fd < 0) ThrowErrno("memfd_create");
  if (::ftruncate(fd.fd, static_cast<off_t>(size)) != 0) ThrowErrno("ftruncate");
  // A mapping stays valid after its descriptor is closed, so the guard may close fd on return. It
  // also closes fd if the constructor throws.
  std::unique_ptr<FlashDevice> device(new FlashDevice(fd.fd, size));
  // ftruncate extends the file with zero bytes, while an erased part reads 0xFF.
  device->EraseAll();
  return device;
}

std::unique_ptr<FlashDevice> FlashDevice::CreateFile(const std::string &path, size_t size) {
  // Checked before the open, so that a bad size does not truncate an existing file.
  CheckedSize(size);
  FdGuard fd{::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (fd.fd < 0) ThrowErrno(path);
  if (::ftruncate(fd.fd, static_cast<off_t>(size)) != 0) ThrowErrno(path);
  std::unique_ptr<FlashDevice> device(new FlashDevice(fd.fd, size));
  device->EraseAll();
  return device;
}

std::unique_ptr<FlashDevice> FlashDevice::OpenFile(const std::string &path) {
  FdGuard fd{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  if (fd.fd < 0) ThrowErrno(path);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) ThrowErrno(path);
  // Unlike the other two factories this one does not erase: the file's bytes are the content of
  // the part. An empty file has size 0 and is refused by CheckedSize.
  return std::unique_ptr<FlashDevice>(new FlashDevice(fd.fd, CheckedSize(st.st_size)));
}

// Two shared mappings of one file: the read-only one is what the CPU sees
// as memory-mapped flash, so a stray store to flash faults instead of
// silently changing the part.
FlashDevice::FlashDevice(int fd, size_t size) : size_(size) {
  void *view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) ThrowErrno("mmap");
  void *cells = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (cells == MAP_FAILED) {
    // The destructor does not run when a constructor throws, so the first mapping is released
    // here. errno is kept across munmap, which may change it before ThrowErrno reads it.
    const int saved = errno;
    ::munmap(view, size);
    errno = saved;
    ThrowErrno("mmap");
  }
  view_ = static_cast<const uint8_t *>(view);
  cells_ = static_cast<uint8_t *>(cells);
  counters_.erases_per_block.assign(size_ / kBlockSize, 0);
}

FlashDevice::~FlashDevice() {
  // From here on the table answers EFI_DEVICE_ERROR instead of reaching a destroyed object. If
  // another device has become current, it is left in place.
  if (g_current == this) g_current = nullptr;
  ::msync(cells_, size_, MS_SYNC);
  ::munmap(cells_, size_);
  ::munmap(const_cast<uint8_t *>(view_), size_);
}

void FlashDevice::Load(size_t offset, std::span<const uint8_t> bytes) {
  if (offset > size_ || bytes.size() > size_ - offset)
    throw std::out_of_range("flash load outside the part");
  if (!bytes.empty()) std::memcpy(cells_ + offset, bytes.data(), bytes.size());
}

void FlashDevice::EraseAll() { std::memset(cells_, 0xFF, size_); }

void FlashDevice::Sync() {
  if (::msync(cells_, size_, MS_SYNC) != 0) ThrowErrno("msync");
}

EFI_STATUS FlashDevice::Install(EFI_SMM_SYSTEM_TABLE2 *smst) {
  if (smst == nullptr || smst->SmmInstallProtocolInterface == nullptr) return EFI_INVALID_PARAMETER;
  MakeCurrent();
  EFI_HANDLE handle = nullptr;
  return smst->SmmInstallProtocolInterface(&handle, &gFlashServiceProtocolGuid,
                                           EFI_NATIVE_INTERFACE, &g_protocol);
}

void FlashDevice::MakeCurrent() { g_current = this; }
FlashServiceProtocol *FlashDevice::Protocol() { return &g_protocol; }
FlashOperationTable *FlashDevice::Operations() { return &g_table; }

bool FlashDevice::InRange(EFI_PHYSICAL_ADDRESS address, UINTN length) const {
  const EFI_PHYSICAL_ADDRESS base = Base();
  if (address < base) return false;
  const uint64_t offset = address - base;
  // Subtracting after the first test avoids the wrap-around that offset + length could have. For a
  // part of 0x10000 bytes and offset 0xF000, length 0x1000 is accepted and 0x1001 is refused.
  // Length 0 just past the last byte counts as in range.
  return offset <= size_ && length <= size_ - offset;
}

// Counts this call against the armed fault, so it must run once per accepted call. With nth 3, two
// calls pass and the third fails. A transient fault then disarms itself; a persistent one keeps
// firing because seen stays at or above nth.
bool FlashDevice::FaultFires(FlashOp op) {
  Fault &fault = faults_[static_cast<int>(op)];
  if (!fault.armed) return false;
  ++fault.seen;
  if (fault.seen < fault.nth) return false;
  if (fault.mode == FaultMode::kTransient) fault.armed = false;
  return true;
}

// Each call counts one event of a matching kind, so callers must ask exactly once per programmed
// byte or erased block. A second call for the same event would shift the point where the cut
// strikes.
bool FlashDevice::CutStrikes(CutAt kind) {
  if (!power_loss_.armed) return false;
  if (power_loss_.at != CutAt::kAnyEvent && power_loss_.at != kind) return false;
  return ++power_loss_.seen == power_loss_.nth;
}

void FlashDevice::Cut(CutAt kind, EFI_PHYSICAL_ADDRESS address) {
  // Disarming leaves seed and nth in place and makes the cut strike once; after PowerCycle the
  // part works until a new cut is armed.
  power_loss_.armed = false;
  power_lost_ = true;
  write_enabled_ = false;
  last_cut_ = FlashCut{kind, address};
}

void FlashDevice::TearByte(size_t offset, uint8_t source) {
  const uint8_t old = cells_[offset];
  const uint8_t to_clear = old & static_cast<uint8_t>(~source);
  cells_[offset] =
      old & static_cast<uint8_t>(~PartialBits(to_clear, Mix(power_loss_.seed, power_loss_.nth)));
}

// Either a prefix of the block erased with the byte after it half-way, or
// every byte independently left as it was, erased, or half-way to 0xFF.
void FlashDevice::TearBlock(size_t block) {
  uint8_t *cells = cells_ + block * kBlockSize;
  const uint64_t pick = Mix(power_loss_.seed, power_loss_.nth);
  auto toward_erased = [](uint8_t old, uint64_t p) {
    return static_cast<uint8_t>(old | PartialBits(static_cast<uint8_t>(~old), p));
  };
  if ((pick & 1) == 0) {
    const size_t prefix = 1 + Mix(pick, 1) % (kBlockSize - 1);
    std::memset(cells, 0xFF, prefix);
    cells[prefix] = toward_erased(cells[prefix], Mix(pick, 2));
    return;
  }
  for (size_t i = 0; i < kBlockSize; ++i) {
    const uint64_t p = Mix(pick, i + 3);
    switch (p % 4) {
      case 0:
        break;
      case 1:
        cells[i] = 0xFF;
        break;
      default:
        cells[i] = toward_erased(cells[i], p >> 2);
        break;
    }
  }
}

EFI_STATUS FlashDevice::Read(EFI_PHYSICAL_ADDRESS address, UINTN length, VOID *buffer) {
  if (power_lost_) return EFI_DEVICE_ERROR;
  if (!InRange(address, length) || (buffer == nullptr && length != 0)) return EFI_INVALID_PARAMETER;
  ++counters_.read_calls;
  if (FaultFires(FlashOp::kRead)) return EFI_DEVICE_ERROR;
  if (length != 0) std::memcpy(buffer, view_ + (address - Base()), length);
  return EFI_SUCCESS;
}

EFI_STATUS FlashDevice::Erase(EFI_PHYSICAL_ADDRESS address, UINTN length) {
  if (power_lost_) return EFI_DEVICE_ERROR;
  if (!InRange(address, length)) return EFI_INVALID_PARAMETER;
  if (!write_enabled_) return EFI_ACCESS_DENIED;
  ++counters_.erase_calls;
  // Reported ahead of the fault test, so a misaligned request is noticed even when the call is
  // made to fail.
  if (length != 0 && ((address - Base()) % kBlockSize != 0 || length % kBlockSize != 0))
    Violate({FlashRule::kPartialBlockErase, address, length});
  if (FaultFires(FlashOp::kErase)) return EFI_DEVICE_ERROR;
  // Must come before last is computed, where length - 1 would wrap for a zero length at offset 0.
  if (length == 0) return EFI_SUCCESS;
  const size_t offset = address - Base();
  const size_t first = offset / kBlockSize;
  // Rounds outward to every touched block: offset 0x1800 with length 0x1000 ends at 0x27FF, so
  // blocks 1 and 2 are both erased in full.
  const size_t last = (offset + length - 1) / kBlockSize;
  for (size_t block = first; block <= last; ++block) {
    // Counted and logged before the cut is tried, so the torn block is included and the log
    // entries match the events that CutStrikes counts.
    ++counters_.block_erases;
    ++counters_.erases_per_block[block];
    if (log_events_) event_log_.push_back({CutAt::kBlockErase, AddressOf(block * kBlockSize)});
    if (CutStrikes(CutAt::kBlockErase)) {
      // Tearing needs the cells as they were before this block's erase, so it comes before the
      // memset, which is then skipped.
      TearBlock(block);
      Cut(CutAt::kBlockErase, AddressOf(block * kBlockSize));
      return EFI_DEVICE_ERROR;
    }
    std::memset(cells_ + block * kBlockSize, 0xFF, kBlockSize);
  }
  return EFI_SUCCESS;
}

EFI_STATUS FlashDevice::Program(EFI_PHYSICAL_ADDRESS address, UINTN length, const VOID *source) {
  if (power_lost_) return EFI_DEVICE_ERROR;
  if (!InRange(address, length) || (source == nullptr && length != 0)) return EFI_INVALID_PARAMETER;
  if (!write_enabled_) return EFI_ACCESS_DENIED;
  ++counters_.program_calls;
  // The source may itself lie in flash; take it as it is before programming.
  const auto *from = static_cast<const uint8_t *>(source);
  const std::vector<uint8_t> data(from, from + length);
  const size_t offset = address - Base();
  // The request itself is at fault, whether or not it completes: the first
  // byte that would need a bit set is reported.
  for (size_t i = 0; i < length; ++i) {
    if ((data[i] & static_cast<uint8_t>(~cells_[offset + i])) != 0) {
      Violate({FlashRule::kProgramSetsBit, address + i, 1, cells_[offset + i], data[i]});
      break;
    }
  }
  if (FaultFires(FlashOp::kProgram)) return EFI_DEVICE_ERROR;
  for (size_t i = 0; i < length; ++i) {
    uint8_t &cell = cells_[offset + i];
    const uint8_t old = cell;
    ++counters_.bytes_programmed;
    if (log_events_) event_log_.push_back({CutAt::kProgrammedByte, address + i});
    if (CutStrikes(CutAt::kProgrammedByte)) {
      TearByte(offset + i, data[i]);
      if (cell != old) ++counters_.bytes_changed;
      Cut(CutAt::kProgrammedByte, address + i);
      return EFI_DEVICE_ERROR;
    }
    cell = old & data[i];
    if (cell != old) ++counters_.bytes_changed;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FlashDevice::EnableWrite() {
  if (power_lost_) return EFI_DEVICE_ERROR;
  ++counters_.enable_calls;
  // A fault leaves write access as it was, so a bracket that is already open stays open.
  if (FaultFires(FlashOp::kEnable)) return EFI_DEVICE_ERROR;
  write_enabled_ = true;
  return EFI_SUCCESS;
}

EFI_STATUS FlashDevice::DisableWrite() {
  if (power_lost_) return EFI_DEVICE_ERROR;
  ++counters_.disable_calls;
  write_enabled_ = false;
  return EFI_SUCCESS;
}

// Violation counts, armed faults and an armed power cut keep their own progress and are not reset
// here.
void FlashDevice::ResetCounters() {
  counters_ = FlashCounters{};
  event_log_.clear();
  // The fresh FlashCounters holds an empty vector, which Erase indexes by block, so it needs one
  // zero per block again.
  counters_.erases_per_block.assign(size_ / kBlockSize, 0);
}

void FlashDevice::InjectFault(FlashOp op, uint64_t nth, FaultMode mode) {
  // seen restarts at 0, so calls made before this one do not count toward nth.
  faults_[static_cast<int>(op)] = Fault{nth != 0, mode, nth, 0};
}

void FlashDevice::ClearFaults() {
  for (Fault &fault : faults_) fault = Fault{};
}

void FlashDevice::ArmPowerLoss(CutAt at, uint64_t nth, uint64_t seed) {
  power_loss_ = PowerLoss{nth != 0, at, nth, 0, seed};
  last_cut_.reset();
}

// last_cut_ is kept, so a cut that has already struck can still be read with LastCut().
void FlashDevice::DisarmPowerLoss() { power_loss_ = PowerLoss{}; }

// A cut that is armed but has not struck yet also stays armed and keeps the events it has counted.
void FlashDevice::PowerCycle() {
  power_lost_ = false;
  write_enabled_ = false;
}

}  // namespace platform
