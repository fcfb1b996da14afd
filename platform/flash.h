// A NOR flash part behind the FlashService the driver locates in SMM.
//
// The content is mapped at a real host address range, so flash addresses are
// plain pointers: the boot-time half reads the areas like memory-mapped flash,
// and the driver reaches them through the six-slot operation table. The
// mapping it is given is read-only, as memory-mapped flash is to the CPU; only
// the part's own commands change the content:
//  - WriteFlash programs: each byte becomes old AND source (bits only clear);
//  - EraseFlash sets every 4 KiB block the range touches to 0xFF;
//  - both are refused with EFI_ACCESS_DENIED outside an
//    EnableFlashWrite/DisableFlashWrite bracket;
//  - a range outside the part (wrap-around included) is refused with
//    EFI_INVALID_PARAMETER, before any other check but power loss.
//
// It is strict about what a NOR part cannot do as asked: a program that
// would need to set a bit (a 0 programmed to 1) and an erase of a range that
// does not start and end on block boundaries are violations. The part then
// acts as real silicon would (the byte keeps its 0 bits; every block the
// range touches is erased), but first reports the violation, with its
// address, to a process-wide handler: by default a message on stderr and
// abort(); the test suite's handler fails the running test. A test that
// means to do either says so with Permit().
//
// For tests it counts its operations, can fail the Nth operation of a kind,
// and can lose power in the middle of a program or an erase: after the cut
// every operation fails with EFI_DEVICE_ERROR until PowerCycle().
//
// The content lives in anonymous memory, or in a file mapped shared so that
// it survives the process (the command-line tool keeps an image that way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "flash/flash_service.h"
#include "uefi/smm.h"

namespace platform {

// Operations that can be made to fail.
enum class FlashOp { kRead, kEnable, kErase, kProgram };

enum class FaultMode {
  kTransient,   // only the Nth call fails
  kPersistent,  // the Nth call and every later one fail
};

// The events a power cut can interrupt. Each programmed byte of each
// WriteFlash is one event, and so is each block an EraseFlash erases.
enum class CutAt {
  kAnyEvent,        // the Nth event of either kind, in the order they happen
  kProgrammedByte,  // the Nth programmed byte
  kBlockErase,      // the Nth block erase
};

// One event a power cut can strike, or where an armed cut struck.
struct FlashCut {
  CutAt kind;                    // kProgrammedByte or kBlockErase
  EFI_PHYSICAL_ADDRESS address;  // the (torn) byte, or the start of the (torn) block
};

// What a NOR part cannot carry out as asked.
enum class FlashRule {
  kProgramSetsBit,     // a programmed byte with a 1 where the cell holds a 0
  kPartialBlockErase,  // an erase whose range is not whole blocks
};

struct FlashViolation {
  FlashRule rule;
  EFI_PHYSICAL_ADDRESS address;  // the byte, or the start of the erase range
  uint64_t length;               // 1, or the erase range's length
  uint8_t cell = 0xFF;           // the byte's content before the program
  uint8_t source = 0xFF;         // the byte it was to be programmed with
  // "program at 0x...: cell 0x0f, source 0x3c would set bits 0x30", ...
  std::string Describe() const;
};

using FlashViolationHandler = std::function<void(const FlashViolation &)>;

struct FlashCounters {
  // Calls the part accepted (in range, inside the bracket), failed ones
  // included.
  uint64_t read_calls = 0;
  uint64_t enable_calls = 0;
  uint64_t disable_calls = 0;
  uint64_t program_calls = 0;
  uint64_t bytes_programmed = 0;  // every byte a program reached, torn one included
  uint64_t bytes_changed = 0;     // programmed bytes whose value changed
  uint64_t erase_calls = 0;
  uint64_t block_erases = 0;  // blocks erased (or torn) over all erase calls
  std::vector<uint64_t> erases_per_block;

  // The points a power cut can strike in the counted workload: arming
  // CutAt::kAnyEvent with N in [1, CutPoints()] hits each of them once.
  uint64_t CutPoints() const { return bytes_programmed + block_erases; }
};

class FlashDevice {
 public:
  static constexpr size_t kBlockSize = FLASH_BLOCK_SIZE;

  // A part of Size bytes in anonymous memory, erased.
  static std::unique_ptr<FlashDevice> InMemory(size_t size);
  // Creates (or truncates) the file as an erased part of Size bytes.
  static std::unique_ptr<FlashDevice> CreateFile(const std::string &path, size_t size);
  // Maps an existing file; the part is as large as the file.
  // Sizes must be non-zero multiples of the block size; failures throw
  // std::system_error (file) or std::invalid_argument (size).
  static std::unique_ptr<FlashDevice> OpenFile(const std::string &path);

  ~FlashDevice();
  FlashDevice(const FlashDevice &) = delete;
  FlashDevice &operator=(const FlashDevice &) = delete;

  // The mapped range: flash addresses are Base() .. Base() + Size() - 1.
  // Base() is block-aligned.
  struct Range {
    EFI_PHYSICAL_ADDRESS base;
    uint64_t size;
  };
  Range MapRange() const { return {Base(), size_}; }
  EFI_PHYSICAL_ADDRESS Base() const { return reinterpret_cast<uintptr_t>(view_); }
  size_t Size() const { return size_; }
  EFI_PHYSICAL_ADDRESS AddressOf(size_t offset) const { return Base() + offset; }
  // The content, as memory-mapped reads see it (no counters, works after a
  // cut as a memory read would).
  std::span<const uint8_t> Content() const { return {view_, size_}; }

