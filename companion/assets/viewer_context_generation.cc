/*
 * Builds the viewer context catalog, a JSON object of zone lore and scenario texts, from four
 * entries of the client's archives. The raw bytes are read and hashed first, then decoded
 * strictly, parsed into tables keyed by id, cleaned by normalize_text, joined and checked, and
 * only then written. generate runs that whole path, while generate_catalog stops before the
 * writing. Two kinds of hash travel with the result: one for each raw source entry and one over
 * the finished zones and scenarios. The baseline repeats just those hashes.
 */
#include "companion/assets/viewer_context_generation.h"

#include <charconv>
#include <filesystem>
#include <set>

#include "companion/assets/asset_files.h"
#include "companion/assets/myp_archive.h"
#include "companion/common/files.h"
#include "companion/common/hash.h"
#include "companion/common/time.h"
#include "companion/common/unicode.h"
#include "companion/gamedata/name_map.h"

namespace velbrook::assets {

namespace bj = boost::json;
using gamedata::CatalogError;

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";  // U+FEFF in UTF-8

// Takes off one mark at most. Left in place, it would become part of the first field, and the
// header or first id would no longer match.
std::string_view without_bom(std::string_view text) {
  if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  return text;
}

// 'a', 'b' as a bracketed list of quoted texts.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i)
    out += (i ? ", " : "") + json::literal(std::string_view(items[i]));
  return out + "]";
}

// A non-negative decimal integer with blanks around it, or the location's message.
std::int64_t parse_integer(std::string_view field, bool present, const std::string& location) {
  // present tells a field that is not there from one that is there but empty, since the two get
  // different messages.
  if (!present) throw CatalogError(location + ": missing integer");
  std::string_view text = unicode::trim(field);
  std::string_view digits = text;
  bool negative = false;
  // from_chars accepts no leading plus, so the sign is taken off by hand. This also lets "-0" pass
  // as 0 while "-5" gets the message about nonnegative integers.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The parse must use up the whole text: "12x" stops early and a number beyond 64 bits sets the
  // error, and both fail.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    throw CatalogError(location + ": invalid integer " + json::literal(field));
  if (negative && value != 0) throw CatalogError(location + ": integer must be nonnegative");
  return value;
}

// Lines split at every boundary a text line may end with.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    // Works on code points, because 0x85, 0x2028 and 0x2029 take several bytes in UTF-8.
    char32_t cp = unicode::next_code_point(text, pos);
    bool boundary = cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C ||
                    cp == 0x1D || cp == 0x1E || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (!boundary) continue;
    lines.push_back(text.substr(start, at - start));
    // CR LF is one line end. Counted as two, it would add an empty line after each row and throw
    // off the line numbers that parse_string_table reports.
    if (cp == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    start = pos;
  }
  // Keeps a last line that has no line end; text that does end with one gives no extra empty line.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// One CSV record per physical line: fields split at commas, double quotes around a field with
