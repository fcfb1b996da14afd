// The board item service: the SMM component that keeps the board's live
// settings, each named by an ItemId, and that the variable service's board
// hooks consult through the SMM configuration table
// 8D4982D8-EB15-4F44-ABE9-E6075FE06B15 (GetItem, SetItem).
//
//   platform::BoardItemService items;
//   items.Put(0x800000000000700B, {0x01});
//   items.Refuse(0x8000000000007001);   // SetItem answers EFI_WRITE_PROTECTED
//   machine.Attach(items);              // the table is installed at power-on
//   ... items.Calls() ...
//
// The settings are the board's and outlive boots. A setting the board lacks
// answers EFI_NOT_FOUND to both operations.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "board/board_hooks.h"
#include "platform/machine.h"

namespace platform {

class BoardItemService : public Device {
 public:
  struct Call {
    enum class Kind { kGet, kSet } kind;
    uint64_t item_id;
    uint64_t offset;  // the row's field, as handed over
    uint64_t size;
    std::vector<uint8_t> value;  // SetItem: the value handed over; GetItem: the answer
    EFI_STATUS status;
  };

  BoardItemService() = default;
  ~BoardItemService() override;
  BoardItemService(const BoardItemService &) = delete;
  BoardItemService &operator=(const BoardItemService &) = delete;

  void Put(uint64_t item_id, std::vector<uint8_t> value) { settings_[item_id] = std::move(value); }
  void Remove(uint64_t item_id) { settings_.erase(item_id); }
  // SetItem of this item answers EFI_WRITE_PROTECTED and keeps the value.
  void Refuse(uint64_t item_id) { refused_.insert(item_id); }
  const std::map<uint64_t, std::vector<uint8_t>> &Settings() const { return settings_; }

  const std::vector<Call> &Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  void PowerOn(Boot &boot) override;
  void PowerOff() override;

 private:
  static EFI_STATUS EFIAPI GetItem(const BoardItemRow *row, VOID **value, UINTN *value_size);
  static EFI_STATUS EFIAPI SetItem(const BoardItemRow *row, const VOID *value, UINTN value_size);

  static BoardItemService *powered_;  // the service of the powered machine
  BOARD_ITEM_SERVICE table_{GetItem, SetItem};
  std::map<uint64_t, std::vector<uint8_t>> settings_;
  std::set<uint64_t> refused_;
  std::vector<Call> calls_;
};

}  // namespace platform
