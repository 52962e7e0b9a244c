/*
 * Checks parsed JSON catalogs strictly and turns them into typed tables. The shipped catalogs are
 * read together on first use into one constant object that the accessors hand out by reference; a
 * fault there is raised as a CatalogError, except that an absent career topology leaves its table
 * empty. The viewer context takes a separate path: it is validated, memoized by resolved path
 * under a mutex, and a failure becomes a warning and a null result. Loaders read the document and
 * pass it to a validator, which throws on the first fault it meets. Warnings go to a replaceable
 * sink behind a second mutex, or to standard error when none is set.
 */
#include "companion/gamedata/ror_data.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>

#include "companion/common/hash.h"
#include "companion/common/resources.h"
#include "companion/common/time.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/gamedata/catalog_file.h"

namespace velbrook::gamedata {

namespace {

// Both bounds are included. The type test must come first, because integer_of is given the
// dereferenced pointer.
bool is_integer_between(const bj::value* v, std::int64_t low, std::int64_t high) {
  if (!value::is_integer(v)) return false;
  std::int64_t n = value::integer_of(*v);
  return n >= low && n <= high;
}

bool is_id(const bj::value& v) { return is_integer_between(&v, 1, ARMORY_ICON_MAX); }

// An empty array passes, so a list that needs a certain number of ids has its size checked by the
// caller, as is_path_record does for mastery.
bool is_id_array(const bj::value* v) {
  if (!v || !v->is_array()) return false;
  for (const bj::value& item : v->get_array())
    if (!is_id(item)) return false;
  return true;
}

// The length is the one unicode::length reports, not the byte count, so limits such as 64 or 256
// are not byte limits. With low at 0 an empty string passes, but an absent member still fails.
bool is_text_of_length(const bj::value* v, std::size_t low, std::size_t high) {
  if (!v || !v->is_string()) return false;
  std::size_t n = unicode::length(std::string_view(v->get_string()));
  return n >= low && n <= high;
}

// Equal sizes plus the presence of each name prove that there are no other members, provided the
// caller lists no name twice. Once this returns true, at() on a listed name cannot throw.
bool has_exactly(const bj::object& object, std::initializer_list<std::string_view> names) {
  if (object.size() != names.size()) return false;
  for (std::string_view name : names)
    if (!object.contains(name)) return false;
  return true;
}

// Upper-case digits are refused because digests are compared as text, for instance in
// validate_viewer_context_catalog; the same digest in capitals would not compare equal.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_digest(const bj::value* v) {
  return v && v->is_string() && is_lower_hex_digest(v->get_string());
}

// Empty text is refused here, which lets canonical_id call front() right after this test.
bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The decimal text an integer is written with (no sign, blank or leading zero) for a value from
// 1 to max.
std::optional<std::int64_t> canonical_id(std::string_view key, std::int64_t max) {
  // The limit of 10 characters keeps stoll from overflowing, so it cannot throw here. With max
  // 255, "24" gives 24, while "024", "+24", "0" and "256" give nothing. Refusing leading zeros
  // means that two different spellings can never name the same id.
  if (!all_ascii_digits(key) || key.front() == '0' || key.size() > 10) return std::nullopt;
  std::int64_t n = std::stoll(std::string(key));
  if (n < 1 || n > max) return std::nullopt;
  return n;
}

// Text that reads as an integer at all, in the lenient sense of a number parser: blanks around,
// an optional sign, digits with single underscores between them.
bool reads_as_integer(std::string_view key) {
  // Looser than canonical_id on purpose of its caller: career_topology_from_document uses it only
  // to choose between two error messages, and the value is never taken from here.
  std::string_view text = unicode::trim(key);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  // True only directly after a digit, so an underscore needs a digit on both sides: "1_000"
  // passes, while "_1", "1__0" and "1_" fail, the last one at the final return. A lone sign has
  // already been refused as empty text.
  bool previous_digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      previous_digit = true;
    } else if (c == '_' && previous_digit) {
      previous_digit = false;
    } else {
      return false;
    }
  }
  return previous_digit;
}

std::string quoted(std::string_view text) { return json::literal(text); }

// Currency catalog.

constexpr std::string_view CURRENCY_MEMBERS[] = {
    "key", "label", "description", "source", "reference_key", "item_id", "armory_icon", "icon_num"};

