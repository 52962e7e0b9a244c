/*
 * Extracts interface icons from the game archive as PNG files, with a provenance record of the
 * hashes behind them. A run reads the icon registry first, turns the selection into requests,
 * reads their textures in one pass and, for careers, may switch a request to an uncompressed form
 * of its texture. Requests carry an archive key, and that key joins them to the raw bytes and to
 * the shared conversions. Trouble with a single icon is collected as a failure, while an
 * unreadable archive or registry ends the run with ExtractionError. Inspecting sources and probing
 * career variants start from the same registry loading but write no files.
 */
#include "companion/assets/icon_extraction.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "companion/common/files.h"
#include "companion/common/hash.h"

namespace velbrook::assets {

namespace bj = boost::json;

// Slots may share an icon: accessory_1 to accessory_4 and event use 20, and both pockets use 36.
// Each slot still gets its own output file, named after the slot.
const std::vector<SlotIcon> SLOT_ICON_IDS = {
    {"helm", 12},   {"right_hand", 6},   {"shoulders", 13}, {"left_hand", 7},
    {"back", 16},   {"ranged", 8},       {"body", 9},       {"accessory_1", 20},
    {"gloves", 10}, {"accessory_2", 20}, {"belt", 17},      {"accessory_3", 20},
    {"boots", 11},  {"accessory_4", 20}, {"pocket_1", 36},  {"pocket_2", 36},
    {"event", 20},
};

// The slug is the lookup key and the output file name, so it must stay unique. The texture stem
// and the aliases after it are file names without suffix or extension, from which
// career_variant_archive_paths builds its candidates. The probe keeps pointers to these entries.
const std::vector<CareerIcon> CAREER_ICONS = {
    {1, "ironbreaker", 20189, "icon_career_ironbreaker", {}},
    {2, "slayer", 20188, "icon_career_slayer", {"icon_career_hammerer"}},
    {3, "rune-priest", 20193, "icon_career_runepriest", {}},
    {4, "engineer", 20187, "icon_career_engineer", {}},
    {5, "black-orc", 20182, "icon_career_blackorc", {}},
    {6, "choppa", 20184, "icon_career_choppa", {}},
    {7, "shaman", 20195, "icon_career_shaman", {}},
    {8, "squig-herder", 20197, "icon_career_squigherder", {}},
    {9, "witch-hunter", 20202, "icon_career_witchhunter", {}},
    {10, "knight-of-the-blazing-sun", 20190, "icon_career_kotbs", {}},
    {11, "bright-wizard", 20183, "icon_career_brightwizard", {}},
    {12, "warrior-priest", 20199, "icon_career_warriorpriest", {}},
    {13, "chosen", 20185, "icon_career_chosen", {}},
    {14, "marauder", 20192, "icon_career_marauder", {}},
    {15, "zealot", 20203, "icon_career_zealot", {}},
    {16, "magus", 20191, "icon_career_magus", {}},
    {17, "sword-master", 20198, "icon_career_swordmaster", {}},
    {18, "shadow-warrior", 20194, "icon_career_shadowwarrior", {}},
    {19, "white-lion", 20200, "icon_career_whitelion", {}},
    {20, "archmage", 20180, "icon_career_archmage", {}},
    {21, "black-guard", 20181, "icon_career_blackguard", {}},
    {22, "witch-elf", 20201, "icon_career_witchelf", {}},
    {23, "disciple-of-khaine", 20186, "icon_career_disciple", {}},
    {24, "sorcerer", 20196, "icon_career_sorceress", {}},
};

// Order is preference: the first suffix whose texture is present and uncompressed wins. The empty
// suffix stands for the plain stem.
const std::vector<std::string_view> CAREER_VARIANT_SUFFIXES = {"_32b", "_d4", "",   "_d1",
                                                               "_d2",  "_d3", "_d5"};

// An empty set, with which the advisory checks in detect_drift report nothing. The static object
// lets callers hold the reference for the whole run.
const AdvisoryFingerprints& advisory_fingerprints() {
  static const AdvisoryFingerprints none;
  return none;
}

std::string_view output_kind_name(OutputKind kind) {
  switch (kind) {
    case OutputKind::career:
      return "career";
    case OutputKind::slot:
      return "slot";
    default:
      return "talisman";
  }
}

namespace {

// Returns a pointer into CAREER_ICONS, or null for an unknown slug; both callers handle null.
const CareerIcon* career_by_slug(std::string_view slug) {
  for (const CareerIcon& career : CAREER_ICONS)
    if (career.slug == slug) return &career;
  return nullptr;
}

std::string interface_archive(const std::string& game_root) {
  return (std::filesystem::path(game_root) / "interface.myp").string();
}

// The registry and what every run over it needs.
struct RegistryInputs {
  std::string archive;
  HashIndex hash_index;
  std::string registry_hash_method;
  std::string registry_sha256;
  IconRegistry registry;
  std::vector<std::string> warnings;
};

// Loads what a run cannot do without, in order of dependence: archive, hash index, registry key,
// registry bytes, parsed registry. A missing or unreadable hash file adds a warning and the run
// goes on with computed hashes. The other checks here throw ExtractionError with a code in front,
// such as NO_ARCHIVE or REGISTRY_MISSING.
RegistryInputs load_registry_inputs(const std::string& game_root, const std::string& hashfile,
                                    platform::Env& env) {
  RegistryInputs in;
  in.archive = interface_archive(game_root);
  bool is_file = false;
  try {
    // A status call that throws leaves is_file false, so it ends in the same NO_ARCHIVE error as a
    // path that is not a regular file.
    is_file = files::status(in.archive, env).is_regular;
  } catch (const std::exception&) {
  }
  if (!is_file) throw ExtractionError("NO_ARCHIVE: " + in.archive);

  OptionalHashIndex hashes = load_optional_hash_index(hashfile, env);
  // Tested before exists, so that a read error is reported with its detail and not as a file that
  // is merely unavailable.
  if (hashes.read_error)
    in.warnings.push_back("HASHFILE_UNREADABLE: " + hashfile + " detail=" + *hashes.read_error);
  else if (!hashes.exists)
    in.warnings.push_back("HASHFILE_UNAVAILABLE: " + hashfile +
                          "; using computed Warhammer hashes");
  in.hash_index = std::move(hashes.index);

  ResolvedKey resolved = resolve_archive_key(REGISTRY_ARCHIVE_PATH, in.hash_index);
  in.registry_hash_method = key_origin_name(resolved.origin);
  std::map<ArchiveKey, std::string> found;
  try {
    found = read_entries(in.archive, {{resolved.key, std::string(REGISTRY_ARCHIVE_PATH)}}, env);
  } catch (const std::exception& error) {
    throw ExtractionError("REGISTRY_READ_FAILED: " + in.archive + " detail=" + error.what());
  }
  auto entry = found.find(resolved.key);
  if (entry == found.end())
    throw ExtractionError("REGISTRY_MISSING: " + std::string(REGISTRY_ARCHIVE_PATH) +
                          " hash=" + format_key(resolved.key));
  // Hashes the registry as read from the archive, before parsing, so any change of its bytes shows
  // up as drift.
  in.registry_sha256 = hash::sha256_hex(entry->second);
  try {
    in.registry = parse_icon_registry(entry->second);
  } catch (const Error& error) {
    throw ExtractionError(std::string("REGISTRY_INVALID: ") + error.what());
  }
  return in;
}

// The selection's requests with every texture (and career candidate) read in one pass.
struct Selection {
  RegistryInputs inputs;
  std::vector<OutputRequest> requests;
  std::vector<Failure> failures;
  RawEntries raw_by_key;
};

bool has_selection(const IconSelection& selection) {
  return !selection.icon_ids.empty() || selection.all_icons || selection.include_slots ||
         selection.include_careers;
}

// Shared by inspection and extraction, so both see the same requests after the career policy has
// run. The returned requests may therefore point to other textures than the registry names.
Selection select(const IconSelection& selection, platform::Env& env) {
  Selection out;
  out.inputs = load_registry_inputs(selection.game_root, selection.hashfile, env);
  std::vector<std::int64_t> ids = selection.icon_ids;
  if (selection.all_icons) {
    // all_icons replaces the ids given by the caller; it does not add to them.
    ids.clear();
    for (const auto& [id, record] : out.inputs.registry) ids.push_back(id);
  }
  RequestSelection built = build_requests(ids, selection.include_slots, out.inputs.registry,
                                          out.inputs.hash_index, selection.include_careers);
  out.requests = std::move(built.requests);
  out.failures = std::move(built.failures);

  Targets targets;
  for (const OutputRequest& request : out.requests) {
    // emplace keeps the first path for a key, so requests that share a texture cause one read.
    targets.emplace(request.archive_key, request.archive_path);
    if (request.kind != OutputKind::career) continue;
    // Candidates must be in this read, because the policy below looks at nothing but the bytes
    // collected here. A candidate whose key cannot be resolved is left out without a failure,
    // since it is optional.
    for (const std::string& path :
         career_variant_archive_paths(request.name, request.registry_archive_path)) {
      try {
        targets.emplace(resolve_archive_key(path, out.inputs.hash_index).key, path);
      } catch (const Error&) {
      }
    }
  }
  try {
    out.raw_by_key = read_entries(out.inputs.archive, targets, env);
  } catch (const std::exception& error) {
    throw ExtractionError("ARCHIVE_READ_FAILED: " + out.inputs.archive + " detail=" + error.what());
  }
  // Runs after the read, as it has to see the DDS headers to choose.
  if (selection.include_careers) {
    PolicyResult policy =
        prefer_uncompressed_career_sources(out.requests, out.raw_by_key, out.inputs.hash_index);
    out.requests = std::move(policy.requests);
    out.inputs.warnings.insert(out.inputs.warnings.end(), policy.warnings.begin(),
                               policy.warnings.end());
  }
  return out;
}

void put_text(bj::object& object, std::string_view key, std::string_view value) {
  object[key] = bj::string(value);
}

// The text members of a manifest object, leaving out whatever is not a text.
std::map<std::string, std::string> text_members(const bj::value* value) {
  std::map<std::string, std::string> out;
  if (const bj::object* object = value ? value->if_object() : nullptr)
    for (const auto& member : *object)
      if (member.value().is_string())
        out[std::string(member.key())] = std::string(member.value().get_string());
  return out;
}

// Gives nothing when the registry object or its hash is absent or of another type. detect_drift
// uses this to skip the registry comparison with an older record that has none.
std::optional<std::string> registry_hash_of(const bj::object& payload) {
  const bj::value* registry = payload.if_contains("registry");
  const bj::object* object = registry ? registry->if_object() : nullptr;
  const bj::value* sha = object ? object->if_contains("sha256") : nullptr;
  if (!sha || !sha->is_string()) return std::nullopt;
  return std::string(sha->get_string());
}

}  // namespace

// The text that names an icon in failure messages. An unknown career slug prints career_id=? and
// does not throw, so a failure can still be reported.
std::string output_identity(OutputKind kind, const std::string& name, std::int64_t icon_id) {
  switch (kind) {
    case OutputKind::slot:
      return "slot=" + name + " id=" + std::to_string(icon_id);
    case OutputKind::career: {
      const CareerIcon* career = career_by_slug(name);
      return "career_id=" + (career ? std::to_string(career->career_id) : std::string("?")) +
             " slug=" + name + " icon_id=" + std::to_string(icon_id);
    }
    default:
      return "id=" + std::to_string(icon_id);
  }
}

// Builds one line, with detail left off when empty, for example "MISSING_REGISTRY kind=slot
// slot=helm id=12".
std::string format_failure(const Failure& failure) {
  std::string text = failure.code + " kind=" + std::string(output_kind_name(failure.kind)) + " " +
                     output_identity(failure.kind, failure.name, failure.icon_id);
  if (!failure.detail.empty()) text += " detail=" + failure.detail;
  return text;
}

// Produces requests in a fixed order: talismans as given, then careers, then slots, the last two
// in table order. An icon without a registry record or a resolvable key becomes a failure and the
// rest carry on, so requests and failures together account for every icon asked for.
RequestSelection build_requests(const std::vector<std::int64_t>& icon_ids, bool include_slots,
                                const IconRegistry& registry, const HashIndex& hash_index,
                                bool include_careers) {
  RequestSelection out;
  auto add = [&](OutputKind kind, std::string name, std::int64_t icon_id, std::string output) {
    auto record = registry.find(icon_id);
    if (record == registry.end()) {
      out.failures.push_back({"MISSING_REGISTRY", kind, name, icon_id, ""});
      return;
    }
    ResolvedKey resolved;
    try {
      resolved = resolve_archive_key(record->second.archive_path, hash_index);
    } catch (const Error& error) {
      out.failures.push_back({"MISSING_HASH", kind, name, icon_id, error.what()});
      return;
    }
    OutputRequest request;
    request.kind = kind;
    request.name = std::move(name);
    request.icon_id = icon_id;
    request.archive_path = record->second.archive_path;
    request.archive_key = resolved.key;
    request.hash_method = key_origin_name(resolved.origin);
    request.relative_output = std::move(output);
    // Starts equal to archive_path and is left alone when the career policy changes archive_path,
    // so the record can name both.
    request.registry_archive_path = record->second.archive_path;
    out.requests.push_back(std::move(request));
  };
  std::set<std::int64_t> seen;
  for (std::int64_t id : icon_ids)
    if (seen.insert(id).second)
      add(OutputKind::talisman, std::to_string(id), id, "talismans/" + std::to_string(id) + ".png");
  if (include_careers)
    for (const CareerIcon& career : CAREER_ICONS)
      add(OutputKind::career, std::string(career.slug), career.icon_id,
          std::string(career.slug) + ".png");
  if (include_slots)
    for (const SlotIcon& slot : SLOT_ICON_IDS)
      add(OutputKind::slot, std::string(slot.slot), slot.icon_id,
          "gear-slots/" + std::string(slot.slot) + ".png");
  return out;
}

// Lists the paths where a career's picture may be found, best first and without duplicates. Stems
// come from the registry path, then from the career table; an unknown slug leaves just the
// registry stem, and with no registry path either the list is empty. The policy and the probe both
// walk this list, so a change of order here changes which source they choose.
std::vector<std::string> career_variant_archive_paths(
    std::string_view slug, const std::optional<std::string>& registry_archive_path) {
  const CareerIcon* career = career_by_slug(slug);
  std::vector<std::string> stems;
  auto add_stem = [&](std::string stem) {
    if (!stem.empty() && std::find(stems.begin(), stems.end(), stem) == stems.end())
      stems.push_back(std::move(stem));
  };
  std::optional<std::string> registry_path;
  if (registry_archive_path) {
    registry_path = normalise_archive_path(*registry_archive_path);
    std::string stem = std::filesystem::path(*registry_path).stem().string();
    // A variant suffix (_32b, or _d and digits) names a form of the same picture.
    if (stem.ends_with("_32b")) {
      stem.resize(stem.size() - 4);
    } else {
      // Walks back over trailing digits. For "icon_career_slayer_d4" digits stops at 20, "_d" is
      // found at 18, and the stem is cut to "icon_career_slayer". A stem that ends in digits
      // without "_d" before them stays whole.
      std::size_t digits = stem.size();
      while (digits > 0 && std::isdigit(static_cast<unsigned char>(stem[digits - 1]))) --digits;
      if (digits < stem.size() && digits >= 2 && stem.compare(digits - 2, 2, "_d") == 0)
        stem.resize(digits - 2);
    }
    add_stem(stem);
  }
  if (career) {
    add_stem(std::string(career->texture_stem));
    for (std::string_view alias : career->aliases) add_stem(std::string(alias));
  }
  std::vector<std::string> paths;
  auto add_path = [&](std::string path) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  };
  // Suffixes form the outer loop, so a better suffix on an alias comes before a worse one on the
  // main stem. Slayer, with two stems, has its two _32b paths first, then its two _d4 paths.
  for (std::string_view suffix : CAREER_VARIANT_SUFFIXES)
    for (const std::string& stem : stems)
      add_path(normalise_archive_path(std::string(CAREER_TEXTURE_FOLDER) + "/" + stem +
                                      std::string(suffix) + ".dds"));
  // The registry's own path goes last unless it is already listed, which covers a texture outside
  // the career folder or with another suffix.
  if (registry_path) add_path(*registry_path);
  return paths;
}

