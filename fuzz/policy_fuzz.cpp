// Feeds the variable-policy SMI handler a sequence of "VCPC" requests from
// the input, each in a buffer of boot-services memory as the boot-time half
// sends it, on a booted service; after a register that the engine took,
// the variable the policy names is written and read, so that the policy
// just taken is evaluated.
//
// The input is a sequence of chunks: a shape byte, a u16 length, the
// request. Shape bits 0-2: 1-5 replace the command by that one; bit 3:
// write a good signature and revision; bit 4: grow the buffer to the size
// a dump needs (16360 bytes, zeros after the request).
// Every input is judged on its own: the service boots afresh for each one,
// on a machine of its own, in the open phase or (bit 5 of the first shape
// byte) after ready-to-lock.
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "policy/policy_handler.h"

namespace {

constexpr const char *kTarget = "policy_fuzz";
constexpr size_t kDumpBufferSize = 16360;
constexpr size_t kPayload = sizeof(VAR_CHECK_POLICY_COMM_HEADER);

template <typename T>
T Load(const std::vector<uint8_t> &bytes, size_t at) {
  T value{};
  if (at + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

// The variable a register request names: its namespace and the name at its
// name offset, cut at the entry's end.
void WritePolicyTarget(platform::HostBoot &boot, const std::vector<uint8_t> &request) {
  const size_t entry = kPayload;
  const UINT16 size = Load<UINT16>(request, entry + 4);
  const UINT16 name_offset = Load<UINT16>(request, entry + 6);
  const EFI_GUID ns = Load<EFI_GUID>(request, entry + 8);
  std::u16string name;
  for (size_t at = entry + name_offset; at + 1 < entry + size && at + 1 < request.size(); at += 2) {
    const char16_t unit = static_cast<char16_t>(request[at] | request[at + 1] << 8);
    if (unit == 0) break;
    name.push_back(unit);
  }
  if (name.empty()) name = u"PolicyTarget";
  const uint8_t value[4] = {1, 2, 3, 4};
  for (UINT32 attributes : {0x7u, 0x3u}) {
    fuzz::PoolWatch watch(boot.Board());
    boot.Client().SetVariable(name, ns, attributes, sizeof value, value);
    watch.Check(kTarget);
  }
  fuzz::PoolWatch watch(boot.Board());
  boot.Client().Read(name, ns);
  watch.Check(kTarget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::MachineScope scope;
  platform::Machine &machine = scope.Machine();
  platform::HostBoot boot(machine, nullptr);
  const EFI_STATUS started =
      (size > 0 && (data[0] & 32)) ? boot.ReadyToLock() : boot.StartDriver();
  if (EFI_ERROR(started)) fuzz::Finding(kTarget, "start-up failed");
  fuzz::Input input(data, size);
  while (!input.Empty()) {
    const uint8_t shape = input.U8();
    std::vector<uint8_t> request = input.Take(input.U16());
    if (shape & 8) {
      if (request.size() < 8) request.resize(8);
      const UINT32 header[2] = {VAR_CHECK_POLICY_COMM_SIGNATURE, VAR_CHECK_POLICY_COMM_REVISION};
      std::memcpy(request.data(), header, sizeof header);
    }
    const UINT32 command = shape & 7;
    if (command >= 1 && command <= 5) {
      if (request.size() < 12) request.resize(12);
      std::memcpy(request.data() + 8, &command, sizeof command);
    }
    if ((shape & 16) && request.size() < kDumpBufferSize) request.resize(kDumpBufferSize);

    platform::BootPool &pool = machine.Services().Pool();
    VOID *buffer = nullptr;
    if (EFI_ERROR(pool.Allocate(EfiRuntimeServicesData, request.size() + 1, &buffer)))
      fuzz::Finding(kTarget, "no boot-services memory");
    if (!request.empty()) std::memcpy(buffer, request.data(), request.size());
    UINTN told = request.size();
    platform::SmramArena &smram = machine.Smram();
    const size_t blocks = smram.LivePoolBlocks();
    const size_t bad_frees = smram.BadFrees();
    machine.RaiseSmi(gVariablePolicyHandlerGuid, buffer, &told);
    std::vector<uint8_t> reply(static_cast<uint8_t *>(buffer),
                               static_cast<uint8_t *>(buffer) + request.size());
    pool.Free(buffer);
    const UINT32 sent = Load<UINT32>(request, 8);
    const UINT64 result = Load<UINT64>(reply, 12);
    // A policy taken on keeps its entry and a dump started keeps its
    // snapshot (until it is fetched or abandoned, which frees it): only
    // those may leave one block more behind.
    const bool keeps = result == EFI_SUCCESS && (sent == VAR_CHECK_POLICY_COMMAND_REGISTER ||
                                                 sent == VAR_CHECK_POLICY_COMMAND_DUMP);
    if (smram.LivePoolBlocks() > blocks + (keeps ? 1 : 0))
      fuzz::Finding(kTarget, "a request left an SMRAM pool block behind");
    if (smram.BadFrees() != bad_frees)
      fuzz::Finding(kTarget, "a request freed memory it did not own");
    if (sent == VAR_CHECK_POLICY_COMMAND_REGISTER && result == EFI_SUCCESS)
      WritePolicyTarget(boot, request);
  }
  return 0;
}
