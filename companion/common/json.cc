/*
 * Turns JSON text into boost::json values and values back into text. A Parser feeds the text to a
 * handler that stacks up finished pieces and releases one whole value at the end, or yields
 * nothing on bad input. Writing runs the other way: the named forms differ only in their
 * WriteOptions, and one recursive writer walks the value and appends to a single string, with
 * float_text and write_string producing the harder leaves. The literal and kind_name functions are
 * a separate path for message text and share only float_text with the writer.
 */
#include "companion/common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "companion/base/errors.h"
#include "companion/common/files.h"
#include "companion/common/unicode.h"

namespace velbrook::json {

namespace {

// Boost.JSON's own value builder, except that a number which does not fit a finite double (1e999,
// or an integer of 400 digits) fails the parse: such a value has no JSON text to be written back
// as, and nothing we read needs one.
struct FiniteValueHandler {
  // basic_parser reads these four limits from its handler and fails the parse when a count or
  // length passes one, so the stack is not asked for a container too large to build.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // Pieces wait here until their container ends. A parse that fails midway leaves some behind,
  // which Parser::parse clears before the next text.
  bj::value_stack stack;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  // n counts the members: push_object takes that many key and value pairs off the stack and puts
  // one object in their place. For {"a":1,"b":2} n is 2.
  bool on_object_end(std::size_t n, bj::error_code&) {
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    stack.push_array(n);
    return true;
  }
  // A key may arrive in pieces. push_chars gathers the early ones and push_key joins them to the
  // last; strings work the same way below.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_string(s);
    return true;
  }
  // Partial digits can be ignored, because the closing number callback brings the converted value.
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    stack.push_uint64(u);
    return true;
  }
  // A false return stops the parser, and ec has to be set along with it so that Parser::parse sees
  // the failure.
  bool on_double(double d, bj::string_view, bj::error_code& ec) {
    if (!std::isfinite(d)) {
      ec = bj::error::exponent_overflow;
      return false;
    }
    stack.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    stack.push_null();
    return true;
  }
  // basic_parser needs these to exist, but comments stay off in options_with_depth, so they are
  // not reached.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Everything but the depth keeps the library's strict defaults: comments, trailing commas and
// invalid UTF-8 are refused.
bj::parse_options options_with_depth(std::size_t max_depth) {
  bj::parse_options options;
  options.max_depth = max_depth;
  return options;
}

}  // namespace

// Keeps basic_parser and its heavy implementation header out of json.h.
struct Parser::Impl {
  explicit Impl(std::size_t max_depth) : parser(options_with_depth(max_depth)) {}
  bj::basic_parser<FiniteValueHandler> parser;
};

Parser::Parser(std::size_t max_depth) : impl_(std::make_unique<Impl>(max_depth)) {}
// Defined here because unique_ptr can delete Impl only where that type is complete.
Parser::~Parser() = default;

std::optional<bj::value> Parser::parse(std::string_view text, bj::storage_ptr storage) {
  auto& parser = impl_->parser;
  // Both resets are needed: this one clears the parser's position and any earlier error, the next
  // one drops leftover pieces and selects the storage for the new value.
  parser.reset();
  parser.handler().stack.reset(std::move(storage));
  bj::error_code ec;
  // false says that no more text follows, so a cut-off document such as [1, is an error and not a
  // pause.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used < text.size()) return std::nullopt;  // an error, or text after the value
  // Reached only after a complete document, when the stack holds exactly the one value that
  // release() requires.
  return parser.handler().stack.release();
}

std::optional<bj::value> parse(std::string_view text, std::size_t max_depth) {
  return Parser(max_depth).parse(text);
}

std::string float_text(double value) {
  if (!std::isfinite(value))
    throw Error(ErrorCode::invalid_argument,
                "JSON has no text for " + std::string(std::isnan(value) ? "NaN" : "an infinity"));
  // Zero is handled apart to keep its sign: -0.0 equals 0.0, so only signbit tells them apart.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double, which
  // fits well within 64 characters.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // sci is [-]d[.ddd]e[+-]XX
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  int decpt = exponent + 1;  // value = 0.DIGITS * 10^decpt
  std::string out = negative ? "-" : "";
  // Plain notation covers 0.0001 (decpt -3) up to below 1e16 (decpt 16 at most); 1e-05 has decpt
  // -4 and takes the exponent form. As an example, 1234.5 gives digits 12345 and decpt 4, so the
  // point goes after the fourth digit.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
      // The added .0 keeps a whole double from reading back as an integer.
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char exp[16];
    // The exponent has a sign and at least two digits: 1e-05, 1e+16, 1e+300.
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp;
  }
  return out;
}

