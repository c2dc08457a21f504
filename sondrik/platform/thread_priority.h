#pragma once

namespace sondrik {

// Raises the calling thread's priority one step above normal. Unprivileged
// processes may not be allowed to; the result says whether it worked.
bool RaiseCurrentThreadPriority();

} // namespace sondrik