// Moves each career request to its first candidate that is present and uncompressed. Absent and
// compressed candidates are passed over silently, while one with a bad header adds a warning. If
// none qualifies, the request keeps its registry source. Other kinds pass through unchanged, and
// order and number of requests stay the same.
PolicyResult prefer_uncompressed_career_sources(const std::vector<OutputRequest>& requests,
                                                const RawEntries& raw_by_key,
                                                const HashIndex& hash_index) {
  PolicyResult out;
  // Taken by value, because the request is edited and the caller's list is const.
  for (OutputRequest request : requests) {
    if (request.kind == OutputKind::career) {
      for (const std::string& path :
           career_variant_archive_paths(request.name, request.registry_archive_path)) {
        ResolvedKey resolved;
        try {
          resolved = resolve_archive_key(path, hash_index);
        } catch (const Error&) {
          continue;
        }
        auto raw = raw_by_key.find(resolved.key);
        if (raw == raw_by_key.end()) continue;
        DdsFormat format;
        try {
          format = inspect_dds_format(raw->second);
        } catch (const Error& error) {
          out.warnings.push_back("CAREER_VARIANT_INVALID: slug=" + request.name +
                                 " source=" + path + " detail=" + error.what());
          continue;
        }
        if (!format.uncompressed) continue;
        request.source_selection = path == request.registry_archive_path
                                       ? "registry_uncompressed"
                                       : "preferred_uncompressed_variant";
        // Path, key and hash method change together: process_requests finds the bytes by key, and
        // the provenance record names the path.
        request.archive_path = path;
        request.archive_key = resolved.key;
        request.hash_method = key_origin_name(resolved.origin);
        break;
      }
    }
    out.requests.push_back(std::move(request));
  }
  return out;
}

