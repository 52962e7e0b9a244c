// The icon command's comparison of the extracted career icons with the game server's killboard
// images: per career, the local PNG against the one the killboard serves, pixel by pixel. Every
// row fails softly; nothing is written.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "companion/common/http_transport.h"

namespace velbrook::extraction_tools {

// In the order the summary counts them.
inline const std::vector<std::string> COMPARE_STATUSES = {"MISSING_LOCAL",
                                                          "FETCH_FAILED",
                                                          "LOCAL_DECODE_FAILED",
                                                          "REFERENCE_DECODE_FAILED",
                                                          "SIZE_MISMATCH",
                                                          "IDENTICAL",
                                                          "DIFFERS"};

struct CompareRow {
  std::int64_t career_id = 0;
  std::string slug;
  std::string status;
  std::string local;
  std::string reference;
  std::string detail;
  bool has_means = false;
  double mean_abs[4] = {};  // red, green, blue, alpha
};

std::vector<CompareRow> compare_career_icons(const std::string& asset_root,
                                             const std::string& base_url,
                                             std::chrono::milliseconds timeout,
                                             http::HttpTransport& transport);

// The row's COMPARE line.
std::string compare_line(const CompareRow& row);

}  // namespace velbrook::extraction_tools