// Throws on the first fault and returns nothing. The tests run from general to specific: unknown
// members, then the members each row needs, then the ones whose rules depend on source. Later
// steps rely on the earlier ones having passed.
void check_currency_row(const bj::value& row, const std::string& filename) {
  // Builds the error without throwing it, so each use needs its own throw. The message carries the
  // whole row as JSON.
  auto invalid = [&](const char* what) {
    return CatalogError(filename + " contains " + what + ": " + json::literal(row));
  };
  if (!row.is_object()) throw invalid("an invalid row");
  const bj::object& object = row.get_object();
  for (const auto& member : object)
    if (std::find(std::begin(CURRENCY_MEMBERS), std::end(CURRENCY_MEMBERS),
                  std::string_view(member.key())) == std::end(CURRENCY_MEMBERS))
      throw invalid("an invalid row");
  // Only description may be left out; when present it must have 1 to 256 characters. The
  // reference_key prefix is required for both kinds of source.
  const bj::value* description = object.if_contains("description");
  const bj::value* source = object.if_contains("source");
  const bj::value* reference = object.if_contains("reference_key");
  bool source_ok = source && source->is_string() &&
                   (source->get_string() == "item" || source->get_string() == "player_money");
  if (!value::is_nonempty_text(object.if_contains("key")) ||
      !value::is_nonempty_text(object.if_contains("label")) ||
      (description && !is_text_of_length(description, 1, 256)) || !source_ok || !reference ||
      !reference->is_string() ||
      !std::string_view(reference->get_string()).starts_with("currency:"))
    throw invalid("an invalid row");
  const bj::value* item_id = object.if_contains("item_id");
  const bj::value* armory_icon = object.if_contains("armory_icon");
  const bj::value* icon_num = object.if_contains("icon_num");
  // For an item row the reference repeats the id: item_id 1234 requires reference_key
  // "currency:1234". The id is checked as a positive integer before it is converted for that
  // comparison. Both icon members are optional, but must be valid ids when present.
  if (source->get_string() == "item") {
    if (!value::is_integer(item_id) || value::integer_of(*item_id) <= 0 ||
        reference->get_string() != "currency:" + std::to_string(value::integer_of(*item_id)) ||
        (armory_icon && !is_id(*armory_icon)) || (icon_num && !is_id(*icon_num)))
      throw invalid("an invalid item row");
  } else if (item_id || armory_icon || icon_num) {
    // A player_money row must carry none of the three item members, so the presence of item_id is
    // enough to recognise an item row later.
    throw invalid("item metadata for a non-item row");
  }
}

// Career topology.

bool is_path_record(const bj::value& path, std::int64_t position) {
  // position counts from 1 and must equal the stored index, so paths cannot be reordered in the
  // file without renumbering them. mastery holds exactly seven ids; core may hold any number,
  // including none.
  if (!path.is_object()) return false;
  const bj::object& p = path.get_object();
  if (!has_exactly(p, {"index", "name_hint", "description_hint", "mastery", "core"})) return false;
  const bj::value* index = p.if_contains("index");
  const bj::value* mastery = p.if_contains("mastery");
  return value::is_integer(index) && value::integer_of(*index) == position &&
         is_text_of_length(p.if_contains("name_hint"), 1, 64) &&
         is_text_of_length(p.if_contains("description_hint"), 0, 512) && is_id_array(mastery) &&
         mastery->get_array().size() == 7 && is_id_array(p.if_contains("core"));
}

// The values and their order are fixed: a file with other thresholds is refused rather than
// adopted, so changing them means changing this table as well.
bool is_mastery_thresholds(const bj::value* v) {
  static const std::int64_t THRESHOLDS[] = {3, 5, 7, 9, 11, 13, 15};
  if (!v || !v->is_array() || v->get_array().size() != std::size(THRESHOLDS)) return false;
  for (std::size_t i = 0; i < std::size(THRESHOLDS); ++i) {
    const bj::value& item = v->get_array()[i];
    if (!value::is_integer(&item) || value::integer_of(item) != THRESHOLDS[i]) return false;
  }
  return true;
}