// Converts and writes each request, which ends as exactly one artifact or one failure. A failure
// does not stop the requests after it.
ProcessResult process_requests(const std::vector<OutputRequest>& requests,
                               const RawEntries& raw_by_key, const std::string& asset_root,
                               platform::Env& env, const Progress& progress) {
  ProcessResult out;
  struct Conversion {
    std::shared_ptr<const ConvertedImage> image;
    std::string error;
    std::string source_sha256;
    std::string png_sha256;
  };
  // Results by texture, successes and errors alike. The five slots that use icon 20 cause one
  // decode and five file writes, and a texture that cannot be decoded gives every request for it
  // the same detail.
  std::map<ArchiveKey, Conversion> conversions;
  std::size_t done = 0;
  for (const OutputRequest& request : requests) {
    // Reports the count finished before this request, starting at 0. The call after the loop
    // reports the full total, also when there are no requests.
    if (progress) progress(done++, requests.size());
    auto failure = [&](const char* code, std::string detail) {
      out.failures.push_back({code, request.kind, request.name, request.icon_id, detail});
    };
    auto raw = raw_by_key.find(request.archive_key);
    if (raw == raw_by_key.end()) {
      failure("MISSING_ARCHIVE", request.archive_path);
      continue;
    }
    auto [slot, fresh] = conversions.try_emplace(request.archive_key);
    Conversion& conversion = slot->second;
    if (fresh) {
      try {
        auto image = std::make_shared<ConvertedImage>(dds_to_png_bytes(raw->second));
        conversion.source_sha256 = hash::sha256_hex(raw->second);
        conversion.png_sha256 = hash::sha256_hex(image->png_bytes);
        // Set last, since a non-null image is what marks the conversion as complete.
        conversion.image = std::move(image);
      } catch (const std::exception& error) {
        conversion.error = error.what();
      }
    }
    if (!conversion.image) {
      failure("MISSING_CONVERSION", conversion.error);
      continue;
    }
    std::string target = (std::filesystem::path(asset_root) / request.relative_output).string();
    try {
      write_generated_file(target, conversion.image->png_bytes, env);
    } catch (const std::exception& error) {
      failure("MISSING_WRITE", error.what());
      continue;
    }
    // The artifact shares the image through its pointer, so outputs of one texture do not copy the
    // PNG bytes.
    out.artifacts.push_back(
        {request, conversion.source_sha256, conversion.png_sha256, conversion.image});
  }
  if (progress) progress(requests.size(), requests.size());
  return out;
}