// doubled quotes inside it.
std::vector<std::string> csv_fields(std::string_view line) {
  // Starts with one field, so a record has one field more than it has separating commas: "a,,b"
  // gives three, the middle one empty.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      // Has to be tested before the closing quote, or the first quote of a doubled pair would end
      // the field.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back().push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back().push_back(c);
      }
    } else if (c == '"' && fields.back().empty()) {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

// The length of a tag at text[pos] ("<" already there), or 0. A line break is "<", blanks, BR,
// blanks, an optional "/", blanks, ">"; a paragraph is "<", an optional "/", blanks, P, blanks,
// ">" (letters in any case).
std::size_t tag_length(std::string_view text, std::size_t pos, bool paragraph) {
  // The helpers below move this shared position, and the tag counts only if it then stands at a
  // ">". "<br />" gives 6 and "</P>" gives 4. A tag with attributes gives 0 and so stays in the
  // text.
  std::size_t i = pos + 1;
  auto blanks = [&] {
    while (i < text.size()) {
      std::size_t next = i;
      if (!unicode::is_space(unicode::next_code_point(text, next))) break;
      i = next;
    }
  };
  auto letter = [&](char upper) {
    if (i < text.size() && (text[i] == upper || text[i] == upper + ('a' - 'A'))) {
      ++i;
      return true;
    }
    return false;
  };
  if (paragraph) {
    if (i < text.size() && text[i] == '/') ++i;
    blanks();
    if (!letter('P')) return 0;
    blanks();
  } else {
    blanks();
    if (!letter('B') || !letter('R')) return 0;
    blanks();
    if (i < text.size() && text[i] == '/') ++i;
    blanks();
  }
  return i < text.size() && text[i] == '>' ? i + 1 - pos : 0;
}

void check_source_hashes(const SourceMap& hashes) {
  // An equal count and every path present together mean that nothing is missing and nothing is
  // extra.
  bool exact = hashes.size() == std::size(gamedata::VIEWER_CONTEXT_SOURCE_PATHS);
  for (std::string_view path : gamedata::VIEWER_CONTEXT_SOURCE_PATHS)
    exact = exact && hashes.contains(path);
  if (!exact) throw CatalogError("source_hashes must contain exactly the four source entries");
  for (const auto& [path, sha] : hashes)
    if (!is_sha256_hex(sha))
      throw CatalogError("source_hashes must be lowercase sha256 hex digests");
}

// The hashes in the source order.
bj::object source_hash_object(const SourceMap& hashes) {
  bj::object out;
  for (std::string_view path : gamedata::VIEWER_CONTEXT_SOURCE_PATHS)
    out[path] = hashes.find(path)->second;
  return out;
}

std::string decode_utf16_table(std::string_view raw, std::string_view source) {
  if (raw.size() % 2 != 0)
    throw CatalogError(std::string(source) + ": cannot decode as utf-16: truncated data");
  bool little_endian = true;
  if (raw.starts_with("\xFF\xFE")) {
    raw.remove_prefix(2);
  } else if (raw.starts_with("\xFE\xFF")) {
    little_endian = false;
    raw.remove_prefix(2);
  }
  // A lone surrogate is not text: refused, where the decoder alone would replace it.
  bool pending_high = false;
  for (std::size_t i = 0; i < raw.size(); i += 2) {
    // The high byte of a unit is enough to decide: 0xD8 to 0xDB starts a pair and 0xDC to 0xDF
    // ends one. It is the second byte in little-endian data and the first otherwise.
    unsigned hi = static_cast<unsigned char>(raw[i + (little_endian ? 1 : 0)]);
    bool high = hi >= 0xD8 && hi <= 0xDB, low = hi >= 0xDC && hi <= 0xDF;
    // One comparison catches both cases: a low unit with no high one before it, and a high unit
    // not followed by a low one. D83D DE00 passes, while D83D 0041 fails at its second unit.
    if (low != pending_high)
      throw CatalogError(std::string(source) + ": cannot decode as utf-16: illegal surrogate");
    pending_high = high;
  }
  if (pending_high)
    throw CatalogError(std::string(source) + ": cannot decode as utf-16: truncated surrogate");
  std::string text = unicode::decode_utf16(raw, little_endian);
  return std::string(without_bom(text));
}

}  // namespace

SourceEntries read_source_entries(const std::string& install_path, platform::Env& env) {
  SourceEntries out;
  out.interface_archive = (std::filesystem::path(install_path) / "interface.myp").string();
  out.data_archive = (std::filesystem::path(install_path) / "data.myp").string();
  for (std::string_view path : gamedata::VIEWER_CONTEXT_SOURCE_PATHS) {
    // The zone list alone comes from interface.myp, the other three from data.myp. The keys are
    // computed from the paths, so no hash list is needed.
    const std::string& archive = path == ZONE_LIST_PATH ? out.interface_archive : out.data_archive;
    const ArchiveKey key = warhammer_hash(path);
    std::map<ArchiveKey, std::string> found;
    try {
      found = read_entries(archive, {{key, std::string(path)}}, env);
    } catch (const std::exception& error) {
      throw CatalogError("cannot read archive " + archive + ": " + error.what());
    }
    // read_entries leaves out a key the archive lacks without raising, so absence has to be
    // checked here.
    auto entry = found.find(key);
    if (entry == found.end())
      throw CatalogError(archive + ": missing required entries: " + format_key(key) + " " +
                         std::string(path));
    out.raw_by_path.emplace(std::string(path), std::move(entry->second));
  }
  return out;
}

