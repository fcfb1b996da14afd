#include "tests/support/fake_tables.h"

#include <cstring>

#include "support/memory.h"
#include "support/services.h"
#include "uefi/guids.h"

namespace fake {
namespace {

constexpr size_t kArenaSize = 1u << 20;
// Carve aligns offsets and not addresses, so page-aligned results depend on the arena itself
// starting on a 4096-byte boundary.
alignas(4096) uint8_t Arena[kArenaSize];
size_t ArenaUsed = 0;
Tables Instance;

constexpr uint64_t kLiveMagic = 0x4B4C42564C495645ull;  // a live pool block
constexpr uint64_t kFreeMagic = 0x4B4C424652454544ull;  // a freed pool block

struct BlockHeader {
  uint64_t Magic;
  uint64_t Size;
};

// Alignment must be a power of two: with 0x11 bytes used and alignment 16, the block starts at
// 0x20. Comparing Size with the room left avoids a sum that could wrap, and a failed request
// leaves ArenaUsed unchanged.
void *Carve(size_t Size, size_t Alignment) {
  size_t Start = (ArenaUsed + Alignment - 1) & ~(Alignment - 1);
  if (Start > kArenaSize || Size > kArenaSize - Start) {
    return nullptr;
  }
  ArenaUsed = Start + Size;
  return Arena + Start;
}

bool InArena(const void *Address) {
  auto At = reinterpret_cast<uintptr_t>(Address);
  auto Base = reinterpret_cast<uintptr_t>(Arena);
  return At >= Base && At < Base + kArenaSize;
}

EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  Tables &T = Instance;
  // A countdown to one failure: 1 refuses the next call, 3 lets two pass and refuses the third. At
  // 0 it is off, so later calls succeed again.
  if (T.RefuseAllocationIn > 0 && --T.RefuseAllocationIn == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Header = static_cast<BlockHeader *>(Carve(sizeof(BlockHeader) + Size, 16));
  if (Header == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Header->Magic = kLiveMagic;
  Header->Size = Size;
  *Buffer = Header + 1;
  // Reset zeroes the arena, so without this fill a caller that forgot to initialise its block
  // would happen to read zeros.
  std::memset(*Buffer, kGarbage, Size);
  T.Allocations.push_back({*Buffer, Size, Type});
  T.LiveBlocks++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmFreePool(VOID *Buffer) {
  auto *Header = static_cast<BlockHeader *>(Buffer) - 1;
  if (!InArena(Buffer) || Header->Magic != kLiveMagic) {
    Instance.BadFrees++;
    return EFI_INVALID_PARAMETER;
  }
  // Memory is not reused, so the changed mark stays in place and a second free of the same block
  // is counted in BadFrees.
  Header->Magic = kFreeMagic;
  Instance.LiveBlocks--;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                   EFI_PHYSICAL_ADDRESS *Memory) {
  void *Block =
      Pages <= kArenaSize / EFI_PAGE_SIZE ? Carve(Pages * EFI_PAGE_SIZE, EFI_PAGE_SIZE) : nullptr;
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Memory = reinterpret_cast<uintptr_t>(Block);
  Instance.PageAllocations.push_back({Type, MemoryType, Pages, *Memory});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  // The call carries no types, so fixed ones fill those fields; Pages and Memory are what the
  // entry really tells.
  Instance.PageFrees.push_back({AllocateAnyPages, EfiRuntimeServicesData, Pages, Memory});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  if (Instance.HasStatusCode && GuidEqual(Protocol, &gEfiSmmStatusCodeProtocolGuid)) {
    *Interface = &Instance.StatusCode;
    return EFI_SUCCESS;
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI BootFreePool(VOID *Buffer) {
  Instance.BootFrees.push_back(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootLocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  if (Instance.HasAccessProtocol && GuidEqual(Protocol, &gEfiSmmAccess2ProtocolGuid)) {
    *Interface = &Instance.Access;
    return EFI_SUCCESS;
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *, UINTN *SmramMapSize,
                                  EFI_SMRAM_DESCRIPTOR *SmramMap) {
  UINTN Needed = Instance.SmramMap.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  // Callers may ask with a small size first: they get the needed byte count back and repeat the
  // call with a large enough buffer.
  if (*SmramMapSize < Needed) {
    *SmramMapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *SmramMapSize = Needed;
  if (Needed != 0) std::memcpy(SmramMap, Instance.SmramMap.data(), Needed);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReportStatusCode(const EFI_SMM_STATUS_CODE_PROTOCOL *, UINT32 Type, UINT32 Value,
                                   UINT32 InstanceNumber, const EFI_GUID *CallerId, VOID *Data) {
  Instance.Reports.push_back({Type, Value, InstanceNumber, CallerId, Data});
  return Instance.StatusCodeAnswer;
}

}  // namespace

Tables &Reset() {
  ArenaUsed = 0;
  std::memset(Arena, 0, sizeof(Arena));
  Instance = Tables();
  Tables &T = Instance;
  std::memset(&T.SystemTable, 0, sizeof(T.SystemTable));
  std::memset(&T.BootServices, 0, sizeof(T.BootServices));
  std::memset(&T.RuntimeServices, 0, sizeof(T.RuntimeServices));
  std::memset(&T.Smst, 0, sizeof(T.Smst));
  std::memset(&T.Access, 0, sizeof(T.Access));
  T.SystemTable.BootServices = &T.BootServices;
  T.SystemTable.RuntimeServices = &T.RuntimeServices;
  T.BootServices.FreePool = BootFreePool;
  T.BootServices.LocateProtocol = BootLocateProtocol;
  T.Smst.SmmAllocatePool = SmmAllocatePool;
  T.Smst.SmmFreePool = SmmFreePool;
  T.Smst.SmmAllocatePages = SmmAllocatePages;
  T.Smst.SmmFreePages = SmmFreePages;
  T.Smst.SmmLocateProtocol = SmmLocateProtocol;
  T.Access.GetCapabilities = GetCapabilities;
  T.StatusCode.ReportStatusCode = ReportStatusCode;
  T.SmramMap = {{reinterpret_cast<uintptr_t>(Arena), reinterpret_cast<uintptr_t>(Arena), kArenaSize,
                 EFI_SMRAM_CLOSED}};
  return T;
}

Tables &Current() { return Instance; }

EFI_STATUS Start() { return SupportLibraryInitialize(&Instance.SystemTable, &Instance.Smst); }

uint8_t *ArenaStart() { return Arena; }
size_t ArenaSize() { return kArenaSize; }

}  // namespace fake