// Builds the record from artifacts that were written, so failed icons do not appear in it. Sources
// and pixels are keyed by archive path, where outputs of the same texture fall together, and
// outputs by relative file name.
bj::object provenance_payload(const std::string& registry_sha256,
                              const std::vector<Artifact>& artifacts) {
  bj::object payload;
  payload["schema"] = 1;
  bool careers = std::any_of(artifacts.begin(), artifacts.end(), [](const Artifact& a) {
    return a.request.kind == OutputKind::career;
  });
  if (careers)
    put_text(payload, "career_source_policy", CAREER_SOURCE_POLICY);
  else
    payload["career_source_policy"] = nullptr;
  bj::object registry;
  put_text(registry, "path", REGISTRY_ARCHIVE_PATH);
  put_text(registry, "sha256", registry_sha256);
  payload["registry"] = std::move(registry);
  bj::object sources, pixels, outputs;
  for (const Artifact& artifact : artifacts) {
    const OutputRequest& request = artifact.request;
    put_text(sources, request.archive_path, artifact.source_sha256);
    put_text(pixels, request.archive_path, artifact.image->pixel_sha256);
    bj::object record;
    record["alpha"] = artifact.image->has_alpha;
    record["height"] = artifact.image->height;
    record["width"] = artifact.image->width;
    record["icon_id"] = request.icon_id;
    put_text(record, "pixel_sha256", artifact.image->pixel_sha256);
    put_text(record, "png_sha256", artifact.png_sha256);
    put_text(record, "source", request.archive_path);
    put_text(record, "source_selection", request.source_selection);
    put_text(record, "source_sha256", artifact.source_sha256);
    // Careers also record the registry's path, as their source may be a variant of it.
    if (request.kind == OutputKind::career)
      put_text(record, "registry_source", request.registry_archive_path);
    outputs[request.relative_output] = std::move(record);
  }
  payload["source_hashes"] = std::move(sources);
  payload["pixel_hashes"] = std::move(pixels);
  payload["outputs"] = std::move(outputs);
  return payload;
}

