// Port I/O: the bus behind the driver's IoRead8/IoWrite8. Devices claim
// port ranges; every access is traced on the bus and on the device that
// took it. A port no device claims reads 0xFF and ignores writes; its
// accesses are traced as unclaimed.
#pragma once

#include <map>
#include <vector>

#include "uefi/base.h"

namespace platform {

struct PortAccess {
  UINT16 port;
  bool write;
  UINT8 value;  // written, or read back
  bool operator==(const PortAccess &) const = default;
};
using PortTrace = std::vector<PortAccess>;

// Shorthands for expected traces.
inline PortAccess Out(UINT16 port, UINT8 value) { return {port, true, value}; }
inline PortAccess In(UINT16 port, UINT8 value) { return {port, false, value}; }

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual UINT8 Read(UINT16 port) = 0;
  virtual void Write(UINT16 port, UINT8 value) = 0;
  // Power-off: volatile state returns to its power-on value.
  virtual void PowerOff() {}

  const PortTrace &Trace() const { return trace_; }
  void ClearTrace() { trace_.clear(); }

 private:
  friend class PortBus;
  PortTrace trace_;
};

class PortBus {
 public:
  // Routes [first, last] to `device` (not owned); a port claimed twice
  // throws std::invalid_argument.
  void Map(UINT16 first, UINT16 last, PortDevice &device);
  void Unmap(PortDevice &device);

  UINT8 Read(UINT16 port);
  void Write(UINT16 port, UINT8 value);

  const PortTrace &Trace() const { return trace_; }          // every access
  const PortTrace &Unclaimed() const { return unclaimed_; }  // to no device
  void ClearTraces();                                        // the bus's and every mapped device's

 private:
  PortDevice *Claimant(UINT16 port) const;

  std::map<UINT16, PortDevice *> ports_;
  PortTrace trace_;
  PortTrace unclaimed_;
};

// The bus IoRead8/IoWrite8 reach (null: every read is 0xFF, writes are
// dropped, nothing is traced). The powered machine routes its bus here.
void RoutePortIo(PortBus *bus);

}  // namespace platform
