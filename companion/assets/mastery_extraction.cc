/*
 * Extracts three mastery textures per career from the client's archives as PNGs and records their
 * hashes in a provenance manifest. texture_rows fixes the list of sources and outputs, and
 * read_sources looks them up and loads their bytes; the inspection and the extraction both start
 * from it, so they see the same inputs and report the same lookup failures. A row is known by its
 * index throughout, which ties keys, found bytes and failures together. Trouble with a single row
 * is collected as a failure, while trouble with the whole run throws ExtractionError. The manifest
 * is written last, and only when no row failed.
 */
#include "companion/assets/mastery_extraction.h"

#include <filesystem>
#include <optional>

#include "companion/assets/conversion.h"
#include "companion/assets/myp_archive.h"
#include "companion/common/files.h"
#include "companion/common/hash.h"
#include "companion/common/unicode.h"

namespace velbrook::assets {

namespace bj = boost::json;

// The career names are those of the shipped career catalogs, whose slugs the panel uses.
const std::vector<MasteryCareer> MASTERY_TEXTURES = {
    {"Ironbreaker", "Ironbreaker"},
    {"Slayer", "Slayer"},
    {"Rune Priest", "RunePriest"},
    {"Engineer", "Engineer"},
    {"Black Orc", "BlackOrc"},
    {"Choppa", "Choppa"},
    {"Shaman", "Shaman"},
    {"Squig Herder", "SquigHerder"},
    {"Witch Hunter", "WitchHunter"},
    {"Knight of the Blazing Sun", "Knight"},
    {"Bright Wizard", "BrightWiz"},
    {"Warrior Priest", "WarriorPriest"},
    {"Chosen", "Chosen"},
    {"Marauder", "Marauder"},
    {"Zealot", "Zealot"},
    {"Magus", "Magus"},
    {"Swordmaster", "Swordmaster"},
    {"Shadow Warrior", "ShadowWarrior"},
    {"White Lion", "WhiteLion"},
    {"Archmage", "Archmage"},
    {"Blackguard", "BlackGuard"},
    {"Witch Elf", "WitchElf"},
    {"Disciple of Khaine", "Disciple"},
    {"Sorcerer", "Sorceress"},
};

// Each inner run of blanks becomes one hyphen, and trimming first means none can stand at either
// end: "Knight of the Blazing Sun" gives "knight-of-the-blazing-sun". The text is walked by code
// point, so blanks outside ASCII are recognised and multi-byte characters are copied whole.
std::string career_slug(std::string_view career) {
  std::string_view text = unicode::trim(career);
  std::string out;
  bool in_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t cp = unicode::next_code_point(text, pos);
    if (unicode::is_space(cp)) {
      in_space = true;
      continue;
    }
    if (in_space) out.push_back('-');
    in_space = false;
    out.append(text.substr(start, pos - start));
  }
  return unicode::casefold(out);
}

// The source file uses the career's short word and the PNG uses the slug of its full name: path 2
// of the Knight reads EA_Mastery_Knight2_d1.dds, with its path normalised, and writes
// knight-of-the-blazing-sun-2.png. The order, by career and then by path, gives the row indexes
// used below.
std::vector<TextureRow> texture_rows() {
  std::vector<TextureRow> rows;
  for (const MasteryCareer& career : MASTERY_TEXTURES)
    for (int path = 1; path <= 3; ++path) {
      std::string file =
          "EA_Mastery_" + std::string(career.word) + std::to_string(path) + "_d1.dds";
      rows.push_back({std::string(career.career), path,
                      normalise_archive_path(std::string(MASTERY_TEXTURE_PREFIX) + "/" + file),
                      career_slug(career.career) + "-" + std::to_string(path) + ".png"});
    }
  return rows;
}

