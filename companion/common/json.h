// JSON documents and the exact text forms the system writes.
//
// Documents are boost::json values (objects keep document order; int64, uint64 and double stay
// apart, so 1 and 1.0 differ). Every JSON text the program writes comes from write() below, in
// one of the named forms, so byte forms never drift apart between writers.
#pragma once

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velbrook::json {

namespace bj = boost::json;

// Deepest nesting accepted from outside input; deeper text is refused by the parser, never
// walked recursively.
inline constexpr std::size_t DEFAULT_MAX_DEPTH = 64;

// Parses one JSON text. Returns nothing for invalid JSON, trailing garbage, nesting deeper than
// max_depth, or a number too large for a finite double (1e999). Duplicate member names keep the
// later value.
std::optional<bj::value> parse(std::string_view text, std::size_t max_depth = DEFAULT_MAX_DEPTH);

// The parser behind parse(), for callers that parse many texts: it keeps its working memory from
// one text to the next. Not thread-safe; one per thread.
class Parser {
 public:
  explicit Parser(std::size_t max_depth = DEFAULT_MAX_DEPTH);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The value of one text, under the rules of parse(), its nodes allocated from storage.
  std::optional<bj::value> parse(std::string_view text, bj::storage_ptr storage = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct WriteOptions {
  bool sort_keys = true;
  bool ensure_ascii = true;  // every non-ASCII character as \uXXXX (surrogate pairs)
  int indent = -1;           // < 0: one line; otherwise spaces per level
  std::string_view item_separator = ", ";
  std::string_view key_separator = ": ";
};

// The one JSON writer. Floats are written as the shortest text that reads back to the same
// double, in the familiar scripting form (1.0, 1e-05, 1e+16). JSON has no text for NaN or the
// infinities, so a document holding one is refused: write() raises Error.
std::string write(const bj::value& value, const WriteOptions& options);

// Sorted keys, no blanks, ASCII: state store text columns, hashed payloads, relay bodies.
std::string canonical(const bj::value& value);
// Sorted keys, ", " and ": " separators, ASCII, one line: event records and diagnostics.
std::string sorted_line(const bj::value& value);
// Sorted keys, two-space indentation, ASCII, with a final line feed: caches and manifests.
std::string indented_document(const bj::value& value);

// The shortest round-trip text of a finite double, as written by write(); raises Error for NaN
// and the infinities.
std::string float_text(double value);

// Python-style renderings used inside messages: the kind name of a value (NoneType, bool, int,
// float, str, dict, list) and a short literal ('text', True, None, [1, 2], {'a': 1}).
std::string kind_name(const bj::value& value);
std::string literal(const bj::value& value);
std::string literal(std::string_view text);

// Reads a whole file as UTF-8 JSON. Raises FileError when unreadable; returns nothing when the
// text is not JSON.
std::optional<bj::value> load_file(const std::string& path,
                                   std::size_t max_depth = DEFAULT_MAX_DEPTH);

}  // namespace velbrook::json
