// Keeps the material taken from the operator's game client current: at each start of the watch
// loop the viewer context catalog, the career and slot icons and the mastery backdrops are checked
// against the client and regenerated when missing, damaged or out of date (in that order); in
// every watch cycle the talisman icons the snapshot shows are extracted once each, with at most
// three attempts per icon id and watcher start. All of it is diagnostic: every outcome is one
// startup diagnostic event and a state text, nothing raises, nothing changes what may be published,
// and existing files stay until a complete replacement is written. Generated files go to the
// per-user generated folder beside the state database (resources::generated_root_for).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "companion/assets/client_assets.h"
#include "companion/watcher/watch_args.h"

namespace velbrook::watcher {

inline constexpr std::string_view VIEWER_CONTEXT_BASELINE_PATH = "data/lore-source-baseline.json";
inline constexpr std::string_view LOCAL_ICON_ASSET_ROOT = "frontend/panel/assets";
inline constexpr std::string_view LOCAL_ICON_CAREER_PROVENANCE_PATH =
    "frontend/panel/assets/career-extraction-provenance.json";
inline constexpr std::string_view LOCAL_ICON_TALISMAN_PROVENANCE_PATH =
    "frontend/panel/assets/talisman-extraction-provenance.json";
inline constexpr std::string_view LOCAL_MASTERY_ASSET_ROOT = "frontend/panel/brand-assets/mastery";
inline constexpr std::string_view LOCAL_MASTERY_PROVENANCE_PATH =
    "frontend/panel/brand-assets/mastery/mastery-extraction-provenance.json";
inline constexpr int LOCAL_TALISMAN_MAX_EXTRACTION_ATTEMPTS = 3;

// A refresh's outcome: its state text and the event it wrote, if any (for diagnostics only).
struct RefreshResult {
  std::string state;
  std::optional<bj::object> event;
  bj::object to_json() const;  // {"state", "event"?}
};

// Where the refresh reads and writes.
struct AssetRefreshPaths {
  std::string install_path;
  std::string catalog_path;
  std::string baseline_path;
  std::string icon_root;
  std::string icon_provenance;
  std::string talisman_provenance;
  std::string mastery_root;
  std::string mastery_provenance;
  std::string hashfile;

  // The defaults for a watcher: the install folder of its bridge log, generated files below the
  // generated folder of its state database, the shipped baseline, the hash list's default name.
  static AssetRefreshPaths of(const WatchOptions& options);
};

// The generated folder of the watcher's state database, absolute; and making it the process's
// (resources::set_generated_root), so readers find what the refresh writes.
std::filesystem::path generated_folder_of(const WatchOptions& options);
void use_generated_folder_of(const WatchOptions& options);

// The install folder of a bridge log (<install>/logs/Velbrook.log), made absolute.
std::string install_path_of_bridge_log(const std::string& log_path);

RefreshResult refresh_viewer_context_catalog_on_startup(const WatchArgs& args,
                                                        assets::ClientAssetExtractor& extractor,
                                                        const AssetRefreshPaths& paths);
RefreshResult refresh_local_icon_assets_on_startup(const WatchArgs& args,
                                                   assets::ClientAssetExtractor& extractor,
                                                   const AssetRefreshPaths& paths);
RefreshResult refresh_local_mastery_assets_on_startup(const WatchArgs& args,
                                                      assets::ClientAssetExtractor& extractor,
                                                      const AssetRefreshPaths& paths);

// Extracts the talisman icons a snapshot shows, each id once per provisioner unless it failed
// (tried again in later cycles up to LOCAL_TALISMAN_MAX_EXTRACTION_ATTEMPTS). Lives for one
// watcher start, on the watcher thread only.
class LocalIconProvisioner final : public TalismanIconService {
 public:
  LocalIconProvisioner(RuntimeEventTarget events,
                       std::shared_ptr<assets::ClientAssetExtractor> extractor,
                       AssetRefreshPaths paths);
  // The RefreshResult as JSON.
  bj::object provision_talismans(const bj::value* snapshot) override;

 private:
  RefreshResult provision(const bj::value* snapshot);

  RuntimeEventTarget events_;
  std::shared_ptr<assets::ClientAssetExtractor> extractor_;
  AssetRefreshPaths paths_;
  std::set<std::int64_t> attempted_;
  std::map<std::int64_t, int> failure_counts_;
};

// The loop step's asset part: the three refreshes in order, then a new provisioner in args.run,
// with the services' client asset extractor (the game's own files when none was given). Never
// raises.
void refresh_client_assets_on_loop_start(WatchArgs& args);

}  // namespace velbrook::watcher
