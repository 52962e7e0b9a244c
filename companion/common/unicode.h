// Text decoding and Unicode rules. Text is UTF-8 std::string throughout the program; these
// decoders never fail: bytes that cannot be decoded become U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velbrook::unicode {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes the code point at text[pos] and advances pos past it. An invalid sequence yields
// REPLACEMENT and advances past its maximal invalid subpart (at least one byte).
char32_t next_code_point(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);

// Bytes to valid UTF-8, invalid sequences replaced.
std::string decode_utf8(std::string_view bytes);
// The same, reusing the buffer when the bytes are valid already (the common case for logs).
std::string decode_utf8_owned(std::string&& bytes);
// UTF-16 bytes to UTF-8; lone surrogates and a final odd byte become U+FFFD.
std::string decode_utf16(std::string_view bytes, bool little_endian);

bool is_valid_utf8(std::string_view bytes);

// Number of code points in valid UTF-8 text.
std::size_t length(std::string_view text);
// The first max_code_points code points of the text.
std::string truncate(std::string_view text, std::size_t max_code_points);
// Full Unicode case folding, for comparisons without regard to case.
std::string casefold(std::string_view text);

// Whether a code point is Unicode white space (the separators and controls that count as blank).
bool is_space(char32_t cp);

// Blanks at both ends removed, with Unicode white space counted as blank.
std::string_view trim(std::string_view text);

}  // namespace velbrook::unicode
