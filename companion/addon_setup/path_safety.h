// The file-system safety tests the game root check, the addon source check and the addon sync
// share: resolving a path, lexical containment, the link test and the search for the first unsafe
// entry of a tree. Links are never followed out of a tree: on this platform a symbolic link is
// what stands for a Windows reparse point (junction, mount point). Everything here only reads.
#pragma once

#include <optional>
#include <string>

#include "companion/platform/env.h"

namespace velbrook::addon_setup {

// A leading "~" expanded to the user's home, made absolute and with links resolved as far as the
// path exists (missing parts are kept as written, normalised); never a trailing separator.
std::string resolve_path(const std::string& path, platform::Env& env = platform::Env::system());

// Whether path equals folder or lies below it, compared as normalised paths without touching the
// file system.
bool path_within(const std::string& path, const std::string& folder);

// Whether the path itself (not what it points to) is a link; a path whose metadata cannot be read
// is not a link.
bool is_link(const std::string& path, platform::Env& env = platform::Env::system());

// The first entry of the tree at root that is a link, walking top-down without following links
// (in each folder its subfolders first, then its files, in listing order); root itself when root
// is a link or when any folder of the tree cannot be listed; nothing when the tree is safe.
std::optional<std::string> find_unsafe_entry(const std::string& root,
                                             platform::Env& env = platform::Env::system());

}  // namespace velbrook::addon_setup
