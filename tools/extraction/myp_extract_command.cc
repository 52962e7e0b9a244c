#include "tools/extraction/myp_extract_command.h"

#include <map>
#include <utility>

#include "companion/assets/myp_archive.h"
#include "companion/base/errors.h"
#include "companion/common/cli.h"

namespace velbrook::extraction_tools {

namespace {

using assets::ArchiveKey;

// Targets in the order they were given; a later one with the same key takes over the earlier
// one's path and keeps its place.
class OrderedTargets {
 public:
  void add(const ArchiveKey& key, const std::string& path) {
    auto [it, added] = index_.emplace(key, order_.size());
    if (added)
      order_.emplace_back(key, path);
    else
      order_[it->second].second = path;
  }
  const std::vector<std::pair<ArchiveKey, std::string>>& in_order() const { return order_; }
  assets::Targets as_map() const { return assets::Targets(order_.begin(), order_.end()); }

 private:
  std::map<ArchiveKey, std::size_t> index_;
  std::vector<std::pair<ArchiveKey, std::string>> order_;
};

}  // namespace

int run_myp_extract(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                    const assets::Progress& progress, platform::Env& env) {
  CLI::App app{"Extract files from a RoR .myp archive (read-only).", "velbrook-myp-extract"};
  std::string archive;
  std::string out_dir;
  std::vector<std::string> lookups;
  std::vector<std::string> hashes;
  std::string hashfile(assets::DEFAULT_HASHFILE);
  bool decode_strings = false;
  app.add_option("--archive", archive, "The .myp archive")->required();
  app.add_option("--out", out_dir, "Output folder")->required();
  app.add_option("--lookup", lookups,
                 "Archive path to resolve through the hash list, else by its computed hash "
                 "(repeatable)")
      ->type_name("ARCHIVE/PATH");
  app.add_option("--hash", hashes, "An explicit key in hexadecimal with its path (repeatable)")
      ->expected(3)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("PATHHASH SHORTHASH ARCHIVE/PATH");
  app.add_option("--hashfile", hashfile, "The EasyMYP hash list")->capture_default_str();
  app.add_flag("--decode-strings", decode_strings,
               "Also write a UTF-8 copy of each extracted file (for UTF-16 string tables)");
  if (auto code = cli::parse(app, arguments, out, err)) return *code;

  // CLI11 takes a short or a long --hash as given; each must be exactly a key and its path.
  if (hashes.size() % 3 != 0) {
    err << app.get_name() << ": --hash takes three values: PATHHASH SHORTHASH ARCHIVE/PATH\n"
        << app.help();
    return 2;
  }
  OrderedTargets targets;
  for (std::size_t i = 0; i + 2 < hashes.size(); i += 3) {
    auto path_hash = assets::parse_hash_half(hashes[i]);
    auto short_hash = assets::parse_hash_half(hashes[i + 1]);
    if (!path_hash || !short_hash) {
      err << app.get_name()
          << ": --hash: not a hexadecimal 32-bit hash: " << (path_hash ? hashes[i + 1] : hashes[i])
          << "\n"
          << app.help();
      return 2;
    }
    targets.add({*path_hash, *short_hash}, hashes[i + 2]);
  }

  // A path that cannot even be examined (too long, a folder that refuses) is no archive either.
  bool is_file = false;
  try {
    is_file = env.file_status(archive).is_regular;
  } catch (const std::exception&) {
  }
  if (!is_file) {
    err << "NO_ARCHIVE: " << archive << "\n";
    return 2;
  }

  if (!lookups.empty()) {
    assets::HashIndex index;
    try {
      index = assets::load_hash_index(hashfile, env);
    } catch (const std::exception&) {
      // Without a readable hash list every path is hashed.
    }
    for (const std::string& lookup : lookups) {
      try {
        targets.add(assets::resolve_archive_key(lookup, index).key, lookup);
      } catch (const Error& error) {
        err << "LOOKUP_FAILED: " << error.what() << "\n";
        return 2;
      }
    }
  }
  if (targets.in_order().empty()) {
    err << "no targets: pass --lookup and/or --hash\n";
    return 2;
  }

  // Progress counts the targets settled: each found one as the walk meets it, all of them once the
  // walk is over (the rest are missing).
  const std::size_t wanted = targets.in_order().size();
  std::map<ArchiveKey, assets::ExtractedEntry> written;
  std::map<ArchiveKey, std::string> decoded;
  try {
    written = assets::extract(archive, targets.as_map(), out_dir, env, progress);
    if (decode_strings)
      for (const auto& [key, entry] : written)
        decoded.emplace(key, assets::decode_string_table(entry.written_path, env));
  } catch (const std::exception& error) {
    if (progress) progress(wanted, wanted);
    err << error.what() << "\n";
    return 2;
  }
  if (progress && written.size() < wanted) progress(wanted, wanted);

  bool all_found = true;
  for (const auto& [key, path] : targets.in_order()) {
    auto found = written.find(key);
    if (found == written.end()) {
      all_found = false;
      out << "MISSING " << assets::format_key(key) << " " << path << "\n";
      continue;
    }
    out << "FOUND " << assets::format_key(key) << " " << path << " -> "
        << found->second.written_path << " bytes=" << found->second.size << "\n";
    if (decode_strings) out << "  decoded -> " << decoded.at(key) << "\n";
  }
  out.flush();
  return all_found ? 0 : 1;
}

}  // namespace velbrook::extraction_tools