// Collects the missing and unexpected paths before raising, so one message shows the whole
// difference. The hashes cover the unpacked entry bytes before any decoding, so a change that
// normalize_text would hide, such as an extra blank, still shows.
SourceMap compute_source_hashes(const SourceMap& raw_by_path) {
  std::vector<std::string> missing, unexpected;
  for (std::string_view path : gamedata::VIEWER_CONTEXT_SOURCE_PATHS)
    if (!raw_by_path.contains(path)) missing.emplace_back(path);
  for (const auto& [path, raw] : raw_by_path) {
    bool known = false;
    for (std::string_view source : gamedata::VIEWER_CONTEXT_SOURCE_PATHS) known |= source == path;
    if (!known) unexpected.push_back(path);
  }
  if (!missing.empty() || !unexpected.empty())
    throw CatalogError("source entry set mismatch: missing=" + quoted_list(missing) +
                       " unexpected=" + quoted_list(unexpected));
  SourceMap out;
  for (const auto& [path, raw] : raw_by_path) out[path] = hash::sha256_hex(raw);
  return out;
}

// Hashes without parsing, so it works even on tables whose content generate_catalog would refuse.
SourceMap read_source_hashes(const std::string& install_path, platform::Env& env) {
  return compute_source_hashes(read_source_entries(install_path, env).raw_by_path);
}

std::string canonical_catalog_payload(const bj::object& zones, const bj::object& scenarios) {
  return gamedata::viewer_context_canonical_payload(zones, scenarios);
}

// Covers zones and scenarios alone. A different date, archive path or source hash leaves it
// unchanged as long as the texts come out the same.
std::string compute_catalog_sha256(const bj::object& zones, const bj::object& scenarios) {
  return hash::sha256_hex(canonical_catalog_payload(zones, scenarios));
}

// Works in passes whose order matters: line ends and tags become LF, runs of blanks shrink to one,
// blanks next to an LF go, and runs of LF are cut to two. "A <br> B", three CR LF pairs and "C"
// end up as A and B on neighbouring lines, one empty line, then C.
std::string normalize_text(std::string_view input) {
  std::string_view text = without_bom(input);
  // Line ends and tags.
  std::string step;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '\r') {
      step.push_back('\n');
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '<' && tag_length(text, i, false)) {
      step.push_back('\n');
      i += tag_length(text, i, false);
    } else if (c == '<' && tag_length(text, i, true)) {
      // A paragraph tag, opening or closing, stands for an empty line. "</p><p>" gives four LFs
      // here, which the last pass cuts to two.
      step += "\n\n";
      i += tag_length(text, i, true);
    } else {
      step.push_back(c);
      ++i;
    }
  }
  // Runs of blanks other than LF become one blank; blanks beside an LF go.
  std::string spaced;
  for (std::size_t pos = 0; pos < step.size();) {
    std::size_t start = pos;
    char32_t cp = unicode::next_code_point(step, pos);
    if (cp != '\n' && unicode::is_space(cp)) {
      if (spaced.empty() || spaced.back() != ' ') spaced.push_back(' ');
    } else {
      spaced.append(step, start, pos - start);
    }
  }
  std::string lines;
  for (std::size_t i = 0; i < spaced.size(); ++i) {
    char c = spaced[i];
    // Looking one character to either side is enough, because the pass before left no two blanks
    // in a row. Dropping the blank from LF, blank, LF also brings the two LFs together for the
    // count below.
    if (c == ' ' && ((i + 1 < spaced.size() && spaced[i + 1] == '\n') ||
                     (!lines.empty() && lines.back() == '\n')))
      continue;
    lines.push_back(c);
  }
  std::string out;
  std::size_t newlines = 0;
  for (char c : lines) {
    newlines = c == '\n' ? newlines + 1 : 0;
    if (newlines <= 2) out.push_back(c);
  }
  return std::string(unicode::trim(out));
}

