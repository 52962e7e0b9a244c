/*
 * Turns the bytes of icons.xml into a map from icon id to texture path. parse_icon_registry first
 * settles the text encoding, then parses the XML and passes each Icon element through the id
 * checks and texture_archive_path. The first fault throws and no partial map is returned, so a
 * caller gets either a complete, non-empty registry or an error. No state is kept between calls.
 */
#include "companion/assets/icon_registry.h"

#include <pugixml.hpp>

#include <charconv>
#include <optional>
#include <vector>

#include "companion/assets/myp_archive.h"
#include "companion/base/errors.h"
#include "companion/common/json.h"
#include "companion/common/unicode.h"

namespace velbrook::assets {

namespace {

Error registry_fault(const std::string& message) { return Error(ErrorCode::corrupt, message); }

// The registry's text as UTF-8.
std::string registry_text(std::string_view raw) {
  const std::string prefix = "cannot parse " + std::string(REGISTRY_ARCHIVE_PATH) + ": ";
  if (raw.starts_with("\xFF\xFE") || raw.starts_with("\xFE\xFF")) {
    // FF FE means little-endian and FE FF big-endian; both marks are two bytes long, which
    // substr(2) drops.
    bool little_endian = raw[0] == '\xFF';
    return unicode::decode_utf16(raw.substr(2), little_endian);
  }
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  if (!unicode::is_valid_utf8(raw)) throw registry_fault(prefix + "the text is not valid UTF-8");
  return std::string(raw);
}

// A decimal integer with optional blanks around it and an optional sign.
std::optional<std::int64_t> decimal(std::string_view text) {
  text = unicode::trim(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fit 64 bits and use up the whole text: "12a" stops at the "a" and gives
  // nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

std::string texture_archive_path(std::string_view texture) {
  std::string text(unicode::trim(texture));
  for (char& c : text)
    if (c == '\\') c = '/';
  if (text.empty()) throw registry_fault("icons.xml entry has an empty texture path");
  // A leading slash makes the text absolute, so it cannot lie below the root.
  std::string joined = text.front() == '/' ? text : std::string(REGISTRY_ROOT) + "/" + text;
  std::vector<std::string> parts;
  // Once set, this flag stays set, so a path that climbs above the topmost folder is refused even
  // when its later parts lead back below the root.
  bool escaped = joined.front() == '/';
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(start, end - start);
    // A ".." is judged by where the path ends: "../eatemplate_icons/a.dds" drops the root folder,
    // adds it again and passes, while "../a.dds" ends as interface/default/a.dds and is refused.
    if (part == "..") {
      if (parts.empty())
        escaped = true;
      else
        parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string normal;
  for (const std::string& part : parts) normal += (normal.empty() ? "" : "/") + part;
  normal = normalise_archive_path(normal);
  // The closing slash keeps out a sibling folder such as eatemplate_icons2, which shares the
  // root's name as a prefix.
  const std::string root = std::string(REGISTRY_ROOT) + "/";
  if (escaped || !normal.starts_with(root) || normal.size() == root.size())
    throw registry_fault("texture path escapes icon registry root: " + json::literal(texture));
  return normal;
}

IconRegistry parse_icon_registry(std::string_view raw) {
  const std::string text = registry_text(raw);
  pugi::xml_document document;
  pugi::xml_parse_result parsed =
      document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed)
    throw registry_fault("cannot parse " + std::string(REGISTRY_ARCHIVE_PATH) + ": " +
                         parsed.description() + " at offset " + std::to_string(parsed.offset));
  IconRegistry registry;
  for (const pugi::xpath_node& found : document.select_nodes("//Icon")) {
    pugi::xml_node icon = found.node();
    pugi::xml_attribute id = icon.attribute("id");
    pugi::xml_attribute texture = icon.attribute("texture");
    // An attribute that is present but empty passes here and is refused below, by decimal or by
    // texture_archive_path.
    if (!id || !texture) throw registry_fault("icons.xml Icon entry is missing id or texture");
    std::optional<std::int64_t> value = decimal(id.value());
    if (!value)
      throw registry_fault("icons.xml has invalid icon id " +
                           json::literal(std::string_view(id.value())));
    if (*value < 0)
      throw registry_fault("icons.xml has negative icon id " + std::to_string(*value));
    // Ids are compared as numbers, so "7" and "007" are duplicates.
    if (registry.contains(*value))
      throw registry_fault("icons.xml has duplicate icon id " + std::to_string(*value));
    registry[*value] = IconRecord{*value, texture.value(), texture_archive_path(texture.value())};
  }
  if (registry.empty()) throw registry_fault("icons.xml contains no Icon entries");
  return registry;
}

}  // namespace velbrook::assets
