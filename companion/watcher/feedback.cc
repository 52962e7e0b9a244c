/*
 * Turns FeedbackContent into the small CSV file on disk and reads that file back. Writing builds
 * the whole text in UTF-8, quotes fields through csv_field, converts to Windows-1252 as the last
 * step and then replaces the file in one go. Reading runs the steps backwards: decode, split into
 * records, then find the columns by their header names. write_terminal_clear_feedback fills a
 * FeedbackContent from a state lookup and hands it to the same writer, while UploadFeedbackHealth
 * keeps the failure streak between calls in its own fields.
 */
#include "companion/watcher/feedback.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "companion/base/errors.h"
#include "companion/bridge/character_identity.h"
#include "companion/common/files.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/platform/env.h"
#include "companion/watcher/event_log.h"

namespace velbrook::watcher {

namespace {

// Windows-1252 gives 0x80-0x9F to typographic characters; five of those bytes are unassigned.
// Index i is the code point of byte 0x80 + i, 0 where the code page has none.
constexpr std::array<char32_t, 32> CP1252_HIGH = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
};

// ASCII and U+00A0 to U+00FF keep their value; other characters are looked up in the table. U+2019
// sits at index 18, so it becomes 0x80 + 18 = 0x92, while U+0085 is in neither range nor the table
// and becomes a question mark.
char cp1252_byte(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (std::size_t i = 0; i < CP1252_HIGH.size(); ++i)
    if (CP1252_HIGH[i] != 0 && CP1252_HIGH[i] == cp) return static_cast<char>(0x80 + i);
  return '?';
}

const char* flag(bool on) { return on ? "true" : "false"; }

// The records of CSV text: fields separated by commas, a field in double quotes may hold commas,
// line breaks and doubled quotes; records end at LF or CR LF. Blank lines hold no record.
std::vector<std::vector<std::string>> csv_rows(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  // started marks a record that has had a quote, a comma or a character, so a line holding just
  // two quotes counts as one empty field while a blank line counts as nothing.
  bool quoted = false, started = false;
  auto end_field = [&] {
    row.push_back(std::move(field));
    field.clear();
  };
  auto end_row = [&] {
    if (started || !row.empty()) {
      end_field();
      rows.push_back(std::move(row));
    }
    row.clear();
    started = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        // The closing quote ends quoting but not the field: text after it is still added until a
        // comma or line end.
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = started = true;
    } else if (c == ',') {
      end_field();
      started = true;
    } else if (c == '\n') {
      end_row();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // The CR is dropped here and the LF that follows ends the record; a CR on its own is kept as
      // text.
      continue;
    } else {
      field += c;
      started = true;
    }
  }
  // Ends a last record that has no line break; after a final LF this adds nothing.
  end_row();
  return rows;
}

void append_row(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) out += ',';
    out += csv_field(field);
    first = false;
  }
  out += '\n';
}

}  // namespace

std::string encode_cp1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) out += cp1252_byte(unicode::next_code_point(utf8, pos));
  return out;
}

std::string decode_cp1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    // Plain char may be signed, so the cast is needed for the range test and the table index to
    // work on bytes from 0x80 up.
    const auto byte = static_cast<unsigned char>(c);
    char32_t cp = byte;
    if (byte >= 0x80 && byte < 0xA0)
      cp = CP1252_HIGH[byte - 0x80] ? CP1252_HIGH[byte - 0x80] : unicode::REPLACEMENT;
    unicode::append_utf8(out, cp);
  }
  return out;
}

// A field such as say "hi" comes out as "say ""hi""", which csv_rows reads back to the same text.
std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string feedback_csv_bytes(const FeedbackContent& content) {
  const bj::value* snapshot = content.snapshot;
  // The export counts as seen when the flag is true and the character is an object; the flag alone
  // is not enough.
  bool export_seen = snapshot && value::is_true(value::member(snapshot, "export_enabled")) &&
                     value::member(snapshot, "character") &&
                     value::member(snapshot, "character")->is_object();
  std::string sequence, session_id;
  if (snapshot) {
    const bj::value* seq = value::member(snapshot, "sequence");
    if (value::is_integer(seq)) sequence = std::to_string(value::integer_of(*seq));
    session_id = value::as_text(value::member(snapshot, "session_id"));
  }
  std::string action = "none";
  if (const bj::value* a = value::member(content.companion_action, "action");
      value::is_nonempty_text(a))
    action = std::string(a->get_string());
  std::string invalid =
      std::to_string(std::max<std::int64_t>(0, content.snapshot_schema_invalid_count));

  // Position sets the ID written in the loop below, so inserting or moving an entry renumbers
  // every row after it.
  const std::pair<std::string_view, std::string> rows[] = {
      {"schema_version", std::string(FEEDBACK_SCHEMA_VERSION)},
      {"companion_detected", flag(content.companion_detected)},
      {"backend_connected", flag(content.backend_connected)},
      {"twitch_channel", content.twitch_channel},
      {"character_export_seen", flag(export_seen)},
      {"character_approved_in_companion", flag(content.character_approved)},
      {"companion_character_action", action},
      {"last_snapshot_sequence", sequence},
      {"session_id", session_id},
      {"last_upload_utc", content.last_upload_utc},
      {"snapshot_schema_invalid_count", invalid},
      {"last_error", content.last_error},
  };
  std::string text;
  append_row(text, {"Ignored by BuildTableFromCSV", "", ""});
  append_row(text, {"ID", "key", "value"});
  int id = 1;
  for (const auto& [key, value] : rows) {
    append_row(text, {std::to_string(id), key, value});
    ++id;
  }
  // Quotes, commas and line ends are ASCII and pass through unchanged, and a replaced character
  // becomes a question mark, which needs no quoting.
  return encode_cp1252(text);
}