std::vector<std::int64_t> parse_active_zone_ids(std::string_view text, std::string_view source) {
  const std::string name(source);
  std::vector<std::string_view> lines = split_lines(without_bom(text));
  std::vector<std::string> header;
  std::size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  if (first < lines.size()) header = csv_fields(lines[first]);
  // Names and order must match exactly and no column may be added, since the fields are then read
  // by position.
  if (header != std::vector<std::string>{"#ID", "Pairing Id#", "Tier"})
    throw CatalogError(name + ": expected CSV fields ['#ID', 'Pairing Id#', 'Tier'], found " +
                       (first < lines.size() ? quoted_list(header) : std::string("None")));
  // seen holds the id of every row, so a duplicate fails even when its zone is inactive. active is
  // a sorted set, so the result is in ascending order whatever the order of the rows.
  std::set<std::int64_t> seen, active;
  // The header is row 1 and empty lines are not counted, so the row in a message can be lower than
  // the line number in the file.
  std::size_t row = 1;
  for (std::size_t i = first + 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    ++row;
    std::vector<std::string> fields = csv_fields(lines[i]);
    const std::string at = name + ":" + std::to_string(row);
    auto field = [&](std::size_t index, const char* what) {
      bool present = index < fields.size();
      // A row that is too short reports a missing integer, an empty field an invalid one. Fields
      // past the third are ignored.
      return parse_integer(present ? fields[index] : "", present, at + " " + what);
    };
    std::int64_t id = field(0, "id");
    std::int64_t pairing = field(1, "pairing id");
    std::int64_t tier = field(2, "tier");
    if (!seen.insert(id).second) throw CatalogError(name + ": duplicate id " + std::to_string(id));
    // Both must be above zero: "7,1,0" is checked like any other row but leaves zone 7 out.
    if (pairing > 0 && tier > 0) active.insert(id);
  }
  return {active.begin(), active.end()};
}

std::map<std::int64_t, std::string> parse_string_table(std::string_view text,
                                                       std::string_view source) {
  const std::string name(source);
  std::map<std::int64_t, std::string> out;
  std::vector<std::string_view> lines = split_lines(without_bom(text));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    std::size_t tab = line.find('\t');
    // Only the first tab separates, so later tabs stay in the value. A line with no tab is an id
    // with an empty value.
    std::string_view id_text = line.substr(0, tab);
    std::string_view value = tab == std::string_view::npos ? "" : line.substr(tab + 1);
    bool present = !unicode::trim(id_text).empty();
    // Unlike the rows of the zone list, this number counts empty lines too, so it is the position
    // in the file.
    std::int64_t id = parse_integer(id_text, present, name + ":" + std::to_string(i + 1) + " id");
    if (!out.emplace(id, std::string(value)).second)
      throw CatalogError(name + ": duplicate id " + std::to_string(id));
  }
  return out;
}

void validate_catalog(const bj::object& zones, const bj::object& scenarios,
                      std::size_t minimum_zones, std::size_t minimum_scenario_descriptions) {
  auto blank = [](const bj::value* text) {
    return !text || !text->is_string() || unicode::trim(text->get_string()).empty();
  };
  if (zones.empty()) throw CatalogError("catalog contains zero zones");
  // Each row must already be an object; otherwise as_object throws Boost's own exception, not a
  // CatalogError.
  for (const auto& zone : zones)
    if (blank(zone.value().as_object().if_contains("lore")))
      throw CatalogError("active zone " + std::string(zone.key()) + " has empty lore");
  if (zones.size() < minimum_zones)
    throw CatalogError("zone lore coverage " + std::to_string(zones.size()) + " is below floor " +
                       std::to_string(minimum_zones));
  if (scenarios.empty()) throw CatalogError("catalog contains zero scenarios");
  std::size_t described = 0;
  for (const auto& scenario : scenarios) {
    const bj::object& row = scenario.value().as_object();
    if (blank(row.if_contains("name")))
      throw CatalogError("scenario " + std::string(scenario.key()) + " has empty name");
    // A missing description only lowers the coverage count, whereas a missing name fails the whole
    // catalog.
    if (!blank(row.if_contains("description"))) ++described;
  }
  if (described < minimum_scenario_descriptions)
    throw CatalogError("scenario description coverage " + std::to_string(described) +
                       " is below floor " + std::to_string(minimum_scenario_descriptions));
}

