// Framing of the bridge log: how the bytes of the addon's log become lines. The encoding is
// sniffed from the first bytes (a UTF-16 or UTF-8 mark, or a zero byte among the first 200),
// undecodable bytes become U+FFFD, and lines end at LF, CR, CR LF, VT, FF, 0x1C-0x1E, NEL,
// U+2028 and U+2029. Everything here works on bytes in memory; the reader does the file reads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velbrook::bridge {

inline constexpr std::uint64_t DEFAULT_WATCH_TAIL_BYTES = 131072;
inline constexpr std::uint64_t MIN_TAIL_BYTES = 1024;
// The bytes read at the start of a file to tell its encoding.
inline constexpr std::uint64_t LOG_HEAD_BYTES = 256;

// Lines of a decoded log. The views point into one shared buffer, so a LogLines can be moved and
// copied cheaply and the lines stay valid as long as it lives.
class LogLines {
 public:
  LogLines() = default;
  explicit LogLines(std::string text);
  LogLines(std::shared_ptr<const std::string> text, std::vector<std::string_view> lines);
  std::span<const std::string_view> lines() const { return lines_; }
  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  std::string_view operator[](std::size_t i) const { return lines_[i]; }
  auto begin() const { return lines_.begin(); }
  auto end() const { return lines_.end(); }

 private:
  std::shared_ptr<const std::string> text_;
  std::vector<std::string_view> lines_;
};

// Splits text at the line boundaries above; a final boundary adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// The last-seen text (YYYY-MM-DD HH:MM:SS) of a [YY/MM/DD][HH:MM:SS] prefix, or empty.
std::string textlog_last_seen(std::string_view line);
// The same, written into out (emptied first), so a walk over many lines reuses one buffer.
void textlog_last_seen_into(std::string_view line, std::string& out);

// The lines of a whole file's bytes.
LogLines decode_log_bytes(std::string bytes);

// Where a tail read of a file of file_size bytes starts: window bytes before the end (the window
// at least MIN_TAIL_BYTES), or 0; for a UTF-16 file (as its head tells) never at an odd offset.
std::uint64_t tail_start(std::string_view head, std::uint64_t file_size, std::uint64_t window);
// The lines of a tail read from offset start (head: the file's first bytes). A tail that starts
// inside the file loses its first line, which may be cut.
LogLines decode_tail_bytes(std::string bytes, std::string_view head, std::uint64_t start);

// Decodes a whole file from its bytes handed over in pieces of any size, giving the same lines as
// decode_log_bytes of all the bytes at once, while holding no more than one piece and one line:
// a line longer than max_line_bytes is passed on as its first max_line_bytes + 1 bytes, the rest
// of it dropped unread.
class LogStreamDecoder {
 public:
  explicit LogStreamDecoder(std::size_t max_line_bytes);
  ~LogStreamDecoder();
  LogStreamDecoder(const LogStreamDecoder&) = delete;
  LogStreamDecoder& operator=(const LogStreamDecoder&) = delete;

  // The next bytes of the file; returns the lines they complete, valid until the next call.
  std::span<const std::string_view> feed(std::string bytes);
  // The end of the file; returns the last lines, valid until the decoder goes.
  std::span<const std::string_view> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velbrook::bridge