namespace {

std::string row_label(const TextureRow& row) {
  return row.career + " path=" + std::to_string(row.path_index) + " source=" + row.archive_path;
}

struct FoundEntry {
  std::string archive;
  std::string bytes;
};

// The sources of every row: what was found (by row index) and where, failures and warnings.
struct MasterySources {
  std::vector<TextureRow> rows;
  std::map<std::size_t, FoundEntry> found;
  std::vector<std::string> failures;
  std::vector<std::string> warnings;
};

// Works in three stages: resolve a key for each row, choose the archives, then read them in turn
// until each key is found or the list ends. A row that fails at any stage leaves a text in
// failures and has no entry in found.
MasterySources read_sources(const std::string& game_root, const std::string& hashfile,
                            const std::vector<std::string>& given_archives, platform::Env& env) {
  MasterySources out;
  out.rows = texture_rows();
  // 24 careers with 3 paths each make 72, so a career added or dropped in the table stops the run
  // here until the constant agrees.
  if (out.rows.size() != MASTERY_TEXTURE_COUNT)
    throw ExtractionError("CONFIG_ERROR: expected 72 textures, configured " +
                          std::to_string(out.rows.size()));

  OptionalHashIndex hashes = load_optional_hash_index(hashfile, env);
  // The hash file is optional: either warning lets the run go on, because keys can be computed
  // from the paths.
  if (hashes.read_error)
    out.warnings.push_back("HASHFILE_UNREADABLE: " + hashfile + " detail=" + *hashes.read_error +
                           "; using computed Warhammer hashes");
  else if (!hashes.exists)
    out.warnings.push_back("HASHFILE_UNAVAILABLE: " + hashfile +
                           "; using computed Warhammer hashes");

  // Each row's key, in row order; rows whose path cannot be hashed have none.
  std::vector<std::optional<ArchiveKey>> keys(out.rows.size());
  std::map<ArchiveKey, std::size_t> row_by_key;
  std::size_t computed = 0;
  for (std::size_t i = 0; i < out.rows.size(); ++i) {
    ResolvedKey resolved;
    try {
      resolved = resolve_archive_key(out.rows[i].archive_path, hashes.index);
    } catch (const Error& error) {
      out.failures.push_back("MISSING_LOOKUP " + row_label(out.rows[i]) +
                             " reason=" + error.what());
      continue;
    }
    // Found bytes are assigned to a row through this map, so two rows with one key would leave the
    // second without a source. That is a fault of the table, hence the throw rather than a row
    // failure.
    if (!row_by_key.emplace(resolved.key, i).second)
      throw ExtractionError("CONFIG_ERROR: duplicate mastery texture hash for " +
                            out.rows[i].archive_path);
    keys[i] = resolved.key;
    if (resolved.origin == KeyOrigin::computed) ++computed;
  }
  if (computed > 0) {
    // With a filled index, computed keys mean some paths were absent from it. With an empty index,
    // the last warning is added only if neither warning above has already explained why, that is,
    // when the file was read but gave no entries.
    if (!hashes.index.empty())
      out.warnings.push_back("HASH_LOOKUP_FALLBACK: computed Warhammer hashes for " +
                             std::to_string(computed) + " mastery paths absent from " + hashfile);
    else if (out.warnings.empty())
      out.warnings.push_back("HASHFILE_NO_USABLE_ENTRIES: " + hashfile +
                             "; using computed Warhammer hashes");
  }

  std::vector<std::string> archives;
  // Archives named by the caller replace the default list entirely; game_root then serves only in
  // the error text.
  if (!given_archives.empty()) {
    archives = given_archives;
  } else {
    for (std::string_view name : MASTERY_ARCHIVE_NAMES)
      archives.push_back((std::filesystem::path(game_root) / name).string());
  }
  // Archives that are absent, not regular files or whose status cannot be read are dropped
  // silently. Only an empty remainder is an error.
  std::erase_if(archives, [&](const std::string& archive) {
    try {
      return !files::status(archive, env).is_regular;
    } catch (const std::exception&) {
      return true;
    }
  });
  if (archives.empty())
    throw ExtractionError("NO_ARCHIVES: no interface/art MYP archives found under " + game_root);

  for (const std::string& archive : archives) {
    Targets targets;
    // Rows already found are left out, so the first archive in the list that holds a texture
    // supplies it and later ones cannot replace it. Once nothing is left to look for, the
    // remaining archives are not opened.
    for (const auto& [key, row] : row_by_key)
      if (!out.found.contains(row)) targets.emplace(key, out.rows[row].archive_path);
    if (targets.empty()) break;
    std::map<ArchiveKey, std::string> entries;
    try {
      entries = read_entries(archive, targets, env);
    } catch (const std::exception& error) {
      throw ExtractionError("ARCHIVE_READ_FAILED: " + archive + " detail=" + error.what());
    }
    for (auto& [key, bytes] : entries) out.found[row_by_key.at(key)] = {archive, std::move(bytes)};
  }
  // Rows without a key were already reported as MISSING_LOOKUP; the key test keeps them from being
  // reported twice.
  for (std::size_t row = 0; row < out.rows.size(); ++row)
    if (keys[row] && !out.found.contains(row))
      out.failures.push_back("MISSING_ARCHIVE " + row_label(out.rows[row]));
  return out;
}

}  // namespace

MasteryInspection inspect_mastery_sources(const std::string& game_root, const std::string& hashfile,
                                          const std::vector<std::string>& archives,
                                          platform::Env& env) {
  MasterySources sources = read_sources(game_root, hashfile, archives, env);
  MasteryInspection out;
  // Each texture that was found is hashed, whether or not it could be decoded; relative_outputs
  // lists all rows, found or not.
  for (const auto& [row, entry] : sources.found)
    out.source_hashes[sources.rows[row].archive_path] = hash::sha256_hex(entry.bytes);
  for (const TextureRow& row : sources.rows) out.relative_outputs.push_back(row.output_name);
  out.failures = std::move(sources.failures);
  out.warnings = std::move(sources.warnings);
  return out;
}