bj::object build_catalog_from_texts(const CatalogTexts& texts, const CatalogProvenance& provenance,
                                    std::size_t minimum_zones,
                                    std::size_t minimum_scenario_descriptions) {
  std::vector<std::int64_t> active = parse_active_zone_ids(texts.zone_list, ZONE_LIST_PATH);
  auto lore = parse_string_table(texts.zone_lore, ZONE_LORE_PATH);
  auto names = parse_string_table(texts.scenario_names, SCENARIO_NAMES_PATH);
  auto descriptions = parse_string_table(texts.scenario_descriptions, SCENARIO_DESCRIPTIONS_PATH);

  bj::object zones;
  // The active zones lead: lore for other ids is ignored, and an active zone without lore stops
  // the build.
  for (std::int64_t id : active) {
    auto found = lore.find(id);
    std::string text = found == lore.end() ? "" : normalize_text(found->second);
    if (text.empty()) throw CatalogError("active zone " + std::to_string(id) + " has empty lore");
    zones[std::to_string(id)] = bj::object{{"lore", text}};
  }
  bj::object scenarios;
  // Descriptions lead here. A name without a description is left out quietly, but a description
  // without a name is an error.
  for (const auto& [id, raw] : descriptions) {
    std::string description = normalize_text(raw);
    if (description.empty()) continue;
    auto found = names.find(id);
    std::string name = found == names.end() ? "" : normalize_text(found->second);
    if (name.empty())
      throw CatalogError("scenario " + std::to_string(id) + " has a description but no name");
    scenarios[std::to_string(id)] = bj::object{{"description", description}, {"name", name}};
  }
  validate_catalog(zones, scenarios, minimum_zones, minimum_scenario_descriptions);
  check_source_hashes(provenance.source_hashes);

  bj::object meta;
  meta["interface_archive"] = provenance.interface_archive;
  meta["data_archive"] = provenance.data_archive;
  meta["extraction_date"] = provenance.extraction_date;
  meta["source_hashes"] = source_hash_object(provenance.source_hashes);
  // Has to be computed before the moves below, which take the contents out of zones and scenarios.
  meta["catalog_sha256"] = compute_catalog_sha256(zones, scenarios);
  bj::object catalog;
  catalog["schema"] = 1;
  catalog["provenance"] = std::move(meta);
  catalog["zones"] = std::move(zones);
  catalog["scenarios"] = std::move(scenarios);
  return catalog;
}

bj::object generate_catalog(const std::string& install_path, const std::string& extraction_date,
                            std::size_t minimum_zones, std::size_t minimum_scenario_descriptions,
                            platform::Env& env) {
  SourceEntries entries = read_source_entries(install_path, env);
  SourceMap hashes = compute_source_hashes(entries.raw_by_path);
  // The lookup cannot miss, because compute_source_hashes has just refused any set other than the
  // expected paths.
  const std::string& zone_raw = entries.raw_by_path.find(ZONE_LIST_PATH)->second;
  if (!unicode::is_valid_utf8(zone_raw))
    throw CatalogError(std::string(ZONE_LIST_PATH) +
                       ": cannot decode as utf-8-sig: invalid UTF-8 bytes");
  CatalogTexts texts;
  texts.zone_list = std::string(without_bom(zone_raw));
  auto table = [&](std::string_view path) {
    return decode_utf16_table(entries.raw_by_path.find(path)->second, path);
  };
  texts.zone_lore = table(ZONE_LORE_PATH);
  texts.scenario_names = table(SCENARIO_NAMES_PATH);
  texts.scenario_descriptions = table(SCENARIO_DESCRIPTIONS_PATH);
  return build_catalog_from_texts(
      texts, {entries.interface_archive, entries.data_archive, extraction_date, hashes},
      minimum_zones, minimum_scenario_descriptions);
}

std::string catalog_file_text(const bj::value& catalog) {
  // Sorted keys make the text independent of the order in which members were added, so equal
  // content gives equal files.
  return json::write(catalog, {.sort_keys = true, .ensure_ascii = false, .indent = 2}) + "\n";
}

