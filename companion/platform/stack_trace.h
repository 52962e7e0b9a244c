// The call stack of the running thread, where the system can tell it. Crash records carry it so
// a failure in the field can be traced back without a debugger.
#pragma once

#include <string>
#include <vector>

namespace velbrook::platform {

// One text per frame, outermost call first, without the frames of this function itself and the
// skip frames just above it. Empty when the system gives no stack. Never throws.
std::vector<std::string> current_stack_frames(int skip = 0) noexcept;

}  // namespace velbrook::platform