MasteryExtractionResult extract_mastery_icons(const std::string& game_root,
                                              const std::string& hashfile,
                                              const std::string& asset_root,
                                              const std::vector<std::string>& archives,
                                              const std::string& provenance_path,
                                              platform::Env& env, const Progress& progress) {
  MasterySources sources = read_sources(game_root, hashfile, archives, env);
  MasteryExtractionResult out;
  out.asset_root = asset_root;
  out.sources_read = sources.found.size();
  out.failures = std::move(sources.failures);
  out.warnings = std::move(sources.warnings);

  bj::object outputs;
  std::size_t done = 0;
  for (const auto& [index, entry] : sources.found) {
    // Reports the number of textures finished before this one, so a run of 72 counts from 0 to 71
    // here and the call after the loop reports 72.
    if (progress) progress(done++, sources.found.size());
    const TextureRow& row = sources.rows[index];
    ConvertedImage image;
    try {
      image = dds_to_png_bytes(entry.bytes);
    } catch (const std::exception& error) {
      out.failures.push_back("MISSING_CONVERSION " + row_label(row) + " reason=" + error.what());
      continue;
    }
    std::string output_path = (std::filesystem::path(asset_root) / row.output_name).string();
    try {
      write_generated_file(output_path, image.png_bytes, env);
    } catch (const std::exception& error) {
      out.failures.push_back("MISSING_WRITE " + row_label(row) + " reason=" + error.what());
      continue;
    }
    MasteryArtifact artifact{row.career,
                             row.path_index,
                             row.archive_path,
                             entry.archive,
                             row.output_name,
                             output_path,
                             hash::sha256_hex(entry.bytes),
                             hash::sha256_hex(image.png_bytes)};
    // Set only after the PNG has been written, so a texture that failed to convert or write is
    // absent from the result's hashes.
    out.source_hashes[row.archive_path] = artifact.source_sha256;
    bj::object record;
    record["png_sha256"] = artifact.png_sha256;
    record["source"] = artifact.archive_path;
    record["source_sha256"] = artifact.source_sha256;
    outputs[row.output_name] = std::move(record);
    out.artifacts.push_back(std::move(artifact));
  }

  if (progress) progress(sources.found.size(), sources.found.size());
  out.provenance_path =
      !provenance_path.empty()
          ? provenance_path
          : (std::filesystem::path(asset_root) / MASTERY_PROVENANCE_NAME).string();
  // The old manifest's contents are not used: only whether it exists and could be read matters,
  // for the warnings. An unreadable one does not stop a complete run from replacing it.
  LoadedProvenance previous = load_provenance(out.provenance_path, env);
  if (previous.error)
    out.warnings.push_back("PROVENANCE_UNREADABLE: " + out.provenance_path +
                           " detail=" + *previous.error);
  // One failed row is enough to leave the manifest as it was, so a written manifest covers all 72
  // textures. PNGs written earlier in this run stay in place.
  if (!out.failures.empty()) {
    out.warnings.push_back((previous.exists
                                ? "PROVENANCE_PRESERVED_AFTER_INCOMPLETE_EXTRACTION: "
                                : "PROVENANCE_NOT_WRITTEN_AFTER_INCOMPLETE_EXTRACTION: ") +
                           out.provenance_path);
    return out;
  }
  bj::object payload;
  payload["schema"] = 1;
  bj::object hashes;
  for (const auto& [path, sha] : out.source_hashes) hashes[path] = sha;
  payload["source_hashes"] = std::move(hashes);
  payload["outputs"] = std::move(outputs);
  try {
    write_generated_file(out.provenance_path, serialize_provenance(payload), env);
  } catch (const std::exception& error) {
    throw ExtractionError("PROVENANCE_WRITE_FAILED: " + out.provenance_path +
                          " detail=" + error.what());
  }
  return out;
}

// Gives archive paths mapped to SHA-256 texts, the same form as source_hashes in an inspection. A
// payload that is not an object or lacks the expected schema gives nothing.
std::optional<std::map<std::string, std::string>> mastery_provenance_source_hashes(
    const bj::value& payload) {
  const bj::object* top = payload.if_object();
  if (!top) return std::nullopt;
  const bj::value* schema = top->if_contains("schema");
  if (!is_schema_one(schema)) return std::nullopt;
  return sha256_members(top->if_contains("source_hashes"));
}

}  // namespace velbrook::assets