void write_catalog(const std::string& path, const bj::object& catalog,
                   const std::string& data_local_dir, platform::Env& env) {
  // Folds "." and ".." as text before the comparison. With the folder data/local,
  // data/local/../c.json becomes data/c.json and is refused below.
  const std::filesystem::path target = std::filesystem::path(path).lexically_normal();
  const std::filesystem::path folder = std::filesystem::path(data_local_dir).lexically_normal();
  auto relative = target.lexically_relative(folder);
  // An empty result means the two paths cannot be related, such as a relative path against an
  // absolute folder. A leading ".." lies outside the folder, and "." is the folder itself, which
  // is no file. data/local/a/../c.json passes as c.json.
  if (relative.empty() || *relative.begin() == ".." || relative == ".")
    throw CatalogError("output must stay under gitignored " + folder.string());
  try {
    write_generated_file(target.string(), catalog_file_text(catalog), env);
  } catch (const std::exception& error) {
    throw CatalogError(std::string("cannot write ") + target.string() + ": " + error.what());
  }
}

bj::object baseline_payload(const bj::object& catalog) {
  const bj::value* provenance = catalog.if_contains("provenance");
  if (!provenance || !provenance->is_object()) throw CatalogError("catalog provenance is missing");
  const bj::value* zones = catalog.if_contains("zones");
  const bj::value* scenarios = catalog.if_contains("scenarios");
  if (!zones || !zones->is_object() || !scenarios || !scenarios->is_object())
    throw CatalogError("catalog zones or scenarios are missing");
  const bj::value* hashes = provenance->get_object().if_contains("source_hashes");
  if (!hashes || !hashes->is_object())
    throw CatalogError("catalog provenance source_hashes are missing");
  SourceMap source_hashes;
  for (const auto& member : hashes->get_object()) {
    if (!member.value().is_string())
      throw CatalogError("source_hashes must be lowercase sha256 hex digests");
    source_hashes[std::string(member.key())] = std::string(member.value().get_string());
  }
  check_source_hashes(source_hashes);
  const bj::value* sha = provenance->get_object().if_contains("catalog_sha256");
  if (!sha || !sha->is_string() || !is_sha256_hex(sha->get_string()))
    throw CatalogError("catalog provenance catalog_sha256 is invalid");
  // Hashes the zones and scenarios again, so a catalog whose texts were changed after it was built
  // gets no baseline.
  if (compute_catalog_sha256(zones->get_object(), scenarios->get_object()) != sha->get_string())
    throw CatalogError("catalog provenance catalog_sha256 does not match its payload");
  // Leaves out the date and the archive locations, so runs on different days over the same sources
  // give the same baseline.
  bj::object out;
  out["schema"] = 1;
  out["source_hashes"] = source_hash_object(source_hashes);
  out["catalog_sha256"] = *sha;
  return out;
}

void write_baseline(const std::string& path, const bj::object& catalog, platform::Env& env) {
  // Stays outside the try, so a problem in the catalog keeps its own message instead of being
  // reported as a failed write.
  bj::object baseline = baseline_payload(catalog);
  try {
    write_generated_file(path, catalog_file_text(baseline), env);
  } catch (const std::exception& error) {
    throw CatalogError(std::string("cannot write ") + path + ": " + error.what());
  }
}

GenerationResult generate(const std::string& install_path, const std::string& out_path,
                          const std::string& data_local_dir, platform::Env& env) {
  const std::string date = time::local_text(time::system_clock().now()).substr(0, 10);
  GenerationResult out;
  out.catalog =
      generate_catalog(install_path, date, ZONE_LORE_FLOOR, SCENARIO_DESCRIPTION_FLOOR, env);
  write_catalog(out_path, out.catalog, data_local_dir, env);
  // Normalised the same way as in write_catalog, so this names the path that was written.
  out.output_path = std::filesystem::path(out_path).lexically_normal().string();
  const bj::object& provenance = out.catalog.at("provenance").as_object();
  for (const auto& member : provenance.at("source_hashes").as_object())
    out.source_hashes[std::string(member.key())] = std::string(member.value().as_string());
  out.catalog_sha256 = std::string(provenance.at("catalog_sha256").as_string());
  return out;
}

}  // namespace velbrook::assets
