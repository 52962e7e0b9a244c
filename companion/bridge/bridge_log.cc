/*
 * Turns the bytes of a game log into the newest usable snapshot, a character roster and the facts
 * about how a session ended. Bytes are decoded to UTF-8 and cut into lines, either the whole file
 * or a window at its end. Each line then passes through a process-wide cache to the parser and the
 * schema check, and one walk from oldest to newest gathers the result. Lines are views into a
 * shared text, and decoded records share ownership of the memory they were parsed into, so both
 * stay valid while a holder remains. The session rules at the end work on that result alone.
 */
#include "companion/bridge/bridge_log.h"

#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "companion/common/files.h"
#include "companion/common/hash.h"
#include "companion/common/time.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/gamedata/name_map.h"
#include "companion/bridge/snapshot_validation.h"

namespace velbrook::bridge {

namespace {

// Nesting deeper than this is no record the addon writes; the parser refuses it instead of
// walking it, so hostile lines cannot exhaust the stack.
constexpr std::size_t MAX_RECORD_DEPTH = 64;

// Lines longer than this are decoded every time instead of being kept in the decode cache: tail
// windows are far smaller, so only a garbled or hostile full read meets them, and caching them
// would let such a log pin gigabytes.
constexpr std::size_t MAX_CACHED_LINE_BYTES = 1 << 20;

// A missing member arrives as a null pointer and counts as not equal, so callers need no check of
// their own.
bool text_equals(const bj::value* v, std::string_view expected) {
  return v && v->is_string() && v->get_string() == expected;
}

// Compares as double, so the integer and the floating form of the same number both match.
bool number_equals(const bj::value* v, std::int64_t expected) {
  return value::is_number(v) && value::number_of(*v) == static_cast<double>(expected);
}

}  // namespace

const char* line_status_text(LineStatus status) {
  switch (status) {
    case LineStatus::ignored: return "ignored";
    case LineStatus::malformed: return "malformed";
    case LineStatus::invalid: return "invalid";
    case LineStatus::valid: return "valid";
  }
  return "ignored";
}

// ---------------------------------------------------------------------------------------------
// Framing

std::vector<std::string_view> split_lines(std::string_view text) {
  // The views exclude the boundaries and point into text, which must outlive them. Adjacent
  // boundaries give empty lines, but a boundary at the very end adds none: "a\r\n\nb\n" becomes
  // "a", "" and "b".
  std::vector<std::string_view> lines;
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    // Skip eight printable ASCII bytes at a time: no boundary can start among them.
    while (i + 8 <= n) {
      std::uint64_t word;
      // memcpy, because data + i need not be aligned for an eight-byte read.
      std::memcpy(&word, data + i, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
      // Subtracting 0x20 from each byte sets the high bit of those below it, and the word itself
      // has that bit set for bytes from 0x80 on. A line feed, 0x0A, becomes 0xEA and stops the
      // skip; a space becomes 0 and passes. A borrow can only come from a byte below 0x20, which
      // stops the skip anyway.
      if (((word - ones * 0x20) | word) & highs) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(data[i]);
    std::size_t boundary = 0;  // length of the boundary at i, 0 when none
    // A printable byte that shares its block with a special one: step over it and try the next
    // eight.
    if (c >= 0x20 && c < 0x80) {
      ++i;
      continue;
    }
    // Line feed, vertical tab, form feed and the three separators 0x1C to 0x1E, one byte each.
    if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      boundary = 1;
    } else if (c == '\r') {
      // A carriage return with its line feed is one boundary; counted as two it would add an empty
      // line. As the last byte of the text it stands alone.
      boundary = (i + 1 < n && data[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(data[i + 1]) == 0x85) {
      boundary = 2;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(data[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(data[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(data[i + 2]) == 0xA9)) {
      boundary = 3;
    }
    // Tabs, other control bytes and the bytes of ordinary non-ASCII characters belong to the line.
    if (boundary == 0) {
      ++i;
      continue;
    }
    lines.emplace_back(data + start, i - start);
    i += boundary;
    start = i;
  }
  // The last line may lack its boundary, as when the log is still being written.
  if (start < n) lines.emplace_back(data + start, n - start);
  return lines;
}

// The text goes to its final place on the heap before it is split. Views into a string object that
// is moved later could dangle, since a short string keeps its characters inside the object; moving
// the shared pointer leaves them where they are.
LogLines::LogLines(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  lines_ = split_lines(*shared);
  text_ = std::move(shared);
}

// For a caller that has already split the text and perhaps dropped lines. The views must point
// into this same text.
LogLines::LogLines(std::shared_ptr<const std::string> text, std::vector<std::string_view> lines)
    : text_(std::move(text)), lines_(std::move(lines)) {}

namespace {

// Writes the last-seen text of the line's prefix into out (empty without one); out's buffer is
// reused from line to line.
void textlog_last_seen_into(std::string_view line, std::string& out) {
  out.clear();
  std::string_view s = unicode::trim(line);
  // [YY/MM/DD][HH:MM:SS]
  static constexpr std::string_view shape = "[dd/dd/dd][dd:dd:dd]";
  if (s.size() < shape.size()) return;
  // Each d stands for a digit and any other character for itself. Only the shape is checked, not
  // whether the numbers form a real date.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return;
  }
  // "[26/03/01][12:30:45]" becomes "2026-03-01 12:30:45": year, month and day start at 1, 4 and 7,
  // and the time takes the eight characters from 11.
  out.append("20").append(s.substr(1, 2)).append("-").append(s.substr(4, 2)).append("-");
  out.append(s.substr(7, 2)).append(" ").append(s.substr(11, 8));
}

}  // namespace

std::string textlog_last_seen(std::string_view line) {
  std::string out;
  textlog_last_seen_into(line, out);
  return out;
}

// The time is only a fallback for lines without a prefix, so a missing file or a failed status
// gives an empty text instead of ending the read.
std::string file_mtime_last_seen(const std::string& path) {
  try {
    auto st = files::status(path);
    if (!st.exists) return "";
    return time::local_text_from_ns(st.mtime_ns);
  } catch (const std::exception&) {
    return "";
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding of files

namespace {

bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// Plain ASCII in UTF-16 has a zero in every second byte, while ordinary UTF-8 text has none. This
// recognises a UTF-16 log that carries no mark.
bool zero_in_first_200(std::string_view bytes) {
  return std::memchr(bytes.data(), 0, std::min<std::size_t>(bytes.size(), 200)) != nullptr;
}

constexpr std::string_view UTF16_LE_MARK = "\xFF\xFE";
constexpr std::string_view UTF16_BE_MARK = "\xFE\xFF";
constexpr std::string_view UTF8_MARK = "\xEF\xBB\xBF";

bool has_utf16_mark(std::string_view bytes) {
  return starts_with(bytes, UTF16_LE_MARK) || starts_with(bytes, UTF16_BE_MARK);
}

}  // namespace

// A mark decides first and is cut off, two bytes for UTF-16 and three for UTF-8. Without one, an
// early zero byte means little-endian UTF-16. The UTF-8 case comes last because it gives the
// buffer away, after which view may no longer be used.
LogLines decode_log_bytes(std::string bytes) {
  std::string_view view(bytes);
  if (has_utf16_mark(view)) return LogLines(unicode::decode_utf16(view.substr(2), starts_with(view, UTF16_LE_MARK)));
  if (starts_with(view, UTF8_MARK)) return LogLines(unicode::decode_utf8(view.substr(3)));
  if (zero_in_first_200(view)) return LogLines(unicode::decode_utf16(view, true));
  return LogLines(unicode::decode_utf8_owned(std::move(bytes)));
}

// A window from the middle of a file carries no mark, so the encoding is taken from head, the
// first bytes of the same file. start is the window's offset in the file and tells whether the
// first line can be whole.
LogLines decode_tail_bytes(std::string bytes, std::string_view head, std::uint64_t start) {
  std::string_view view(bytes);
  std::string text;
  if (has_utf16_mark(head)) {
    bool little = starts_with(head, UTF16_LE_MARK);
    // The mark is part of the window only when the window begins at the start of the file.
    if (start == 0 && has_utf16_mark(view)) view.remove_prefix(2);
    text = unicode::decode_utf16(view, little);
  } else if (starts_with(head, UTF8_MARK)) {
    if (starts_with(view, UTF8_MARK)) view.remove_prefix(3);
    text = unicode::decode_utf8(view);
  } else if (zero_in_first_200(head)) {
    text = unicode::decode_utf16(view, true);
  } else {
    text = unicode::decode_utf8_owned(std::move(bytes));
  }
  auto shared = std::make_shared<const std::string>(std::move(text));
  auto lines = split_lines(*shared);
  // A tail that starts inside the file may have cut its first line: drop it, even when the cut
  // fell exactly on a boundary, so no partial record is ever read.
  if (start != 0 && !lines.empty()) lines.erase(lines.begin());
  return LogLines(std::move(shared), std::move(lines));
}

LogLines read_log_lines(const std::string& path) { return decode_log_bytes(files::read_bytes(path)); }

namespace {

// The tail of an open log and its modification time, from one open of the file.
struct TailRead {
  LogLines lines;
  std::string mtime_last_seen;
};

TailRead read_tail(const std::string& path, std::uint64_t max_bytes) {
  // When there is no file to open, the result has no lines and an empty time.
  auto file = files::OpenFile::open(path);
  if (!file) return {};
  auto status = file->status();
  TailRead out;
  out.mtime_last_seen = time::local_text_from_ns(status.mtime_ns);
  // A smaller request is raised to the minimum.
  const std::uint64_t window = std::max(MIN_TAIL_BYTES, max_bytes);
  // 256 bytes cover both the marks and the 200 bytes searched for a zero.
  std::string head = file->read_at(0, 256);
  // A file that fits into the window is read from 0 and keeps its first line. With a size of 5,000
  // and a window of 2,000 the read starts at 3,000.
  std::uint64_t start = status.size > window ? status.size - window : 0;
  bool utf16 = has_utf16_mark(head) || zero_in_first_200(head);
  // UTF-16 units lie at even offsets. From an odd one, each unit would be put together from halves
  // of two neighbours, so 3,001 becomes 3,002.
  if (utf16 && start != 0 && start % 2 == 1) ++start;
  std::string bytes = file->read_to_end(start);
  if (!bytes.empty()) out.lines = decode_tail_bytes(std::move(bytes), head, start);
  return out;
}

}  // namespace

LogLines read_recent_log_lines(const std::string& path, std::uint64_t max_bytes) {
  return read_tail(path, max_bytes).lines;
}

// ---------------------------------------------------------------------------------------------
// Decoding of lines

bool passes_identity_rules(const bj::value& record) {
  // These rules hold for all record types, keepalive and goodbye included. They say that a line is
  // one of the addon's records, not that its content is valid: a snapshot can pass here and still
  // fail the schema.
  if (!record.is_object()) return false;
  if (!number_equals(value::member(record, "schema_version"), SNAPSHOT_SCHEMA_VERSION)) return false;
  if (!text_equals(value::member(record, "addon"), "Velbrook")) return false;
  if (!value::is_nonempty_text(value::member(record, "record_type"))) return false;
  if (!value::is_nonempty_text(value::member(record, "session_id"))) return false;
  const bj::value* sequence = value::member(record, "sequence");
  return value::is_integer(sequence) && value::integer_of(*sequence) >= 0;
}

namespace {

// Copies leave the line's arena behind: roster entries outlive the decode cache's entries.
bj::value detached_or_null(const bj::value* v) {
  // The empty storage pointer selects the default memory resource. Null stands for a value the
  // snapshot did not give, and update_roster relies on that to keep what it already holds.
  return v && !v->is_null() ? bj::value(*v, bj::storage_ptr()) : bj::value(nullptr);
}

// Gives nothing unless export is enabled and the character is an object with a key, as the roster
// is matched by key.
std::optional<RosterEntry> roster_sample_of(const bj::value& snapshot) {
  const bj::value* character = value::member(snapshot, "character");
  if (!value::is_true(value::member(snapshot, "export_enabled")) || !character || !character->is_object())
    return std::nullopt;
  RosterEntry sample;
  sample.key = value::as_text(value::member(character, "key"));
  if (sample.key.empty()) return std::nullopt;
  sample.name = detached_or_null(value::member(character, "name"));
  sample.server = detached_or_null(value::member(character, "server"));
  sample.realm = detached_or_null(value::member(character, "realm"));
  sample.level = detached_or_null(value::member(character, "level"));
  sample.renown_rank = detached_or_null(value::member(character, "renown_rank"));
  sample.career_id = value::to_int(value::member(character, "career_id"));
  sample.career_name =
      gamedata::career_name_for_id(sample.career_id, value::as_text(value::member(character, "career_name")));
  const bj::value* sequence = value::member(snapshot, "sequence");
  // -1 marks a missing sequence; update_roster then leaves the known one in place.
  sample.latest_sequence = value::is_integer(sequence) ? value::integer_of(*sequence) : -1;
  sample.session_id = value::as_text(value::member(snapshot, "session_id"));
  return sample;
}

// A decoded record and the arena its nodes live in. The value refers to the arena without
// owning it, so freeing the record is one release of the arena's blocks instead of a walk over
// every node; the value is declared last so it goes first.
struct ArenaRecord {
  // The first block is ours and sized exactly (the arena would round its own up to a power of
  // two); the value is bound to the arena from the start, so moving the parsed value in is
  // constant time.
  explicit ArenaRecord(std::size_t initial_bytes)
      : block(new unsigned char[initial_bytes]),
        arena(block.get(), initial_bytes),
        value(bj::storage_ptr(&arena)) {}
  std::unique_ptr<unsigned char[]> block;
  bj::monotonic_resource arena;
  bj::value value;
};

// Fills a result step by step and returns as soon as the line's class is clear. An invalid
// snapshot keeps its decoded record but has no snapshot.
std::shared_ptr<const ParsedBridgeLine> decode_line(std::string_view raw) {
  auto parsed = std::make_shared<ParsedBridgeLine>();
  std::string_view text = unicode::trim(raw);
  if (text.empty()) return parsed;  // ignored, nothing decoded
  // Drops the log's time prefix in front of the record. A line without a brace goes to the parser
  // as it is and ends as malformed, not as ignored.
  if (auto brace = text.find('{'); brace != std::string_view::npos) text.remove_prefix(brace);

  // A parsed record takes about four times its text; one block of that size usually holds it.
  auto owned = std::make_shared<ArenaRecord>(text.size() * 17 / 4 + 512);
  // One parser per thread keeps its working stack between lines.
  thread_local bj::parser parser(bj::storage_ptr(), [] {
    bj::parse_options options;
    options.max_depth = MAX_RECORD_DEPTH;
    return options;
  }());
  // Clears what the previous line left in the parser, a failed parse included, and sends the new
  // nodes to this line's arena.
  parser.reset(bj::storage_ptr(&owned->arena));
  bj::error_code ec;
  // The text must be exactly one JSON value: a record cut short, or followed by other text, is an
  // error, as is nesting beyond the limit.
  parser.write(text.data(), text.size(), ec);
  if (!ec) owned->value = parser.release();
  if (ec || !owned->value.is_object()) {
    parsed->snapshot_status = LineStatus::malformed;
    return parsed;
  }
  // The pointer shares ownership of the ArenaRecord but points at the value inside it. Whoever
  // keeps a Record keeps the whole arena alive, even after the cache has dropped the line.
  Record record(owned, &owned->value);
  // Set before the schema check, so the session rules can also use records that are not valid
  // snapshots.
  parsed->decoded = record;
  parsed->is_bridge_record = passes_identity_rules(*record);
  parsed->session_id = value::as_text(value::member(*record, "session_id"));
  if (parsed->is_bridge_record) {
    parsed->is_goodbye = goodbye_record(record.get()) != nullptr;
    parsed->is_keepalive = text_equals(value::member(*record, "record_type"), "keepalive");
  }

  // These members decide whether the line claims to be a snapshot of this schema at all.
  // Keepalives, goodbyes and records of another version are ignored here; a line that passes but
  // breaks the schema counts as invalid.
  if (!number_equals(value::member(*record, "schema_version"), SNAPSHOT_SCHEMA_VERSION) ||
      !text_equals(value::member(*record, "record_type"), "snapshot") ||
      !text_equals(value::member(*record, "addon"), "Velbrook")) {
    parsed->snapshot_status = LineStatus::ignored;
    return parsed;
  }

  // One look at the schema file per line: the renown check and the validation share it.
  auto schema = load_compiled_schema(snapshot_schema_path());
  Record candidate = record;
  if (build_renown_is_malformed(*record, *schema)) {
    // The snapshot is still worth using without its malformed renown.
    auto copy = std::make_shared<bj::value>(*record, bj::storage_ptr());
    copy->get_object()["build"].get_object().erase("renown");
    candidate = std::move(copy);
    warn_build_renown_invalid_once();
  }
  // The check returns a list of failures, and an empty one means valid.
  if (validate_addon_snapshot(*candidate, *schema).empty()) {
    parsed->snapshot_status = LineStatus::valid;
    if (const bj::value* character = value::member(*candidate, "character"); character && character->is_object())
      parsed->character_key = value::as_text(value::member(character, "key"));
    parsed->roster_sample = roster_sample_of(*candidate);
    // Moved last, because the character key and the roster sample above are still read from it.
    parsed->snapshot = std::move(candidate);
  } else {
    parsed->snapshot_status = LineStatus::invalid;
  }
  return parsed;
}

// Least-recently-used cache of decoded lines keyed by the exact raw text. Lines are hashed once
// per lookup: a miss reuses the hash for its insertion.
class DecodeCache {
 public:
  // The hash is compared first and the text settles it, so lines with equal hashes are not
  // confused. The view does not own its text: inside the index it points into the list entry.
  struct Key {
    std::string_view text;
    std::size_t hash;
    bool operator==(const Key& other) const { return hash == other.hash && text == other.text; }
  };
  static Key key_of(std::string_view line) { return {line, hash::fast_hash64(line)}; }

  std::shared_ptr<const ParsedBridgeLine> find(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // Moves the hit to the front as the most recently used. splice relinks the node, so the
    // iterators in the index stay valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->parsed;
  }

  void insert(const Key& key, std::shared_ptr<const ParsedBridgeLine> parsed) {
    std::lock_guard lock(mutex_);
    // Two threads may miss the same line and both decode it. The second finds the entry here and
    // leaves it alone.
    if (index_.count(key)) return;
    // The cache copies the text, as the caller's view ends with its log. The index key must view
    // this copy, which stays in place because list nodes do not move.
    order_.push_front(Entry{std::string(key.text), std::move(parsed)});
    index_.emplace(Key{order_.front().text, key.hash}, order_.begin());
    while (order_.size() > DECODE_CACHE_LINES) {
      // The index entry goes before the list entry, because its key views the text that pop_back
      // frees.
      index_.erase(key_of(order_.back().text));
      order_.pop_back();
    }
  }

  void clear() {
    std::lock_guard lock(mutex_);
    index_.clear();
    order_.clear();
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return order_.size();
  }

 private:
  struct Entry {
    std::string text;
    std::shared_ptr<const ParsedBridgeLine> parsed;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const { return key.hash; }
  };
  // Guards the list and the index, which have to change together.
  std::mutex mutex_;
  // Most recently used at the front; eviction takes from the back.
  std::list<Entry> order_;
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
};

DecodeCache& decode_cache() {
  static DecodeCache cache;
  return cache;
}

}  // namespace

namespace {

// keep == false: the caller knows the line would be evicted again before it is asked for (older
// lines of a long full read), so it is decoded without filling the cache.
std::shared_ptr<const ParsedBridgeLine> cached_parse(std::string_view line, bool keep) {
  // The cache is locked for the lookup and for the insertion but not while decoding, so a long
  // line does not hold up other threads.
  auto& cache = decode_cache();
  auto key = DecodeCache::key_of(line);
  if (auto hit = cache.find(key)) return hit;
  auto parsed = decode_line(line);
  // A line of exactly 1,048,576 bytes is still kept; one byte more and it is decoded each time.
  if (keep && line.size() <= MAX_CACHED_LINE_BYTES) cache.insert(key, parsed);
  return parsed;
}

}  // namespace

std::shared_ptr<const ParsedBridgeLine> parse_bridge_line(std::string_view line) {
  return cached_parse(line, true);
}

// The record is null unless the status is valid; the status says why.
std::pair<Record, LineStatus> parse_snapshot_line(std::string_view line) {
  auto parsed = parse_bridge_line(line);
  return {parsed->snapshot, parsed->snapshot_status};
}

Record parse_bridge_record(std::string_view line) { return parse_bridge_line(line)->bridge_record(); }

// Records still held elsewhere stay usable, as they share ownership of their memory.
void clear_decode_cache() { decode_cache().clear(); }
std::size_t decode_cache_size() { return decode_cache().size(); }

// ---------------------------------------------------------------------------------------------
// Selection

namespace {

// Adds the character at its first snapshot and updates it afterwards, which leaves the roster in
// order of first appearance with one entry per key.
void update_roster(std::vector<RosterEntry>& roster, const RosterEntry& sample, const std::string& last_seen) {
  auto it = std::find_if(roster.begin(), roster.end(), [&](const RosterEntry& e) { return e.key == sample.key; });
  auto or_default = [](const bj::value& v, bj::value fallback) { return v.is_null() ? fallback : v; };
  if (it == roster.end()) {
    RosterEntry entry;
    entry.key = sample.key;
    // A first snapshot that lacks a value gets a placeholder, which a later snapshot with the
    // value replaces.
    entry.name = or_default(sample.name, "unknown");
    entry.server = or_default(sample.server, "unknown");
    entry.realm = or_default(sample.realm, "unknown");
    entry.level = or_default(sample.level, 0);
    entry.renown_rank = or_default(sample.renown_rank, 0);
    roster.push_back(std::move(entry));
    // push_back may have moved the entries, so the iterator is taken anew.
    it = roster.end() - 1;
  } else {
    // Most snapshots repeat what the roster holds: compare first, so a re-read allocates nothing.
    auto take = [](bj::value& held, const bj::value& seen) {
      if (!seen.is_null() && held != seen) held = seen;
    };
    take(it->name, sample.name);
    take(it->server, sample.server);
    take(it->realm, sample.realm);
    take(it->level, sample.level);
    take(it->renown_rank, sample.renown_rank);
  }
  // Unlike the values above, career and session follow the newest snapshot without a test for
  // missing data. An empty time or a sequence of -1 leaves the earlier one in place.
  it->career_id = sample.career_id;
  it->career_name = sample.career_name;
  it->seen += 1;
  if (!last_seen.empty()) it->last_seen = last_seen;
  if (sample.latest_sequence >= 0) it->latest_sequence = sample.latest_sequence;
  it->session_id = sample.session_id;
}

}  // namespace

// Walks from oldest to newest, so a later line overwrites what an earlier one set. Blank lines are
// skipped and not counted.
SnapshotReadResult load_latest_snapshot_from_lines(std::span<const std::string_view> lines,
                                                   const std::string& fallback_last_seen) {
  SnapshotReadResult result;
  auto blank = [](std::string_view line) { return unicode::trim(line).empty(); };
  // Found first because the fallback time, the file's modification time, fits only the last line
  // written. An older line without a prefix stays without a time.
  std::ptrdiff_t last_non_blank = -1;
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(lines.size()) - 1; i >= 0; --i) {
    if (!blank(lines[static_cast<std::size_t>(i)])) {
      last_non_blank = i;
      break;
    }
  }
  std::ptrdiff_t newest_valid = -1, newest_invalid = -1, newest_failure = -1;
  std::shared_ptr<const ParsedBridgeLine> latest;  // the line of result.snapshot
  // Only the newest lines can still be in the cache when the walk ends.
  const std::ptrdiff_t keep_from = static_cast<std::ptrdiff_t>(lines.size()) -
                                   static_cast<std::ptrdiff_t>(DECODE_CACHE_LINES);
  std::string last_seen;
  for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(lines.size()); ++i) {
    std::string_view line = lines[static_cast<std::size_t>(i)];
    if (blank(line)) continue;
    textlog_last_seen_into(line, last_seen);
    if (last_seen.empty() && i == last_non_blank) last_seen = fallback_last_seen;
    if (!last_seen.empty()) result.log_last_seen = last_seen;

    auto parsed = cached_parse(line, i >= keep_from);
    if (parsed->is_bridge_record) {
      // Record and time are set together, even when the time is empty, so the time does not belong
      // to an earlier record.
      result.latest_bridge_record = parsed->decoded;
      result.latest_bridge_last_seen = last_seen;
      if (parsed->is_goodbye) result.latest_goodbye_record = parsed->decoded;
    }
    switch (parsed->snapshot_status) {
      case LineStatus::valid: {
        // Invalid and malformed lines leave this snapshot in place, so the last good one survives
        // a broken line after it.
        result.snapshot = parsed->snapshot;
        ++result.valid_count;
        newest_valid = i;
        latest = parsed;
        if (!last_seen.empty()) result.latest_last_seen = last_seen;
        if (parsed->roster_sample) update_roster(result.characters, *parsed->roster_sample, last_seen);
        break;
      }
      // Counts as a failure but does not set newest_invalid: ordinary text without a record also
      // ends up here and says nothing about the snapshots.
      case LineStatus::malformed:
        ++result.malformed_count;
        newest_failure = i;
        break;
      case LineStatus::invalid:
        ++result.invalid_count;
        newest_invalid = i;
        newest_failure = i;
        break;
      case LineStatus::ignored: {
        ++result.ignored_count;
        // A keepalive of the shown snapshot's session moves its last-seen time on.
        if (!parsed->is_keepalive || !latest || parsed->session_id != latest->session_id ||
            last_seen.empty())
          break;
        result.latest_last_seen = last_seen;
        if (latest->character_key) {
          for (auto& entry : result.characters)
            if (entry.key == *latest->character_key) entry.last_seen = last_seen;
        }
        break;
      }
    }
  }
  // With a valid line at 3, an invalid one at 5 and a malformed one at 7, the first flag is true
  // and the second false. A further valid line at 8 turns both round. Without any failure the
  // second stays false.
  result.newest_line_is_invalid = newest_invalid > newest_valid;
  result.valid_after_newest_failure = newest_failure >= 0 && newest_valid > newest_failure;
  return result;
}

// Reads the whole file. A missing file gives an empty result instead of an error.
SnapshotReadResult load_latest_snapshot(const std::string& path) {
  if (!files::status(path).exists) return {};
  std::string fallback = file_mtime_last_seen(path);
  LogLines lines = read_log_lines(path);
  return load_latest_snapshot_from_lines(lines.lines(), fallback);
}

// Sees only the window, so a snapshot further back is not found. Lines already read by an earlier
// call usually come from the cache, which leaves mainly the new ones to decode.
SnapshotReadResult load_latest_snapshot_recent(const std::string& path, std::uint64_t max_bytes) {
  TailRead tail = read_tail(path, max_bytes);
  return load_latest_snapshot_from_lines(tail.lines.lines(), tail.mtime_last_seen);
}

// ---------------------------------------------------------------------------------------------
// Session rules

std::optional<BridgeRecordMarker> bridge_record_marker(const bj::value& record) {
  // Asks for less than passes_identity_rules: schema version and addon are not checked, and a
  // negative sequence is accepted.
  const bj::value* session = value::member(record, "session_id");
  const bj::value* sequence = value::member(record, "sequence");
  const bj::value* type = value::member(record, "record_type");
  if (!value::is_nonempty_text(session) || !value::is_integer(sequence) || !value::is_nonempty_text(type))
    return std::nullopt;
  return BridgeRecordMarker{std::string(session->get_string()), value::integer_of(*sequence),
                            std::string(type->get_string())};
}

// Returns its argument or null, so the pointer lives as long as the caller's record.
const bj::value* goodbye_record(const bj::value* record) {
  if (!record || !passes_identity_rules(*record)) return nullptr;
  const auto& object = record->get_object();
  // Six members, and all six names present, means that there is no other member. A goodbye with an
  // extra field is not accepted.
  if (object.size() != 6) return nullptr;
  for (std::string_view name : {"addon", "reason", "sequence", "session_id", "record_type", "schema_version"})
    if (!object.contains(name)) return nullptr;
  if (!text_equals(object.if_contains("record_type"), "goodbye") ||
      !text_equals(object.if_contains("reason"), "ui_shutdown"))
    return nullptr;
  return record;
}

// Holds only while the goodbye is the newest record and belongs to the shown snapshot's session.
// Any later record of the addon, even a keepalive, ends it.
Record terminal_goodbye_for_snapshot(const SnapshotReadResult& result) {
  if (!result.latest_bridge_record || !result.snapshot) return nullptr;
  if (!goodbye_record(result.latest_bridge_record.get())) return nullptr;
  if (value::as_text(value::member(*result.latest_bridge_record, "session_id")) !=
      value::as_text(value::member(*result.snapshot, "session_id")))
    return nullptr;
  return result.latest_bridge_record;
}

// True only for a snapshot sent as a hello under a session id that differs from the previous one.
bool is_new_session_hello(const bj::value* record, std::string_view previous_session_id) {
  if (!record || !record->is_object()) return false;
  const bj::value* session = value::member(*record, "session_id");
  return text_equals(value::member(*record, "record_type"), "snapshot") &&
         text_equals(value::member(*record, "snapshot_reason"), "hello") &&
         value::is_nonempty_text(session) && session->get_string() != previous_session_id;
}

// Covers a restart seen within one read: a goodbye of session A, then the hello of session B as
// the newest record. Once B writes another record that is not a hello, the result is null.
Record goodbye_before_new_session_hello(const SnapshotReadResult& result) {
  if (!goodbye_record(result.latest_goodbye_record.get())) return nullptr;
  std::string goodbye_session = value::as_text(value::member(*result.latest_goodbye_record, "session_id"));
  if (!is_new_session_hello(result.latest_bridge_record.get(), goodbye_session)) return nullptr;
  return result.latest_goodbye_record;
}

// ---------------------------------------------------------------------------------------------
// Printable forms

bj::object RosterEntry::to_json() const {
  bj::object out;
  out["key"] = key;
  out["name"] = name;
  out["server"] = server;
  out["realm"] = realm;
  out["career_id"] = career_id;
  out["career_name"] = career_name;
  out["level"] = level;
  out["renown_rank"] = renown_rank;
  out["seen"] = seen;
  out["last_seen"] = last_seen;
  out["latest_sequence"] = latest_sequence;
  out["session_id"] = session_id;
  return out;
}

// The pointer leads into characters and is valid only while that list is unchanged; null means
// that the key is not there.
const RosterEntry* SnapshotReadResult::character(std::string_view key) const {
  for (const auto& entry : characters)
    if (entry.key == key) return &entry;
  return nullptr;
}

bj::object SnapshotReadResult::to_json() const {
  // Copies into ordinary heap memory, so the output does not depend on the arenas; a missing
  // record is written as null.
  auto record = [](const Record& r) { return r ? bj::value(*r, bj::storage_ptr()) : bj::value(nullptr); };
  bj::object out;
  out["snapshot"] = record(snapshot);
  out["valid_count"] = valid_count;
  out["malformed_count"] = malformed_count;
  out["invalid_count"] = invalid_count;
  out["ignored_count"] = ignored_count;
  out["newest_line_is_invalid"] = newest_line_is_invalid;
  out["valid_after_newest_failure"] = valid_after_newest_failure;
  out["latest_bridge_record"] = record(latest_bridge_record);
  out["latest_goodbye_record"] = record(latest_goodbye_record);
  out["latest_last_seen"] = latest_last_seen;
  out["log_last_seen"] = log_last_seen;
  out["latest_bridge_last_seen"] = latest_bridge_last_seen;
  bj::object roster;
  // The keys are unique because update_roster merges by key, so no entry overwrites another.
  for (const auto& entry : characters) roster[entry.key] = entry.to_json();
  out["characters"] = std::move(roster);
  return out;
}

}  // namespace velbrook::bridge
