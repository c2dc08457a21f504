#include "platform/module_pin.h"

namespace sondrik {

bool PinLibrary()
{
    return true; // an unload here never waits for a thread under a lock
}

} // namespace sondrik
