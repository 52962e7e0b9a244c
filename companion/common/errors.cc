/*
 * Finds an exception's kind name by trying dynamic casts in turn, with RuntimeError as the
 * fallback.
 */
#include "companion/common/errors.h"

#include <new>
#include <system_error>

namespace velbrook {

std::string error_kind(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return ours->kind();
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  // The casts match derived types too: a std::filesystem::filesystem_error is a system_error and
  // gives OSError.
  if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "IndexError";
  return "RuntimeError";
}

}  // namespace velbrook
