#include "platform/board_items.h"

namespace platform {

BoardItemService *BoardItemService::powered_ = nullptr;

BoardItemService::~BoardItemService() {
  // The comparison keeps a service that powered on later in place when an older one goes away.
  if (powered_ == this) powered_ = nullptr;
}

void BoardItemService::PowerOn(Boot &boot) {
  powered_ = this;
  boot.Smm().Tables().Install(&gBoardItemServiceGuid, &table_);
}

void BoardItemService::PowerOff() {
  if (powered_ == this) powered_ = nullptr;
}

EFI_STATUS EFIAPI BoardItemService::GetItem(const BoardItemRow *row, VOID **value,
                                            UINTN *value_size) {
  BoardItemService *self = powered_;
  if (self == nullptr || row == nullptr || value == nullptr || value_size == nullptr)
    return EFI_INVALID_PARAMETER;
  Call call{Call::Kind::kGet, row->ItemId, row->Offset, row->Size, {}, EFI_NOT_FOUND};
  auto found = self->settings_.find(row->ItemId);
  // The caller receives a pointer into settings_, not a copy, so replacing or removing the item
  // can invalidate it.
  if (found != self->settings_.end()) {
    *value = found->second.data();
    *value_size = found->second.size();
    call.value = found->second;
    call.status = EFI_SUCCESS;
  }
  self->calls_.push_back(call);
  return call.status;
}

EFI_STATUS EFIAPI BoardItemService::SetItem(const BoardItemRow *row, const VOID *value,
                                            UINTN value_size) {
  BoardItemService *self = powered_;
  if (self == nullptr || row == nullptr || (value == nullptr && value_size != 0))
    return EFI_INVALID_PARAMETER;
  const uint8_t *bytes = static_cast<const uint8_t *>(value);
  Call call{Call::Kind::kSet,
            row->ItemId,
            row->Offset,
            row->Size,
            std::vector<uint8_t>(bytes, bytes + value_size),
            EFI_SUCCESS};
  auto found = self->settings_.find(row->ItemId);
  if (found == self->settings_.end())
    call.status = EFI_NOT_FOUND;
  else if (self->refused_.count(row->ItemId) != 0)
    call.status = EFI_WRITE_PROTECTED;
  else
    found->second = call.value;
  self->calls_.push_back(call);
  return call.status;
}

}  // namespace platform