// key is the text from the file and line its parsed number; both serve only to name the career in
// messages.
void check_career_record(const bj::value& record, std::int64_t line, std::string_view key,
                         const std::string& filename) {
  // if_object gives null for a record that is not an object, so that test has to lead the chain.
  // The exact member check then makes the at() calls further down certain to find their members.
  const bj::object* r = record.if_object();
  if (!r ||
      !has_exactly(*r, {"career", "core_abilities", "core_tactics", "core_morales",
                        "mastery_thresholds", "source_versions", "paths"}) ||
      !is_text_of_length(r->if_contains("career"), 1, 64) ||
      !is_mastery_thresholds(r->if_contains("mastery_thresholds")) ||
      !is_id_array(r->if_contains("core_abilities")) ||
      !is_id_array(r->if_contains("core_tactics")) || !is_id_array(r->if_contains("core_morales")))
    throw CatalogError(filename + " contains an invalid career " + quoted(key));
  // The only accepted form is one member, catalog, holding "sha256:" and 64 lower-case hex digits.
  // The prefix is 7 characters long, and testing it first guarantees that substr(7) starts within
  // the text. The digest is checked for form here, not compared with anything.
  const bj::value& versions = r->at("source_versions");
  const bj::value* catalog = value::member(versions, "catalog");
  if (!versions.is_object() || versions.get_object().size() != 1 || !catalog ||
      !catalog->is_string() || !std::string_view(catalog->get_string()).starts_with("sha256:") ||
      !is_lower_hex_digest(std::string_view(catalog->get_string()).substr(7)))
    throw CatalogError(filename + " contains invalid source versions");
  const bj::value& paths = r->at("paths");
  if (!paths.is_array() || paths.get_array().size() != 3)
    throw CatalogError(filename + " career " + std::to_string(line) + " must have three paths");
  // Slot 0 must hold the path with index 1, slot 1 index 2 and slot 2 index 3; messages use the
  // same count from 1.
  for (std::size_t i = 0; i < 3; ++i)
    if (!is_path_record(paths.get_array()[i], static_cast<std::int64_t>(i + 1)))
      throw CatalogError(filename + " career " + std::to_string(line) + " path " +
                         std::to_string(i + 1) + " is invalid");
}

// Viewer context.

void check_viewer_context_entries(const bj::object& entries, std::string_view collection,
                                  std::string_view singular,
                                  std::initializer_list<std::string_view> members) {
  // An empty collection passes. Otherwise each key must be a canonical id and each row must have
  // exactly the given members, all non-empty text.
  for (const auto& entry : entries) {
    std::string_view id = entry.key();
    if (!canonical_id(id, ARMORY_ICON_MAX))
      throw CatalogError("viewer context " + std::string(collection) + " has an invalid id");
    const bj::object* row = entry.value().if_object();
    bool ok = row && has_exactly(*row, members);
    // row is null when the entry is not an object, so the members may be looked at only after ok
    // has been established.
    if (ok)
      for (std::string_view name : members)
        ok = ok && value::is_nonempty_text(row->if_contains(name));
    if (!ok)
      throw CatalogError("viewer context " + std::string(singular) + " " + quoted(id) +
                         " is invalid");
  }
}

// Guards the sink both while it is replaced and while it is called.
std::mutex warning_mutex;
WarningSink& warning_sink() {
  // Created on first use, so a warning raised during static initialisation elsewhere still finds a
  // constructed sink.
  static WarningSink sink;
  return sink;
}

}  // namespace

std::vector<bj::object> currency_catalog_from_document(const bj::value& document,
                                                       const std::string& filename) {
  const bj::object* top = document.if_object();
  if (!top || !has_exactly(*top, {"schema_version", "currencies"}) ||
      !is_integer_between(top->if_contains("schema_version"), 1, 1))
    throw CatalogError(filename + " has an unsupported schema_version");
  // at() cannot throw here, because the exact member check above has passed.
  const bj::value& rows = top->at("currencies");
  if (!rows.is_array()) throw CatalogError(filename + " is missing currencies");
  std::vector<bj::object> out;
  std::set<std::string> keys, references;
  std::set<std::int64_t> item_ids;
  // Rows come out in file order. One bad or repeated row rejects the whole catalog; there is no
  // partial result.
  for (const bj::value& row : rows.get_array()) {
    check_currency_row(row, filename);
    const bj::object& r = row.get_object();
    std::string key(r.at("key").get_string());
    std::string reference(r.at("reference_key").get_string());
    // key and reference_key must each be unique on their own. load_catalogs depends on unique
    // keys, since its emplace would silently keep the first of two equal ones.
    if (keys.count(key) || references.count(reference))
      throw CatalogError(filename + " contains a duplicate currency row: " + json::literal(row));
    if (const bj::value* item_id = r.if_contains("item_id")) {
      std::int64_t id = value::integer_of(*item_id);
      if (!item_ids.insert(id).second)
        throw CatalogError(filename + " contains duplicate item_id " + std::to_string(id));
    }
    keys.insert(key);
    references.insert(reference);
    out.push_back(r);
  }
  return out;
}

