/*
 * Carries byte-wide port accesses to the device mapped at the port and logs them. The two C
 * functions at the end hand over to the bus set by RoutePortIo, which finds the device, lets it
 * act, then appends one record to its own trace and to the device's or the unclaimed one. The bus
 * and the devices are held by plain pointer, so they must outlive their use here.
 */
#include "platform/port_io.h"

#include <stdexcept>

#include "support/port_io.h"

namespace platform {
namespace {

PortBus *g_bus = nullptr;

}  // namespace

void RoutePortIo(PortBus *bus) { g_bus = bus; }

void PortBus::Map(UINT16 first, UINT16 last, PortDevice &device) {
  if (last < first) throw std::invalid_argument("empty port range");
  // The whole range is checked before anything is stored, so a clash leaves the map unchanged. The
  // counter is wider than 16 bits so that a range ending at 0xFFFF terminates.
  for (unsigned port = first; port <= last; ++port)
    if (ports_.count(static_cast<UINT16>(port))) throw std::invalid_argument("port claimed twice");
  for (unsigned port = first; port <= last; ++port) ports_[static_cast<UINT16>(port)] = &device;
}

void PortBus::Unmap(PortDevice &device) {
  for (auto it = ports_.begin(); it != ports_.end();)
    it = it->second == &device ? ports_.erase(it) : std::next(it);
}

PortDevice *PortBus::Claimant(UINT16 port) const {
  auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : it->second;
}

UINT8 PortBus::Read(UINT16 port) {
  PortDevice *device = Claimant(port);
  UINT8 value = device ? device->Read(port) : 0xFF;
  PortAccess access = In(port, value);
  trace_.push_back(access);
  (device ? device->trace_ : unclaimed_).push_back(access);
  return value;
}

void PortBus::Write(UINT16 port, UINT8 value) {
  PortDevice *device = Claimant(port);
  if (device) device->Write(port, value);
  // Logged even when the device ignores the value.
  PortAccess access = Out(port, value);
  trace_.push_back(access);
  (device ? device->trace_ : unclaimed_).push_back(access);
}

void PortBus::ClearTraces() {
  trace_.clear();
  unclaimed_.clear();
  for (auto &[port, device] : ports_) device->ClearTrace();
}

}  // namespace platform

extern "C" UINT8 IoRead8(UINT16 Port) {
  return platform::g_bus ? platform::g_bus->Read(Port) : 0xFF;
}

extern "C" VOID IoWrite8(UINT16 Port, UINT8 Value) {
  if (platform::g_bus) platform::g_bus->Write(Port, Value);
}
