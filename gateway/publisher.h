#pragma once
// What a PLC's worker tells the publishers beside its own JSON topics (the Sparkplug B edge
// node): a PLC started or stopped, its state and its items' changes, the end of each cycle.
// Called from the worker's thread, never under the worker's own lock; a publisher must not
// call back into the workers from inside these calls.
#include "config.h"

#include <string>
#include <vector>

namespace gateway {

class PlcEvents {
public:
    virtual ~PlcEvents() = default;
    // The PLC runs with these items (its device may be born once it is on line).
    virtual void plcStarted(const PlcConfig &) = 0;
    // The PLC's state as of this cycle: on line or not, and the channel's error code (0: none).
    virtual void plcState(const std::string &plc, bool online, int error) = 0;
    // An item's state changed: good with its words as read, or bad with its error code.
    virtual void itemChanged(const std::string &plc, int item, bool good, const std::vector<int> &words,
                             int error) = 0;
    // Everything this cycle changed has been told.
    virtual void cycleDone(const std::string &plc) = 0;
    // The PLC no longer runs (stopped, taken out of the configuration, the gateway stops).
    virtual void plcStopped(const std::string &plc) = 0;
};

} // namespace gateway