std::vector<bj::object> load_currency_catalog(const std::string& filename,
                                              const std::filesystem::path& data_dir) {
  return currency_catalog_from_document(
      read_catalog_document(catalog_path(filename, data_dir, "data"), filename), filename);
}

CareerTopology career_topology_from_document(const bj::value& document,
                                             const std::string& filename) {
  const bj::object* top = document.if_object();
  if (!top || !has_exactly(*top, {"schema_version", "careers"}) ||
      !is_integer_between(top->if_contains("schema_version"), 1, 1) ||
      !top->at("careers").is_object())
    throw CatalogError(filename + " has an unsupported catalog shape");
  CareerTopology out;
  for (const auto& entry : top->at("careers").get_object()) {
    std::string_view key = entry.key();
    // Two stages give two messages: "abc" is no number at all and is reported without its text,
    // while "007", "+5" or "300" read as integers but are not canonical ids up to 255 and are
    // quoted.
    if (!reads_as_integer(key)) throw CatalogError(filename + " has an invalid career key");
    std::optional<std::int64_t> line = canonical_id(key, 255);
    if (!line) throw CatalogError(filename + " has an invalid career key " + quoted(key));
    check_career_record(entry.value(), *line, key, filename);
    out[*line] = entry.value().get_object();
  }
  bool complete = out.size() == 24 && out.begin()->first == 1 && out.rbegin()->first == 24;
  if (!complete) throw CatalogError(filename + " must contain career lines 1 through 24");
  return out;
}

CareerTopology load_career_topology(const std::string& filename,
                                    const std::filesystem::path& data_dir) {
  return career_topology_from_document(
      read_catalog_document(catalog_path(filename, data_dir, "data"), filename), filename);
}

Catalogs load_catalogs(const std::filesystem::path& data_dir) {
  Catalogs c;
  c.career_names_by_id = load_name_map(CAREER_CATALOG_FILE, "careers", data_dir);
  c.currency_catalog = load_currency_catalog(CURRENCY_CATALOG_FILE, data_dir);
  for (const bj::object& row : c.currency_catalog)
    c.currencies_by_key.emplace(std::string(row.at("key").get_string()), row);
  // Only a file that does not exist is forgiven. A topology that is present but malformed raises a
  // plain CatalogError, which passes this handler and fails the whole load.
  try {
    c.career_topology_by_line = load_career_topology(CAREER_TOPOLOGY_FILE, data_dir);
  } catch (const CatalogMissingError&) {
    // Builds are then published without topology.
  }
  c.realm_names_by_id = load_name_map(REALM_CATALOG_FILE, "realms", data_dir);
  return c;
}

const Catalogs& shipped_catalogs() {
  // The language runs this initialisation once, with other threads waiting for it. If
  // load_catalogs throws, the object stays unbuilt, the error reaches the caller and the next call
  // tries again.
  static const Catalogs catalogs = load_catalogs();
  return catalogs;
}

// These accessors return references into the static object, which is never modified, so callers
// may keep them while the program runs. Whichever is called first triggers the load of all
// catalogs and can raise its error.
const NameMap& career_names_by_id() { return shipped_catalogs().career_names_by_id; }
const NameMap& realm_names_by_id() { return shipped_catalogs().realm_names_by_id; }
const std::vector<bj::object>& currency_catalog() { return shipped_catalogs().currency_catalog; }
const std::map<std::string, bj::object>& currencies_by_key() {
  return shipped_catalogs().currencies_by_key;
}
const CareerTopology& career_topology_by_line() {
  return shipped_catalogs().career_topology_by_line;
}

