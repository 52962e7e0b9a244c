// velbrook-extract-icons: extracts client icons (talismans by id, every registry icon, career
// icons, gear-slot silhouettes) as PNG files with their provenance manifest, probes the career
// texture variants, or compares the extracted career icons with the killboard's. Results go to
// standard output one line each; exit 0 when everything succeeded, 1 when some outputs failed,
// 2 for a usage error or a failure of the whole run.
#include <charconv>
#include <filesystem>
#include <iostream>
#include <set>

#include <fmt/format.h>

#include "companion/assets/icon_extraction.h"
#include "companion/common/build_settings.h"
#include "companion/common/cli.h"
#include "companion/common/unicode.h"
#include "tools/extraction/killboard_compare.h"
#include "tools/extraction/tool_support.h"

namespace {

namespace assets = velbrook::assets;
namespace extraction_tools = velbrook::extraction_tools;

constexpr const char* PROGRAM = "velbrook-extract-icons";

const char* yes_no(bool value) { return value ? "yes" : "no"; }

std::string output_identity(const assets::OutputRequest& request) {
  return assets::output_identity(request.kind, request.name, request.icon_id);
}

// Accepts a whole decimal number with an optional plus sign: "+42" gives 42, while "42x", "+" and
// an empty text are invalid. "-1" parses but is then refused with its own message, and a number
// too large for 64 bits is reported as invalid through error.
std::int64_t parse_icon_id(const std::string& text) {
  std::int64_t value = 0;
  const char* begin = text.data();
  // std::from_chars does not accept a leading plus, so it is skipped by hand.
  if (!text.empty() && text[0] == '+') ++begin;
  auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  // The test on end rejects trailing characters, since from_chars stops quietly at the first one
  // it cannot use.
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    throw CLI::ValidationError("invalid icon id " + text);
  if (value < 0) throw CLI::ValidationError("icon ids must be nonnegative");
  return value;
}

// Prints one line per result and then two totals. Only failures turn the exit code to 1; warnings
// and drift rows are printed but leave it at 0.
int run_extraction(const assets::IconSelection& selection, const std::string& asset_root,
                   const std::string& provenance) {
  assets::ExtractionResult result =
      assets::extract_icons(selection, asset_root, provenance, velbrook::platform::Env::system(),
                            extraction_tools::progress_line("converting"));
  for (const std::string& warning : result.warnings) std::cout << warning << "\n";
  // Several outputs can come from the same archive path, and the set counts such a path once:
  // three artifacts from two paths print sources=2 outputs=3.
  std::set<std::string> sources;
  for (const assets::Artifact& artifact : result.artifacts) {
    const assets::OutputRequest& request = artifact.request;
    sources.insert(request.archive_path);
    std::cout << fmt::format(
        "EXTRACTED kind={} {} hash={} hash_method={} source={} source_selection={} -> {} "
        "bytes={} size={}x{} mode={} alpha={} transparent={}\n",
        assets::output_kind_name(request.kind), output_identity(request),
        assets::format_key(request.archive_key), request.hash_method, request.archive_path,
        request.source_selection,
        (std::filesystem::path(asset_root) / request.relative_output).string(),
        artifact.image->png_bytes.size(), artifact.image->width, artifact.image->height,
        artifact.image->mode, yes_no(artifact.image->has_alpha),
        yes_no(artifact.image->has_transparency));
  }
  for (const assets::Failure& failure : result.failures)
    std::cout << assets::format_failure(failure) << "\n";
  for (const assets::DriftRow& row : result.drift)
    std::cout << fmt::format("{} source={} expected_sha256={} actual_sha256={}\n", row.kind,
                             row.target, row.expected, row.actual);
  std::cout << fmt::format(
      "PROVENANCE registry_hash_method={} registry_sha256={} sources={} outputs={} -> {}\n",
      result.registry_hash_method, result.registry_sha256, sources.size(), result.artifacts.size(),
      result.provenance_path);
  // requested is derived from the outcome, not from the selection: 10 artifacts and 2 failures
  // print requested=12 extracted=10 missing=2. Every failure counts as missing, whatever its
  // cause.
  std::cout << fmt::format("SUMMARY requested={} extracted={} missing={} drift={}\n",
                           result.artifacts.size() + result.failures.size(),
                           result.artifacts.size(), result.failures.size(), result.drift.size());
  return result.failures.empty() ? 0 : 1;
}

// Prints a line per career, a line per variant and a summary. The exit code depends only on
// whether each career has a selected source; absent or invalid variants alone do not make it 1.
int run_probe(const std::string& game_root, const std::string& hashfile) {
  assets::ProbeResult result = assets::probe_career_variants(game_root, hashfile);
  for (const std::string& warning : result.warnings) std::cout << warning << "\n";
  std::size_t candidates = 0, present = 0, uncompressed = 0, selected_uncompressed = 0,
              missing_selection = 0;
  for (const assets::CareerProbe& probe : result.careers) {
    const assets::CareerIcon& career = *probe.career;
    std::cout << fmt::format(
        "CAREER_PROBE career_id={} slug={} icon_id={} registry_source={} selected_source={}\n",
        career.career_id, career.slug, career.icon_id, probe.registry_source.value_or("NONE"),
        probe.selected_source.value_or("NONE"));
    // Set afresh for each career, so a career adds at most one to selected_uncompressed however
    // many of its variants match.
    bool selected_is_uncompressed = false;
    for (const assets::VariantProbe& variant : probe.variants) {
      ++candidates;
      // head and tail are shared by the three cases, which keeps the common fields in the same
      // order whatever the status.
      std::string head = fmt::format("VARIANT career_id={} slug={}", career.career_id, career.slug);
      std::string tail =
          fmt::format("registered={} hash={} hash_method={}", yes_no(variant.registered),
                      assets::format_key(variant.key), variant.hash_method);
      switch (variant.status) {
        case assets::VariantProbe::Status::absent:
          std::cout << head << " status=ABSENT " << tail << " source=" << variant.archive_path
                    << "\n";
          break;
        case assets::VariantProbe::Status::invalid:
          std::cout << head << " status=INVALID " << tail << " detail=" << variant.detail
                    << " source=" << variant.archive_path << "\n";
          break;
        case assets::VariantProbe::Status::present:
          // Only present variants have their format read; the absent and invalid cases never touch
          // variant.format.
          ++present;
          if (variant.format.uncompressed) {
            ++uncompressed;
            // selected_source is optional, and an empty one compares unequal to every path, so a
            // career without a selection never counts here.
            if (probe.selected_source == variant.archive_path) selected_is_uncompressed = true;
          }
          std::cout << head << " status=PRESENT " << tail
                    << fmt::format(" fourcc={} bit_depth={} pixel_flags=0x{:08X} uncompressed={}",
                                   variant.format.fourcc, variant.format.bit_depth,
                                   variant.format.pixel_format_flags,
                                   yes_no(variant.format.uncompressed))
                    << " source=" << variant.archive_path << "\n";
          break;
      }
    }
    if (selected_is_uncompressed) ++selected_uncompressed;
    if (!probe.selected_source) ++missing_selection;
  }
  std::cout << fmt::format(
      "PROBE_SUMMARY careers={} candidates={} present={} uncompressed={} selected_uncompressed={} "
      "missing_selection={}\n",
      result.careers.size(), candidates, present, uncompressed, selected_uncompressed,
      missing_selection);
  return missing_selection == 0 ? 0 : 1;
}

// The timeout comes in seconds and is passed on as whole milliseconds, with any smaller fraction
// cut off: 2.5 becomes 2500.
int run_comparison(const std::string& asset_root, const std::string& base_url, double timeout) {
  auto rows = extraction_tools::compare_career_icons(
      asset_root, base_url, std::chrono::milliseconds(static_cast<std::int64_t>(timeout * 1000)),
      velbrook::http::default_transport());
  std::map<std::string, std::size_t> counts;
  bool failed = false;
  for (const extraction_tools::CompareRow& row : rows) {
    std::cout << extraction_tools::compare_line(row) << "\n";
    ++counts[row.status];
    // These four statuses make the run fail. Any other status is still printed and counted but
    // leaves the exit code at 0, so a new failing status has to be added here as well.
    failed |= row.status == "MISSING_LOCAL" || row.status == "SIZE_MISMATCH" ||
              row.status == "LOCAL_DECODE_FAILED" || row.status == "REFERENCE_DECODE_FAILED";
  }
  std::cout << "COMPARE_SUMMARY careers=" << rows.size();
  // Going through COMPARE_STATUSES instead of the map gives the totals that list's order. Statuses
  // with no rows are left out, and names are printed in lower case: two MISSING_LOCAL rows give
  // missing_local=2. A status absent from the list would be counted but not shown.
  for (const std::string& status : extraction_tools::COMPARE_STATUSES)
    if (counts.contains(status))
      std::cout << " " << velbrook::unicode::casefold(status) << "=" << counts[status];
  std::cout << "\n";
  return failed ? 1 : 0;
}

}  // namespace

