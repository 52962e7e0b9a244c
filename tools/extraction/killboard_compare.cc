/*
 * Builds one row per entry of the career table by reading the local PNG, fetching its counterpart
 * over the given transport, decoding both and comparing their bytes. The steps run from cheap to
 * costly, and the first that fails sets the row's status and moves on to the next career, so one
 * bad icon does not end the run. Channel means are filled in only for pairs of equal size.
 * compare_line then turns a finished row into text without further checks.
 */
#include "tools/extraction/killboard_compare.h"

#include <filesystem>

#include <fmt/format.h>

#include "companion/assets/icon_extraction.h"
#include "companion/assets/png.h"
#include "companion/common/files.h"

namespace velbrook::extraction_tools {

namespace {

// The killboard's icons are small; anything far larger is not one, and its pixels are not
// allocated.
constexpr std::size_t MAX_REFERENCE_BYTES = 4 * 1024 * 1024;
// Applied to the fetched image only; the local one is decoded without this argument.
constexpr std::uint32_t MAX_REFERENCE_SIDE = 2048;

}  // namespace

std::vector<CompareRow> compare_career_icons(const std::string& asset_root,
                                             const std::string& base_url,
                                             std::chrono::milliseconds timeout,
                                             http::HttpTransport& transport) {
  // Exactly one slash ends the base, so icons, icons/ and icons// all give icons/ before the file
  // name is added.
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += "/";
  std::vector<CompareRow> rows;
  for (const assets::CareerIcon& career : assets::CAREER_ICONS) {
    CompareRow row;
    row.career_id = career.career_id;
    row.slug = career.slug;
    row.local = (std::filesystem::path(asset_root) / (row.slug + ".png")).string();
    row.reference = base + row.slug + ".png";
    // The row is stored before any check, so every continue below still leaves it in the result.
    // Later writes must go through current, since row is now a separate copy.
    rows.push_back(row);
    CompareRow& current = rows.back();

    std::optional<std::string> local;
    try {
      // An absent file gives an empty optional and MISSING_LOCAL, while a read that throws is
      // reported as LOCAL_DECODE_FAILED.
      local = files::read_bytes_if_exists(current.local);
    } catch (const std::exception& error) {
      current.status = "LOCAL_DECODE_FAILED";
      current.detail = error.what();
      continue;
    }
    if (!local) {
      current.status = "MISSING_LOCAL";
      continue;
    }
    std::string reference;
    try {
      http::Request request;
      request.url = current.reference;
      request.headers = {{"User-Agent", "Velbrook-career-icon-compare/1"}, {"Accept", "image/png"}};
      request.max_body_bytes = MAX_REFERENCE_BYTES;
      request.timeout = timeout;
      http::Response response = transport.send(request);
      // Thrown to reach the catch below, so a 404 becomes FETCH_FAILED with the detail "HTTP 404".
      if (response.status != 200)
        throw Error(ErrorCode::unavailable, fmt::format("HTTP {}", response.status));
      if (response.body_exceeded)
        throw Error(ErrorCode::unavailable,
                    fmt::format("reference is larger than {} bytes", MAX_REFERENCE_BYTES));
      reference = std::move(response.body);
    } catch (const std::exception& error) {
      current.status = "FETCH_FAILED";
      current.detail = error.what();
      continue;
    }
    assets::Image mine, theirs;
    try {
      mine = assets::decode_png(*local);
    } catch (const std::exception& error) {
      current.status = "LOCAL_DECODE_FAILED";
      current.detail = error.what();
      continue;
    }
    try {
      theirs = assets::decode_png(reference, MAX_REFERENCE_SIDE);
    } catch (const std::exception& error) {
      current.status = "REFERENCE_DECODE_FAILED";
      current.detail = error.what();
      continue;
    }
    // Equal sizes are required before the loop below, which uses one index for both pixel buffers.
    if (mine.width != theirs.width || mine.height != theirs.height) {
      current.status = "SIZE_MISMATCH";
      current.detail = fmt::format("local={}x{} reference={}x{}", mine.width, mine.height,
                                   theirs.width, theirs.height);
      continue;
    }
    current.status = mine.pixels == theirs.pixels ? "IDENTICAL" : "DIFFERS";
    current.has_means = true;
    double sums[4] = {};
    // Bytes are interleaved by channel, so i % 4 picks the channel. The cast to unsigned char
    // matters where char is signed: 255 against 0 must differ by 255, not by 1.
    for (std::size_t i = 0; i < mine.pixels.size(); ++i)
      sums[i % 4] += std::abs(static_cast<int>(static_cast<unsigned char>(mine.pixels[i])) -
                              static_cast<int>(static_cast<unsigned char>(theirs.pixels[i])));
    // Four bytes make one pixel. A 2x2 image has 16 bytes and so 4 pixels, and red differences
    // adding up to 10 give a mean of 2.5.
    const double count = static_cast<double>(mine.pixels.size() / 4);
    for (int c = 0; c < 4; ++c) current.mean_abs[c] = sums[c] / count;
  }
  return rows;
}

std::string compare_line(const CompareRow& row) {
  std::string line =
      fmt::format("COMPARE career_id={} slug={} status={}", row.career_id, row.slug, row.status);
  if (row.has_means)
    line += fmt::format(" mean_abs_r={:.6f} mean_abs_g={:.6f} mean_abs_b={:.6f} mean_abs_a={:.6f}",
                        row.mean_abs[0], row.mean_abs[1], row.mean_abs[2], row.mean_abs[3]);
  line += " local=" + row.local + " reference=" + row.reference;
  // Detail is free text that may contain spaces, so it comes last, after the fixed fields.
  if (!row.detail.empty()) line += " detail=" + row.detail;
  return line;
}

}  // namespace velbrook::extraction_tools