// Reads the hashes back from a record, and gives nothing unless schema, registry path and registry
// hash all have the expected form. The registry's hash joins the texture hashes under its own
// path, the same shape that inspect_icon_sources returns in source_hashes.
std::optional<std::map<std::string, std::string>> provenance_source_hashes(
    const bj::value& payload) {
  const bj::object* top = payload.if_object();
  if (!top) return std::nullopt;
  const bj::value* schema = top->if_contains("schema");
  if (!is_schema_one(schema)) return std::nullopt;
  const bj::value* registry = top->if_contains("registry");
  if (!registry || !registry->is_object()) return std::nullopt;
  const bj::object& reg = registry->get_object();
  const bj::value* path = reg.if_contains("path");
  const bj::value* sha = reg.if_contains("sha256");
  if (!path || !path->is_string() || path->get_string() != REGISTRY_ARCHIVE_PATH || !sha ||
      !sha->is_string() || !is_sha256_hex(sha->get_string()))
    return std::nullopt;
  auto out = sha256_members(top->if_contains("source_hashes"));
  if (out) (*out)[std::string(REGISTRY_ARCHIVE_PATH)] = std::string(sha->get_string());
  return out;
}

// Tells two kinds of change apart. A different source hash is PATCH_DRIFT: the game's data
// changed. An equal source hash with a different pixel hash is EXTRACTION_DRIFT: the same bytes
// now decode to another picture. Current values are held against the advisory fingerprints and
// then against the previous record.
std::vector<DriftRow> detect_drift(const bj::object& current,
                                   const std::optional<bj::object>& previous,
                                   const AdvisoryFingerprints& advisory) {
  // The set sorts the rows and drops a row that both comparisons find.
  std::set<DriftRow> rows;
  const std::string registry_path(REGISTRY_ARCHIVE_PATH);
  const std::string actual_registry = registry_hash_of(current).value_or("");
  const auto sources = text_members(current.if_contains("source_hashes"));
  const auto pixels = text_members(current.if_contains("pixel_hashes"));
  auto pixel_of = [&](const std::string& path) {
    auto it = pixels.find(path);
    return it == pixels.end() ? std::string() : it->second;
  };

  if (!advisory.registry_sha256.empty() && actual_registry != advisory.registry_sha256)
    rows.insert({"PATCH_DRIFT", registry_path, advisory.registry_sha256, actual_registry});
  for (const auto& [path, sha] : sources) {
    auto expected_source = advisory.source_sha256.find(path);
    if (expected_source != advisory.source_sha256.end() && expected_source->second != sha) {
      rows.insert({"PATCH_DRIFT", path, expected_source->second, sha});
      // New source bytes may well give new pixels, so a pixel row would say nothing more.
      continue;
    }
    auto expected_pixels = advisory.pixel_sha256.find(path);
    // Pixels count as evidence only when a source hash was expected too and matched, which the
    // step above has settled.
    if (expected_source != advisory.source_sha256.end() &&
        expected_pixels != advisory.pixel_sha256.end() && expected_pixels->second != pixel_of(path))
      rows.insert({"EXTRACTION_DRIFT", path, expected_pixels->second, pixel_of(path)});
  }

  if (previous) {
    std::optional<std::string> previous_registry = registry_hash_of(*previous);
    if (previous_registry && *previous_registry != actual_registry)
      rows.insert({"PATCH_DRIFT", registry_path, *previous_registry, actual_registry});
    const auto previous_sources = text_members(previous->if_contains("source_hashes"));
    const auto previous_pixels = text_members(previous->if_contains("pixel_hashes"));
    for (const auto& [path, sha] : sources) {
      auto before = previous_sources.find(path);
      // A texture new to this record has nothing to compare with and is no drift. One found only
      // in the previous record is not reported either, because the loop runs over the current
      // sources.
      if (before == previous_sources.end()) continue;
      if (before->second != sha) {
        rows.insert({"PATCH_DRIFT", path, before->second, sha});
        continue;
      }
      auto before_pixels = previous_pixels.find(path);
      if (before_pixels != previous_pixels.end() && before_pixels->second != pixel_of(path))
        rows.insert({"EXTRACTION_DRIFT", path, before_pixels->second, pixel_of(path)});
    }
  }
  return {rows.begin(), rows.end()};
}