  // Writes the content directly, as an outside programmer would: no rules,
  // no counters, no faults. Throws std::out_of_range outside the part.
  void Load(size_t offset, std::span<const uint8_t> bytes);
  // Sets the whole part to 0xFF the same way.
  void EraseAll();
  // Flushes a file-backed content to its file.
  void Sync();

  // Installs the FlashService into Smst's protocol database and makes this
  // the device behind its operations. Returns the install's status.
  EFI_STATUS Install(EFI_SMM_SYSTEM_TABLE2 *smst);
  // Makes this the device behind the service's operations without installing
  // anything (tests that call the table directly).
  void MakeCurrent();
  // The protocol interface and the operation table every device shares.
  static FlashServiceProtocol *Protocol();
  static FlashOperationTable *Operations();

  // The part's operations, as the table reaches them for the current device.
  EFI_STATUS Read(EFI_PHYSICAL_ADDRESS address, UINTN length, VOID *buffer);
  EFI_STATUS Erase(EFI_PHYSICAL_ADDRESS address, UINTN length);
  EFI_STATUS Program(EFI_PHYSICAL_ADDRESS address, UINTN length, const VOID *source);
  EFI_STATUS EnableWrite();
  EFI_STATUS DisableWrite();
  bool WriteEnabled() const { return write_enabled_; }

  const FlashCounters &Counters() const { return counters_; }
  // Clears the counters and the event log.
  void ResetCounters();
  // While on, every event is logged in order (arming kAnyEvent with N strikes
  // the Nth entry counted from the last ResetCounters()); off at first.
  void LogEvents(bool on) { log_events_ = on; }
  const std::vector<FlashCut> &EventLog() const { return event_log_; }

  // Makes the Nth call of Op that the part accepts (in range, inside the
  // bracket; N >= 1, counted from now) fail with EFI_DEVICE_ERROR without
  // touching the content; a persistent fault also fails every later call.
  // Re-arming an op replaces its fault; N of 0 clears it.
  void InjectFault(FlashOp op, uint64_t nth, FaultMode mode);
  void ClearFaults();

  // The handler every part reports unpermitted violations to; a null one
  // puts the default back (the message on stderr, then abort()). Returns the
  // handler it replaces.
  static FlashViolationHandler SetViolationHandler(FlashViolationHandler handler);
  // Lets this part do what the rule forbids without a report, for a test
  // that does it on purpose. Kept across power cycles.
  void Permit(FlashRule rule, bool permitted = true);
  // Violations of the rule this part has seen, permitted or not.
  uint64_t Violations(FlashRule rule) const { return violations_[static_cast<int>(rule)]; }

  // Arms a power cut at the Nth event of the kind (N >= 1, counted from now).
  // A cut in a program leaves the earlier bytes programmed, the byte at the
  // cut torn (only some of the bits it was to clear are cleared; with one
  // such bit, cleared or not) and the later bytes untouched. A cut in an erase
  // leaves the earlier blocks erased, the block at the cut partly erased and
  // the later blocks untouched. Seed picks the torn bits and the tear pattern;
  // the same seed and N give the same result. Re-arming forgets the last cut.
  void ArmPowerLoss(CutAt at, uint64_t nth, uint64_t seed);
  void DisarmPowerLoss();
  // Where the armed cut struck, once it has.
  std::optional<FlashCut> LastCut() const { return last_cut_; }
  // True from the cut until PowerCycle(): every operation then fails.
  bool PowerLost() const { return power_lost_; }

  // The platform lost and regained power: the part works again with write
  // access closed; content, counters and armed faults are kept.
  void PowerCycle();

 private:
  FlashDevice(int fd, size_t size);
  bool InRange(EFI_PHYSICAL_ADDRESS address, UINTN length) const;
  bool FaultFires(FlashOp op);
  // True when the armed cut strikes at this event of the kind.
  bool CutStrikes(CutAt kind);
  void Cut(CutAt kind, EFI_PHYSICAL_ADDRESS address);
  void TearByte(size_t offset, uint8_t source);
  void TearBlock(size_t block);
  void Violate(const FlashViolation &violation);

  struct Fault {
    bool armed = false;
    FaultMode mode = FaultMode::kTransient;
    uint64_t nth = 0;
    uint64_t seen = 0;
  };
  struct PowerLoss {
    bool armed = false;
    CutAt at = CutAt::kAnyEvent;
    uint64_t nth = 0;
    uint64_t seen = 0;
    uint64_t seed = 0;
  };

  size_t size_;
  const uint8_t *view_;  // the read-only mapping handed out as flash addresses
  uint8_t *cells_;       // a writable mapping of the same content, for the part itself
  bool write_enabled_ = false;
  bool power_lost_ = false;
  FlashCounters counters_;
  bool log_events_ = false;
  std::vector<FlashCut> event_log_;
  Fault faults_[4];
  PowerLoss power_loss_;
  std::optional<FlashCut> last_cut_;
  bool permitted_[2] = {false, false};
  uint64_t violations_[2] = {0, 0};
};

}  // namespace platform
