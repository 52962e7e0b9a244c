/*
 * Captures the calling thread's stack as readable text, outermost frame first. Each symbol line is
 * demangled where possible and otherwise kept whole, and a failure to collect the frames gives an
 * empty list instead of an exception.
 */
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "companion/platform/stack_trace.h"

namespace velbrook::platform {

namespace {

constexpr int MAX_FRAMES = 64;

// backtrace_symbols() writes "binary(mangled+0x1f) [0xaddr]"; the mangled part reads better
// demangled, and is left as it is when it is not a C++ name.
std::string readable_frame(const char* symbol) {
  std::string text(symbol);
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol name, such as "app(+0x1f)", stays as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !demangled) return text;
  // "app(_Z3foov+0x1f)" becomes "app(foo()+0x1f)".
  return text.substr(0, open + 1) + demangled.get() + text.substr(plus);
}

}  // namespace

std::vector<std::string> current_stack_frames(int skip) noexcept {
  try {
    void* addresses[MAX_FRAMES];
    int count = ::backtrace(addresses, MAX_FRAMES);
    // The strings share one allocation with the array, so a single free releases them.
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(addresses, count),
                                                    std::free);
    if (!symbols) return {};
    std::vector<std::string> frames;
    // Frame 0 is this function. With 5 frames and skip 1, first is 2 and frames 4, 3, 2 are
    // returned.
    int first = 1 + (skip > 0 ? skip : 0);
    for (int i = count - 1; i >= first; --i) frames.push_back(readable_frame(symbols.get()[i]));
    return frames;
  } catch (...) {
    return {};
  }
}

}  // namespace velbrook::platform