// Hashes the selected textures without decoding them. An empty selection is accepted here and
// yields just the registry's hash. Outputs are listed even when their texture is absent.
SourceInspection inspect_icon_sources(const IconSelection& selection, platform::Env& env) {
  Selection selected = select(selection, env);
  SourceInspection out;
  out.registry_hash_method = selected.inputs.registry_hash_method;
  out.registry_sha256 = selected.inputs.registry_sha256;
  out.source_hashes[std::string(REGISTRY_ARCHIVE_PATH)] = selected.inputs.registry_sha256;
  out.failures = std::move(selected.failures);
  out.warnings = std::move(selected.inputs.warnings);
  std::set<ArchiveKey> reported;
  for (const OutputRequest& request : selected.requests) {
    out.relative_outputs.push_back(request.relative_output);
    auto raw = selected.raw_by_key.find(request.archive_key);
    if (raw != selected.raw_by_key.end())
      out.source_hashes[request.archive_path] = hash::sha256_hex(raw->second);
    else if (reported.insert(request.archive_key).second)
      out.failures.push_back(
          {"MISSING_ARCHIVE", request.kind, request.name, request.icon_id, request.archive_path});
  }
  return out;
}

// The full run. Failures of single icons are returned, those from the selection ahead of those
// from processing, and the provenance is still written for the icons that succeeded.
ExtractionResult extract_icons(const IconSelection& selection, const std::string& asset_root,
                               const std::string& provenance_path, platform::Env& env,
                               const Progress& progress) {
  // Checked first, so an empty request neither opens the archive nor replaces an existing record.
  if (!has_selection(selection)) throw ExtractionError("no icon selection requested");
  Selection selected = select(selection, env);
  ExtractionResult out;
  out.asset_root = asset_root;
  out.registry_hash_method = selected.inputs.registry_hash_method;
  out.registry_sha256 = selected.inputs.registry_sha256;
  out.warnings = std::move(selected.inputs.warnings);
  ProcessResult processed =
      process_requests(selected.requests, selected.raw_by_key, asset_root, env, progress);
  out.artifacts = std::move(processed.artifacts);
  out.failures = std::move(selected.failures);
  out.failures.insert(out.failures.end(), processed.failures.begin(), processed.failures.end());

  out.provenance_path =
      !provenance_path.empty()
          ? provenance_path
          : (std::filesystem::path(asset_root) /
             (selection.include_careers ? DEFAULT_CAREER_PROVENANCE_NAME : DEFAULT_PROVENANCE_NAME))
                .string();
  // Must be read before the new record is written to the same path, or the run would be compared
  // with itself. An unreadable old record adds a warning.
  LoadedProvenance previous = load_provenance(out.provenance_path, env);
  if (previous.error)
    out.warnings.push_back("PROVENANCE_UNREADABLE: " + out.provenance_path +
                           " detail=" + *previous.error);
  bj::object payload = provenance_payload(out.registry_sha256, out.artifacts);
  out.drift = detect_drift(payload, previous.payload);
  try {
    write_generated_file(out.provenance_path, serialize_provenance(payload), env);
  } catch (const std::exception& error) {
    throw ExtractionError("PROVENANCE_WRITE_FAILED: " + out.provenance_path +
                          " detail=" + error.what());
  }
  return out;
}