int run(int argc, char** argv) {
  // Comes before the option defaults below are read, among them the killboard address, which is
  // taken from the same build_settings.
  if (!velbrook::build_settings::apply_developer_overrides(PROGRAM)) return 2;
  CLI::App app("Extract, probe, and compare RoR client icon assets", PROGRAM);
  std::vector<std::string> ids;
  bool all = false, careers = false, probe = false, compare = false, slots = false;
  std::string game_root = extraction_tools::default_game_root();
  std::string hashfile(assets::DEFAULT_HASHFILE);
  std::string asset_root =
      extraction_tools::generated_root() + "/" + std::string(assets::DEFAULT_ASSET_ROOT);
  std::string killboard = velbrook::build_settings::killboard_icons_url();
  double timeout = 10.0;
  std::string provenance;
  // --ids takes one or more values, -1 meaning no upper limit. They stay text here and are
  // converted in the callback.
  auto* ids_option = app.add_option("--ids", ids, "talisman icon ids to extract")->expected(1, -1);
  auto* all_option = app.add_flag("--all", all, "extract every icon of the registry");
  auto* careers_option = app.add_flag("--careers", careers, "extract the 24 career icons");
  auto* probe_option = app.add_flag("--probe-career-variants", probe,
                                    "list and inspect every career texture variant");
  auto* compare_option = app.add_flag("--compare-killboard", compare,
                                      "compare the extracted career icons with the killboard's");
  std::vector<CLI::Option*> modes = {ids_option, all_option, careers_option, probe_option,
                                     compare_option};
  // Makes the five modes mutually exclusive in pairs. --slots is not in the list because it may
  // accompany an extraction mode or stand alone.
  for (CLI::Option* mode : modes)
    for (CLI::Option* other : modes)
      if (mode != other) mode->excludes(other);
  app.add_flag("--slots", slots, "also extract the 17 gear-slot silhouettes");
  app.add_option("--game-root", game_root, "game install folder")->capture_default_str();
  app.add_option("--hashfile", hashfile, "EasyMYP hash list")->capture_default_str();
  app.add_option("--asset-root", asset_root, "folder of the extracted PNG files")
      ->capture_default_str();
  app.add_option("--killboard-base-url", killboard, "killboard career icon folder (comparison)")
      ->capture_default_str();
  app.add_option("--request-timeout", timeout, "seconds per killboard request")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  auto* provenance_option =
      app.add_option("--provenance", provenance, "manifest path (default: beside the assets)");
  std::vector<std::int64_t> icon_ids;
  // Runs within parsing, once the options hold their values, for the rules that plain option
  // settings do not express. CLI::ValidationError is one of CLI11's own parse errors, so these
  // refusals leave parsing the same way as a mistyped option.
  app.callback([&] {
    for (const std::string& id : ids) icon_ids.push_back(parse_icon_id(id));
    if (ids.empty() && !all && !careers && !slots && !probe && !compare)
      throw CLI::ValidationError(
          "select --ids, --all, --careers, --slots, --probe-career-variants, or "
          "--compare-killboard");
    if (slots && (probe || compare))
      throw CLI::ValidationError("--slots cannot be combined with probe or comparison mode");
    // count() tells whether the option was given at all, so even an explicit empty value is
    // refused in the probe and comparison modes.
    if (provenance_option->count() > 0 && (probe || compare))
      throw CLI::ValidationError("--provenance applies only to extraction modes");
  });
  // argv + 1 leaves out the program name. A returned value means the run ends here with that exit
  // code; an empty one means parsing succeeded.
  if (auto code = velbrook::cli::parse(app, std::vector<std::string>(argv + 1, argv + argc)))
    return *code;

  try {
    // Made absolute only now because parsing may have replaced the defaults. The hashfile is
    // passed on exactly as given.
    game_root = extraction_tools::absolute(game_root);
    asset_root = extraction_tools::absolute(asset_root);
    if (probe) return run_probe(game_root, hashfile);
    if (compare) return run_comparison(asset_root, killboard, timeout);
    // Reached only in extraction modes. The fields are filled independently, so --careers with
    // --slots sets both flags in a single selection.
    assets::IconSelection selection;
    selection.game_root = game_root;
    selection.hashfile = hashfile;
    selection.icon_ids = icon_ids;
    selection.all_icons = all;
    selection.include_slots = slots;
    selection.include_careers = careers;
    // An empty provenance stays empty instead of being made absolute, because it stands for the
    // default place beside the assets.
    return run_extraction(
        selection, asset_root,
        provenance.empty() ? std::string() : extraction_tools::absolute(provenance));
  } catch (const std::exception& error) {
    // Whatever the chosen mode throws ends the whole run with 2, which keeps it apart from the 1
    // that the mode functions return for partial failure. The message goes to standard error, away
    // from the result lines.
    std::cerr << error.what() << std::endl;
    return 2;
  }
}

int main(int argc, char** argv) {
  return extraction_tools::run_command(PROGRAM, [&] { return run(argc, argv); });
}
