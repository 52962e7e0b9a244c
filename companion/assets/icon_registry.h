// The client's icon registry (interface/default/eatemplate_icons/source/icons.xml): which DDS
// texture draws each numeric icon. The file is outside input; every fault is refused with a
// message naming it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace velbrook::assets {

inline constexpr std::string_view REGISTRY_ARCHIVE_PATH =
    "interface/default/eatemplate_icons/source/icons.xml";
// The folder the registry's texture texts are relative to.
inline constexpr std::string_view REGISTRY_ROOT = "interface/default/eatemplate_icons";

struct IconRecord {
  std::int64_t icon_id = 0;
  std::string texture;       // as the registry writes it
  std::string archive_path;  // resolved below the registry root, lower case
};

using IconRegistry = std::map<std::int64_t, IconRecord>;

// Every Icon element in document order. The bytes are UTF-16 when they open with its byte-order
// mark, else UTF-8 (the XML declaration's encoding is ignored: the client's file declares UTF-16
// while being UTF-8). Raises velbrook::Error (code corrupt) with the message of the first fault.
IconRegistry parse_icon_registry(std::string_view raw);

// A texture text to its archive path: trimmed, backslashes made slashes, joined below the
// registry root, ".", ".." and repeated slashes resolved, lower-cased. Raises velbrook::Error
// for an empty text and for one that leaves the registry root.
std::string texture_archive_path(std::string_view texture);

}  // namespace velbrook::assets
