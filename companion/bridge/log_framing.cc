#include "companion/bridge/log_framing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "companion/common/unicode.h"

namespace velbrook::bridge {

namespace {

constexpr std::string_view UTF16_LE_MARK = "\xFF\xFE";
constexpr std::string_view UTF16_BE_MARK = "\xFE\xFF";
constexpr std::string_view UTF8_MARK = "\xEF\xBB\xBF";
// A zero byte among this many first bytes makes a file without a mark UTF-16.
constexpr std::size_t ZERO_SNIFF_BYTES = 200;

bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

bool zero_in_first_200(std::string_view bytes) {
  return std::memchr(bytes.data(), 0, std::min(bytes.size(), ZERO_SNIFF_BYTES)) != nullptr;
}

bool has_utf16_mark(std::string_view bytes) {
  return starts_with(bytes, UTF16_LE_MARK) || starts_with(bytes, UTF16_BE_MARK);
}

enum class Encoding { utf8, utf16_le, utf16_be };

// How a whole file is read: its encoding and the length of the mark that starts it.
struct Framing {
  Encoding encoding = Encoding::utf8;
  std::size_t mark_bytes = 0;
};

Framing whole_file_framing(std::string_view first_bytes) {
  if (starts_with(first_bytes, UTF16_LE_MARK)) return {Encoding::utf16_le, 2};
  if (starts_with(first_bytes, UTF16_BE_MARK)) return {Encoding::utf16_be, 2};
  if (starts_with(first_bytes, UTF8_MARK)) return {Encoding::utf8, 3};
  if (zero_in_first_200(first_bytes)) return {Encoding::utf16_le, 0};
  return {};
}

std::string decode(std::string&& bytes, Encoding encoding) {
  if (encoding == Encoding::utf8) return unicode::decode_utf8_owned(std::move(bytes));
  return unicode::decode_utf16(bytes, encoding == Encoding::utf16_le);
}

// Appends to lines every line of text that a boundary ends and returns where the text after the
// last boundary starts. A CR at the very end ends its line: the caller of a piece of a longer text
// skips an LF that starts the next piece.
std::size_t split_ended_lines(std::string_view text, std::vector<std::string_view>& lines) {
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    // Skip eight printable ASCII bytes at a time: no boundary can start among them.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
      if (((word - ones * 0x20) | word) & highs) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(data[i]);
    std::size_t boundary = 0;  // length of the boundary at i, 0 when none
    if (c >= 0x20 && c < 0x80) {
      ++i;
      continue;
    }
    if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      boundary = 1;
    } else if (c == '\r') {
      boundary = (i + 1 < n && data[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(data[i + 1]) == 0x85) {
      boundary = 2;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(data[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(data[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(data[i + 2]) == 0xA9)) {
      boundary = 3;
    }
    if (boundary == 0) {
      ++i;
      continue;
    }
    lines.emplace_back(data + start, i - start);
    i += boundary;
    start = i;
  }
  return start;
}

// The length of the end of bytes that may be the start of a code unit sequence the next piece
// completes. Cutting there keeps the decoding exact: UTF-8 is cut before a lead byte (which no
// earlier sequence consumes), UTF-16 between whole units and never inside a surrogate pair.
std::size_t incomplete_suffix(std::string_view bytes, Encoding encoding) {
  const std::size_t n = bytes.size();
  if (encoding != Encoding::utf8) {
    std::size_t odd = n % 2;
    if (n - odd < 2) return odd;
    auto high =
        static_cast<unsigned char>(bytes[n - odd - (encoding == Encoding::utf16_le ? 1 : 2)]);
    return (high >= 0xD8 && high <= 0xDB) ? odd + 2 : odd;
  }
  for (std::size_t back = 1; back <= std::min<std::size_t>(n, 4); ++back) {
    auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = c >= 0xF0 && c <= 0xF4   ? 4
                         : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xC2 && c <= 0xDF ? 2
                                                  : 1;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t rest = split_ended_lines(text, lines);
  if (rest < text.size()) lines.push_back(text.substr(rest));
  return lines;
}

LogLines::LogLines(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  lines_ = split_lines(*shared);
  text_ = std::move(shared);
}

LogLines::LogLines(std::shared_ptr<const std::string> text, std::vector<std::string_view> lines)
    : text_(std::move(text)), lines_(std::move(lines)) {}

void textlog_last_seen_into(std::string_view line, std::string& out) {
  out.clear();
  std::string_view s = unicode::trim(line);
  // [YY/MM/DD][HH:MM:SS]
  static constexpr std::string_view shape = "[dd/dd/dd][dd:dd:dd]";
  if (s.size() < shape.size()) return;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return;
  }
  out.append("20").append(s.substr(1, 2)).append("-").append(s.substr(4, 2)).append("-");
  out.append(s.substr(7, 2)).append(" ").append(s.substr(11, 8));
}

std::string textlog_last_seen(std::string_view line) {
  std::string out;
  textlog_last_seen_into(line, out);
  return out;
}

LogLines decode_log_bytes(std::string bytes) {
  Framing framing = whole_file_framing(bytes);
  bytes.erase(0, framing.mark_bytes);
  return LogLines(decode(std::move(bytes), framing.encoding));
}

std::uint64_t tail_start(std::string_view head, std::uint64_t file_size, std::uint64_t window) {
  window = std::max(MIN_TAIL_BYTES, window);
  std::uint64_t start = file_size > window ? file_size - window : 0;
  bool utf16 = has_utf16_mark(head) || zero_in_first_200(head);
  if (utf16 && start % 2 == 1) ++start;
  return start;
}

LogLines decode_tail_bytes(std::string bytes, std::string_view head, std::uint64_t start) {
  Encoding encoding = Encoding::utf8;
  if (has_utf16_mark(head)) {
    encoding = starts_with(head, UTF16_LE_MARK) ? Encoding::utf16_le : Encoding::utf16_be;
    if (start == 0 && has_utf16_mark(bytes)) bytes.erase(0, 2);
  } else if (starts_with(head, UTF8_MARK)) {
    if (starts_with(bytes, UTF8_MARK)) bytes.erase(0, 3);
  } else if (zero_in_first_200(head)) {
    encoding = Encoding::utf16_le;
  }
  auto shared = std::make_shared<const std::string>(decode(std::move(bytes), encoding));
  auto lines = split_lines(*shared);
  // A tail that starts inside the file may have cut its first line: drop it, even when the cut
  // fell exactly on a boundary, so no partial record is ever read.
  if (start != 0 && !lines.empty()) lines.erase(lines.begin());
  return LogLines(std::move(shared), std::move(lines));
}

// ---------------------------------------------------------------------------------------------
// Decoding in pieces

struct LogStreamDecoder::State {
  explicit State(std::size_t max_line_bytes)
      : kept_line_bytes(max_line_bytes < SIZE_MAX ? max_line_bytes + 1 : SIZE_MAX) {}

  const std::size_t kept_line_bytes;  // enough to show a line is too long
  bool framed = false;
  Framing framing;
  std::string undecoded;  // bytes not decoded yet: the file's first bytes, or a cut sequence
  std::string text;       // the decoded text of the current piece
  std::string line;       // the start of a line no boundary has ended yet
  std::string first;      // the current piece's first line, joined to the line before it
  bool skip_lf = false;   // the last piece ended in CR, which an LF may complete
  std::vector<std::string_view> lines;

  void append_capped(std::string& to, std::string_view from) const {
    if (to.size() < kept_line_bytes) to.append(from.substr(0, kept_line_bytes - to.size()));
  }

  // Decodes bytes (undecoded bytes go first) and splits the text. At the end of the file
  // everything is decoded; before it a cut sequence waits for the next piece.
  void decode_piece(std::string bytes, bool at_end) {
    if (!undecoded.empty()) {
      undecoded += bytes;
      bytes.swap(undecoded);
      undecoded.clear();
    }
    if (!framed) {
      framing = whole_file_framing(bytes);
      bytes.erase(0, framing.mark_bytes);
      framed = true;
    }
    if (!at_end) {
      std::size_t cut = incomplete_suffix(bytes, framing.encoding);
      undecoded.assign(bytes, bytes.size() - cut, cut);
      bytes.resize(bytes.size() - cut);
    }
    text = decode(std::move(bytes), framing.encoding);
    split_piece(text);
  }

  void split_piece(std::string_view piece) {
    if (skip_lf && !piece.empty()) {
      if (piece.front() == '\n') piece.remove_prefix(1);
      skip_lf = false;
    }
    std::size_t rest = split_ended_lines(piece, lines);
    if (!lines.empty()) {
      if (!line.empty()) {
        first.swap(line);
        line.clear();
        append_capped(first, lines.front());
        lines.front() = first;
      }
      skip_lf = rest == piece.size() && piece.back() == '\r';
      for (std::string_view& ended : lines) ended = ended.substr(0, kept_line_bytes);
    }
    append_capped(line, piece.substr(rest));
  }
};

LogStreamDecoder::LogStreamDecoder(std::size_t max_line_bytes)
    : state_(std::make_unique<State>(max_line_bytes)) {}

LogStreamDecoder::~LogStreamDecoder() = default;

std::span<const std::string_view> LogStreamDecoder::feed(std::string bytes) {
  State& s = *state_;
  s.lines.clear();
  // The framing needs the file's first bytes: wait for enough of them.
  if (!s.framed && s.undecoded.size() + bytes.size() < ZERO_SNIFF_BYTES) {
    s.undecoded += bytes;
    return {};
  }
  s.decode_piece(std::move(bytes), false);
  return s.lines;
}

std::span<const std::string_view> LogStreamDecoder::finish() {
  State& s = *state_;
  s.lines.clear();
  if (!s.framed || !s.undecoded.empty()) s.decode_piece(std::string(), true);
  if (!s.line.empty()) {
    s.first.swap(s.line);
    s.line.clear();
    s.lines.push_back(s.first);
  }
  return s.lines;
}

}  // namespace velbrook::bridge