// Called for its side effect: a broken catalog is reported here instead of at the first lookup.
// After a success, further calls read nothing.
void load_startup_catalogs() { shipped_catalogs(); }

// Each pair is entered in both directions, and an entry carries the partner's id and the partner's
// name: 6 leads to 11, "Mount Bloodhorn", and 11 leads back to 6, "Ekrund". A new pair needs both
// entries.
const std::map<std::int64_t, PairedZone>& campaign_zone_pairings() {
  static const std::map<std::int64_t, PairedZone> pairings = {
      {6, {11, "Mount Bloodhorn"}},   {11, {6, "Ekrund"}},      {106, {100, "Norsca"}},
      {100, {106, "Nordland"}},       {200, {206, "Chrace"}},   {206, {200, "The Blighted Isle"}},
      {7, {1, "Marshes of Madness"}}, {1, {7, "Barak Varr"}},   {107, {101, "Troll Country"}},
      {101, {107, "Ostland"}},        {201, {207, "Ellyrion"}}, {207, {201, "The Shadowlands"}},
      {2, {8, "Black Fire Pass"}},    {8, {2, "The Badlands"}}, {102, {108, "Talabecland"}},
      {108, {102, "High Pass"}},      {202, {208, "Saphery"}},  {208, {202, "Avelorn"}},
  };
  return pairings;
}

// Returns a copy, or nothing for a zone outside the table, such as 3.
std::optional<PairedZone> paired_zone(std::int64_t zone_id) {
  const auto& pairings = campaign_zone_pairings();
  auto it = pairings.find(zone_id);
  if (it == pairings.end()) return std::nullopt;
  return it->second;
}

// The digest in the catalog is taken over exactly this text, so any change to the write options
// makes stored digests stop matching. Keys are sorted, so scenarios is written before zones
// although it is set second.
std::string viewer_context_canonical_payload(const bj::value& zones, const bj::value& scenarios) {
  bj::object payload;
  payload["zones"] = zones;
  payload["scenarios"] = scenarios;
  return json::write(payload, {.sort_keys = true,
                               .ensure_ascii = false,
                               .indent = -1,
                               .item_separator = ",",
                               .key_separator = ":"});
}

void validate_viewer_context_catalog(const bj::value& document) {
  // Built once, as several separate structure checks below throw a copy of it.
  const CatalogError shape("viewer context has an unsupported catalog shape");
  const bj::object* top = document.if_object();
  if (!top || !has_exactly(*top, {"schema", "provenance", "zones", "scenarios"}) ||
      !is_integer_between(top->if_contains("schema"), 1, 1))
    throw shape;
  const bj::object* provenance = top->at("provenance").if_object();
  if (!provenance) throw shape;
  // Two forms of provenance are accepted. The one with three members carries no hashes, so the
  // digest checks below run only for the one with five.
  bool older = has_exactly(*provenance, {"interface_archive", "data_archive", "extraction_date"});
  bool current = has_exactly(*provenance, {"interface_archive", "data_archive", "extraction_date",
                                           "source_hashes", "catalog_sha256"});
  if (!older && !current) throw shape;
  for (std::string_view name : {"interface_archive", "data_archive", "extraction_date"})
    if (!value::is_nonempty_text(provenance->if_contains(name))) throw shape;
  const bj::value& zones = top->at("zones");
  const bj::value& scenarios = top->at("scenarios");
  if (!zones.is_object() || !scenarios.is_object()) throw shape;
  if (current) {
    const bj::object* hashes = provenance->at("source_hashes").if_object();
    // The equal count together with a digest under each listed path means that the hashes cover
    // exactly those source paths and no others.
    bool ok = hashes && hashes->size() == std::size(VIEWER_CONTEXT_SOURCE_PATHS);
    for (std::string_view path : VIEWER_CONTEXT_SOURCE_PATHS)
      ok = ok && is_digest(hashes->if_contains(path));
    const bj::value* catalog_sha256 = provenance->if_contains("catalog_sha256");
    if (!ok || !is_digest(catalog_sha256))
      throw CatalogError("viewer context has invalid provenance hashes");
    // Covers zones and scenarios only; provenance lies outside the digest, so editing
    // extraction_date does not invalidate it. This runs before the entries are checked, so an
    // altered entry is reported as a digest mismatch first.
    if (hash::sha256_hex(viewer_context_canonical_payload(zones, scenarios)) !=
        catalog_sha256->get_string())
      throw CatalogError("viewer context catalog_sha256 does not match its payload");
  }
  check_viewer_context_entries(zones.get_object(), "zones", "zone", {"lore"});
  check_viewer_context_entries(scenarios.get_object(), "scenarios", "scenario",
                               {"name", "description"});
}