namespace {

void append_hex4(std::string& out, unsigned unit) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

// Writes text as a quoted JSON string. ASCII bytes are handled singly; anything else is decoded as
// a whole code point, with i moved past it.
void write_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // JSON forbids raw control characters below 0x20, so they are escaped in both modes;
          // 0x7F is legal and is escaped only for ASCII output.
          if (c < 0x20 || (ensure_ascii && c == 0x7F))
            append_hex4(out, c);
          else
            out += static_cast<char>(c);
      }
      continue;
    }
    std::size_t start = i;
    char32_t cp = unicode::next_code_point(text, i);
    if (!ensure_ascii) {
      // A decoded U+FFFD whose source bytes are not its own encoding stands for malformed input,
      // so the replacement is written and the bad bytes stay out of the output. Other characters
      // are copied unchanged.
      if (cp == unicode::REPLACEMENT && text.substr(start, 3) != "\xEF\xBF\xBD")
        out += "\xEF\xBF\xBD";
      else
        out.append(text.substr(start, i - start));
      continue;
    }
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose top ten bits give D83D and low
      // ten DE00.
      char32_t v = cp - 0x10000;
      append_hex4(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_hex4(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_hex4(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

void newline(std::string& out, const WriteOptions& o, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(o.indent * depth), ' ');
}

// Recurses once per nesting level, with depth used only for indentation. Empty containers stay []
// or {} even in indented form.
void write_value(std::string& out, const bj::value& v, const WriteOptions& o, int depth) {
  switch (v.kind()) {
    case bj::kind::null:
      out += "null";
      return;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case bj::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case bj::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case bj::kind::double_:
      out += float_text(v.get_double());
      return;
    case bj::kind::string:
      write_string(out, v.get_string(), o.ensure_ascii);
      return;
    case bj::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : a) {
        // When indenting, item_separator is ignored for a bare comma, so no line ends in a blank.
        if (!first) out += o.indent >= 0 ? std::string_view(",") : o.item_separator;
        first = false;
        if (o.indent >= 0) newline(out, o, depth + 1);
        write_value(out, item, o, depth + 1);
      }
      if (o.indent >= 0) newline(out, o, depth);
      out += ']';
      return;
    }
    case bj::kind::object: {
      const auto& obj = v.get_object();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      // Sorting pointers leaves the document's own member order untouched and copies no values.
      std::vector<const bj::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      if (o.sort_keys) {
        // Code-point order of UTF-8 bytes equals code-point order, which is what sorted keys
        // mean in every form we write.
        std::sort(members.begin(), members.end(),
                  [](auto* a, auto* b) { return a->key() < b->key(); });
      }
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += o.indent >= 0 ? std::string_view(",") : o.item_separator;
        first = false;
        if (o.indent >= 0) newline(out, o, depth + 1);
        write_string(out, kv->key(), o.ensure_ascii);
        out += o.key_separator;
        write_value(out, kv->value(), o, depth + 1);
      }
      if (o.indent >= 0) newline(out, o, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

// If float_text throws on a NaN or infinity, the partial text is lost with out and the caller gets
// none of it.
std::string write(const bj::value& value, const WriteOptions& options) {
  std::string out;
  write_value(out, value, options, 0);
  return out;
}

// For {"b":1,"a":[1,2.0]} this gives {"a":[1,2.0],"b":1}. Every option is spelled out, so a
// changed default in WriteOptions cannot alter these bytes.
std::string canonical(const bj::value& value) {
  return write(value, {.sort_keys = true,
                       .ensure_ascii = true,
                       .indent = -1,
                       .item_separator = ",",
                       .key_separator = ":"});
}

// Relies on the WriteOptions defaults, so changing one of them changes this form.
std::string sorted_line(const bj::value& value) { return write(value, {}); }

std::string indented_document(const bj::value& value) {
  return write(value, {.sort_keys = true,
                       .ensure_ascii = true,
                       .indent = 2,
                       .item_separator = ",",
                       .key_separator = ": "}) +
         "\n";
}

std::string kind_name(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return "NoneType";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
      return "int";
    case bj::kind::double_:
      return "float";
    case bj::kind::string:
      return "str";
    case bj::kind::object:
      return "dict";
    case bj::kind::array:
      return "list";
  }
  return "object";
}

// Prefers single quotes and switches to double ones only when the text has a single quote and no
// double: it's becomes "it's". With both present, single quotes are used and inner ones escaped.
// Bytes from 0x80 up pass through unchanged.
std::string literal(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else
      out += static_cast<char>(c);
  }
  out += quote;
  return out;
}

std::string literal(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return "None";
    case bj::kind::bool_:
      return value.get_bool() ? "True" : "False";
    case bj::kind::int64:
      return std::to_string(value.get_int64());
    case bj::kind::uint64:
      return std::to_string(value.get_uint64());
    // Unlike write(), this accepts NaN and the infinities, so a message can still show a value
    // that has no JSON text.
    case bj::kind::double_: {
      double d = value.get_double();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return float_text(d);
    }
    case bj::kind::string:
      return literal(std::string_view(value.get_string()));
    case bj::kind::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out += ", ";
        first = false;
        out += literal(item);
      }
      return out + "]";
    }
    // Members appear in document order, not sorted.
    case bj::kind::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& kv : value.get_object()) {
        if (!first) out += ", ";
        first = false;
        out += literal(std::string_view(kv.key()));
        out += ": ";
        out += literal(kv.value());
      }
      return out + "}";
    }
  }
  return "";
}

// An empty file yields nothing, since empty text holds no JSON value.
std::optional<bj::value> load_file(const std::string& path, std::size_t max_depth) {
  return parse(files::read_bytes(path), max_depth);
}

}  // namespace velbrook::json