// Reports, for every career, the candidate paths, what the archive holds for them and which source
// would be used. It converts nothing. The first loop gathers keys for all careers so that the
// archive is read once, and the second fills in the findings.
ProbeResult probe_career_variants(const std::string& game_root, const std::string& hashfile,
                                  platform::Env& env) {
  RegistryInputs inputs = load_registry_inputs(game_root, hashfile, env);
  ProbeResult out;
  out.warnings = std::move(inputs.warnings);
  Targets targets;
  for (const CareerIcon& career : CAREER_ICONS) {
    CareerProbe probe;
    // Points into CAREER_ICONS, which outlives the result.
    probe.career = &career;
    auto record = inputs.registry.find(career.icon_id);
    if (record != inputs.registry.end()) {
      probe.registry_source = record->second.archive_path;
    } else {
      // The career stays in the result without a registry source, and its table stems are still
      // probed.
      out.warnings.push_back(
          "CAREER_REGISTRY_MISSING: career_id=" + std::to_string(career.career_id) +
          " slug=" + std::string(career.slug) + " icon_id=" + std::to_string(career.icon_id));
    }
    for (const std::string& path :
         career_variant_archive_paths(career.slug, probe.registry_source)) {
      VariantProbe variant;
      variant.archive_path = path;
      variant.registered = probe.registry_source && path == *probe.registry_source;
      try {
        ResolvedKey resolved = resolve_archive_key(path, inputs.hash_index);
        variant.key = resolved.key;
        variant.hash_method = key_origin_name(resolved.origin);
      } catch (const Error&) {
        // A path without a key cannot be looked up, so it is left out of the variants.
        continue;
      }
      targets.emplace(variant.key, path);
      probe.variants.push_back(std::move(variant));
    }
    out.careers.push_back(std::move(probe));
  }
  RawEntries raw_by_key;
  try {
    raw_by_key = read_entries(inputs.archive, targets, env);
  } catch (const std::exception& error) {
    throw ExtractionError("ARCHIVE_READ_FAILED: " + inputs.archive + " detail=" + error.what());
  }
  for (CareerProbe& probe : out.careers) {
    bool registry_present = false;
    for (VariantProbe& variant : probe.variants) {
      auto raw = raw_by_key.find(variant.key);
      // An absent texture keeps the status it was created with.
      if (raw == raw_by_key.end()) continue;
      try {
        variant.format = inspect_dds_format(raw->second);
        variant.status = VariantProbe::Status::present;
      } catch (const Error& error) {
        variant.status = VariantProbe::Status::invalid;
        variant.detail = error.what();
        if (variant.detail.empty()) variant.detail = "unknown DDS header error";
      }
      // Set for a bad header as well: the registered texture exists in the archive, and that is
      // enough for the fallback below.
      if (variant.registered) registry_present = true;
      // The first match stays, in the order of career_variant_archive_paths, which is the choice
      // the extraction policy makes.
      if (!probe.selected_source && variant.status == VariantProbe::Status::present &&
          variant.format.uncompressed)
        probe.selected_source = variant.archive_path;
    }
    // With no uncompressed candidate the registered texture is named, but only if the archive has
    // it; otherwise the career has no selected source.
    if (!probe.selected_source && registry_present) probe.selected_source = probe.registry_source;
  }
  return out;
}

}  // namespace velbrook::assets