std::filesystem::path viewer_context_path(const std::string& filename,
                                          const std::filesystem::path& data_local_dir) {
  // Generated on the operator's machine: the per-user generated folder's copy comes first.
  if (data_local_dir.empty() && !std::filesystem::path(filename).is_absolute())
    return resources::generated_or_resource_path("data-local/" + filename);
  // Reached when the caller names a directory or gives an absolute filename; the per-user folder
  // is then not consulted.
  return catalog_path(filename, data_local_dir, "data-local");
}

bj::object read_viewer_context_catalog(const std::filesystem::path& path) {
  bj::value document = read_catalog_document(path, "viewer context");
  validate_viewer_context_catalog(document);
  // Validation has proved that the document is an object, and the local document is about to end,
  // so its content is moved out instead of copied.
  return std::move(document.get_object());
}

namespace {
std::mutex viewer_context_mutex;
std::map<std::string, ViewerContext>& viewer_context_memo() {
  static std::map<std::string, ViewerContext> memo;
  return memo;
}
}  // namespace

ViewerContext load_viewer_context_catalog(const std::string& filename,
                                          const std::filesystem::path& data_local_dir) {
  std::string path;
  // Without a path there is no memo key, so this failure is not remembered: each call tries again
  // and warns again.
  try {
    path = viewer_context_path(filename, data_local_dir).string();
  } catch (const std::exception& e) {
    warn("viewer_context_unavailable",
         std::string("viewer context catalog unavailable at ") + filename + ": " + e.what());
    return nullptr;
  }
  // Held through reading and validation, so simultaneous callers of one path cause one read and at
  // most one warning. Calls for other paths wait meanwhile.
  std::lock_guard lock(viewer_context_mutex);
  auto& memo = viewer_context_memo();
  // A remembered null is a hit too: a file that failed is not read again until
  // clear_viewer_context_memo is called, even if it has since been repaired.
  if (auto it = memo.find(path); it != memo.end()) return it->second;
  ViewerContext result;
  try {
    result = std::make_shared<const bj::object>(read_viewer_context_catalog(path));
  } catch (const std::exception& e) {
    // Runs with viewer_context_mutex held, and warn then takes warning_mutex. A sink must
    // therefore not call back into load_viewer_context_catalog or clear_viewer_context_memo, as
    // the mutex is not recursive.
    warn("viewer_context_unavailable",
         "viewer context catalog unavailable at " + path + ": " + e.what());
  }
  memo[path] = result;
  return result;
}

// Makes the next load read the file again. Contexts already handed out stay valid, because their
// holders share ownership.
void clear_viewer_context_memo() {
  std::lock_guard lock(viewer_context_mutex);
  viewer_context_memo().clear();
}

// Passing an empty sink brings back the output to standard error.
void set_warning_sink(WarningSink sink) {
  std::lock_guard lock(warning_mutex);
  warning_sink() = std::move(sink);
}

void warn(std::string_view event, std::string_view warning) {
  // Held while the sink runs, so warnings arrive one at a time. The sink must not call warn or
  // set_warning_sink itself, since that would lock the same mutex twice.
  std::lock_guard lock(warning_mutex);
  if (warning_sink()) {
    warning_sink()(event, warning);
    return;
  }
  // Without a sink the warning becomes one JSON record on standard error, and endl flushes it at
  // once.
  bj::object record;
  record["event"] = event;
  record["logged_utc"] = time::utc_text(time::system_clock().now());
  record["ok"] = false;
  record["warning"] = warning;
  std::cerr << json::sorted_line(record) << std::endl;
}

}  // namespace velbrook::gamedata
