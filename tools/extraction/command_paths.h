// Paths the extraction commands take from their command line become absolute before use, so that
// what they print and record does not depend on the folder they were started in.
#pragma once

#include <filesystem>
#include <string>

namespace velbrook::extraction_tools {

inline std::string absolute(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace velbrook::extraction_tools