bool write_feedback_csv(const std::string& path, const FeedbackContent& content) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  try {
    // A bare file name has no parent folder, so the check is skipped and the write goes ahead.
    if (!folder.empty() && !platform::Env::system().file_status(folder).exists) return false;
  } catch (const std::system_error& e) {
    throw FileError(e.what());
  }
  // The bytes are written as given; the text here is already Windows-1252.
  files::atomic_replace(path, feedback_csv_bytes(content), 0644);
  return true;
}

std::map<std::string, std::string> read_feedback_values(const std::string& path) {
  std::optional<std::string> bytes;
  try {
    // A FileError here leaves bytes empty, which then gives the same empty map as a missing file;
    // other exceptions pass to the caller.
    bytes = files::read_bytes_if_exists(path);
  } catch (const FileError&) {
  }
  std::map<std::string, std::string> values;
  if (!bytes) return values;
  // The first line is the one the game's loader skips.
  const std::size_t first_end = bytes->find('\n');
  if (first_end == std::string::npos) return values;
  std::vector<std::vector<std::string>> rows =
      csv_rows(decode_cp1252(std::string_view(*bytes).substr(first_end + 1)));
  if (rows.empty()) return values;
  const std::vector<std::string>& header = rows.front();
  auto column = [&](std::string_view name) -> std::optional<std::size_t> {
    auto found = std::find(header.begin(), header.end(), name);
    if (found == header.end()) return std::nullopt;
    return static_cast<std::size_t>(found - header.begin());
  };
  const std::optional<std::size_t> key_column = column("key"), value_column = column("value");
  if (!key_column) return values;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string>& row = rows[i];
    // A row too short to hold the key column is skipped, while a row with a key but no value cell
    // is kept with empty text.
    if (*key_column >= row.size() || row[*key_column].empty()) continue;
    values[row[*key_column]] =
        value_column && *value_column < row.size() ? row[*value_column] : std::string();
  }
  return values;
}

// Three calls with an error text make it unhealthy at the third; calls with an empty text in
// between neither add to the streak nor reset it.
void UploadFeedbackHealth::observe(bool uploaded, std::string_view error_text) {
  if (uploaded) {
    consecutive_failures = 0;
    unhealthy = false;
    last_error.clear();
    return;
  }
  if (error_text.empty()) return;
  ++consecutive_failures;
  last_error = std::string(error_text);
  if (consecutive_failures >= UPLOAD_FEEDBACK_FAILURE_THRESHOLD) unhealthy = true;
}

void write_terminal_clear_feedback(const std::string& feedback_path,
                                   const std::string& channel_login,
                                   const TerminalFeedbackLookup& lookup,
                                   const bridge::SnapshotReadResult& read,
                                   const bj::value& clear_event) {
  const bj::value* snapshot = read.snapshot.get();
  std::string key = snapshot ? bridge::character_key(*snapshot).value_or("") : "";
  std::string session_id = snapshot ? value::as_text(value::member(snapshot, "session_id")) : "";

  TerminalFeedbackState state;
  std::string lookup_error;
  try {
    state = lookup(channel_login, key, session_id);
  } catch (const std::exception& e) {
    // Without a lookup result the character is shown as not approved and with no action; the
    // message is kept for the last error.
    state = {};
    lookup_error = std::string("terminal feedback state lookup failed: ") + e.what();
  }
  std::string relay_error = value::as_text(value::member(clear_event, "relay_error"));

  FeedbackContent content;
  content.snapshot = snapshot;
  content.companion_detected = true;
  content.character_approved = state.approved;
  content.backend_connected = false;
  content.twitch_channel = channel_login;
  content.last_error = relay_error.empty() ? lookup_error : relay_error;
  content.snapshot_schema_invalid_count = read.invalid_count;
  // The content borrows pointers to state and to the snapshot in read; both outlive the write
  // below.
  content.companion_action = state.action.is_null() ? nullptr : &state.action;
  write_feedback_csv(feedback_path, content);
}

}  // namespace velbrook::watcher
