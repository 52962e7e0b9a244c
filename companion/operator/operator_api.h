// OperatorApi: the one object behind the operator window. It owns the settings, the credential
// store, the state store repository, the process's event sink and the one in-process watcher
// (a WatchRuntime, which also caches the operator projection), all for the life of the window.
//
// Operations raise on failure (the setup's answer ok false instead, with the setup status); the
// dispatcher is what the page and the development host call, and it turns every failure into
// {"error": text}. The serialised operations (service control, pairing, setup and the install
// root, application start, shutdown) run one at a time under the re-entrant lifecycle lock; the
// others run beside them. No result, event or settings file ever holds a token.
//
// Locks: the lifecycle lock is never taken by the watcher thread, so an operation may stop the
// watcher while holding it. The small state lock guards the fields the projection reads and is
// never held while calling another component.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/base/errors.h"
#include "companion/common/json.h"
#include "companion/gamedata/armory_client.h"
#include "companion/operator/folder_picker.h"
#include "companion/operator/operator_paths.h"
#include "companion/operator/pairing_flow.h"
#include "companion/operator/projection.h"
#include "companion/operator/public_state_clear.h"
#include "companion/operator/relay_observation.h"
#include "companion/operator/settings.h"
#include "companion/operator/setup_flow.h"
#include "companion/relay/pairing.h"

namespace velbrook::relay {
class CredentialStore;
}
namespace velbrook::state_store {
class StateStoreRepository;
}
namespace velbrook::watcher {
class JsonlEventSink;
class WatchRuntime;
}  // namespace velbrook::watcher
namespace velbrook::bridge {
struct SnapshotReadResult;
}

namespace velbrook::operator_service {

namespace bj = boost::json;

// A refusal of the service itself (closing, no credential, a browser that refused).
VELBROOK_ERROR_KIND_WITH_CODE(OperatorError, ErrorCode::unavailable, false);

inline constexpr std::string_view SERVICE_ACTION_EVENT = "operator_service_action";
inline constexpr std::string_view APP_START_EVENT = "operator_app_start";
inline constexpr std::string_view APP_CLOSE_EVENT = "operator_app_close";
inline constexpr std::string_view APP_CLOSE_CLEAR_ACTION = "operator_app_close";
// Written once at start when developer overrides (VELBROOK_EXTRA_CA_FILE among them) are in force.
inline constexpr std::string_view DEVELOPER_OVERRIDES_EVENT = "developer_overrides_applied";

inline constexpr std::string_view CLOSING_ERROR = "operator app is closing";
inline constexpr std::string_view CONNECT_BEFORE_START_ERROR =
    "Connect Twitch before starting the game link.";
// The projection of a paired channel while no credential may be used for it (a disconnect not
// finished, a replacement awaiting recovery).
inline constexpr std::string_view CHANNEL_NEEDS_CREDENTIAL_ERROR =
    "Connect Twitch before changing channel state.";
inline constexpr std::string_view BROWSER_REFUSED_DOWNLOAD_ERROR =
    "the browser did not accept the Companion download URL";
inline constexpr std::string_view BROWSER_REFUSED_DASHBOARD_ERROR =
    "the browser did not accept the Twitch dashboard URL";
inline constexpr std::string_view DISCONNECT_UNFINISHED_MESSAGE =
    "Publishing is stopped. Retry Disconnect to finish revoking the relay credential.";
inline constexpr std::string_view PREVIEW_UNAVAILABLE_ERROR = "The Overlay preview is unavailable.";
inline constexpr std::string_view INTERRUPTED_REPLACEMENT_MESSAGE =
    "An interrupted Twitch replacement needs recovery. Publishing stays stopped so an older "
    "connection is not reused.";

struct OperatorApiOptions {
  // Opens an address in the user's browser; the platform's default browser when empty.
  std::function<bool(const std::string& url)> open_browser;
  // Where new pairings are made and how the pairing calls reach the relay.
  PairingFlowOptions pairing;
  // Whether the game client runs (raises when that cannot be told); the platform's process
  // inspection when empty.
  std::function<bool()> game_client_running;
  // Where the watcher's enrichment resolvers ask the armory: the build settings' address and icon
  // hosts when not given; an empty address installs no resolver.
  std::optional<gamedata::ArmoryConnection> armory;
};

class OperatorApi {
 public:
  // Builds the service in its fixed order: settings, credential store and marker, active and
  // staged credential, state folder and repository, event sink (and in it the developer
  // overrides in force, when there are any), watcher with the usable credential, projection
  // builder and relay observer, projection. Raises StartupError for an empty VERSION file and
  // the repository's errors (a database of another schema).
  explicit OperatorApi(OperatorPaths paths, OperatorApiOptions options = {});
  ~OperatorApi();
  OperatorApi(const OperatorApi&) = delete;
  OperatorApi& operator=(const OperatorApi&) = delete;

  // ---- operations of the page ----
  // The cached projection with its revision; neither ever rebuilds it.
  bj::object get_state() const;
  std::int64_t get_state_revision() const;
  // Rebuilds with the relay observed; returns the new revision.
  std::int64_t refresh_state();

  // Service control (serialised). Each returns the service action record it wrote; a failure
  // after the operation began is recorded with ok false (stop_services records none) and raised.
  bj::object start_services();
  bj::object stop_services();
  bj::object restart_services();
  // The argument is checked here, not by the caller, so that a refused value is recorded like
  // any other failure of the action.
  bj::object watcher_set(const bj::value& enabled);

  // The verified database backup: backup_path, bytes, schema_version, integrity.
  bj::object backup_now();
  // Writes the streamer's content to out_path (the default export file when none or empty);
  // returns export_path and tables (rows per table).
  bj::object export_content(const std::optional<std::string>& out_path);
  // available_version: the newer version the public site names, or null. One request per run
  // however many ask; null once the shutdown has begun.
  bj::object get_update_status();
  // Opens the built-in download page; returns ok.
  bj::object open_companion_download();

  // Twitch pairing (serialised): each returns the public pairing status; only start raises, for
  // the refusals before a pairing begins.
  bj::object start_twitch_pairing();
  bj::object poll_twitch_pairing();
  bj::object cancel_twitch_pairing();
  bj::object recover_twitch_replacement();
  bj::object disconnect_twitch();
  // Opens the built-in Twitch extensions dashboard; returns ok and url.
  bj::object open_twitch_extensions();
  // Opens the overlay preview window through the opener the shell bound (ok and reused), or
  // answers error: the closing text of overlay_preview.h once the shutdown began, the unavailable
  // text without an opener, the opener's failure as text.
  bj::object open_overlay_preview();
  // First-run setup and the install root (all but the status serialised; results in
  // setup_flow.h). Paths arrive checked and trimmed; current_path as given.
  bj::object get_setup_status() const;
  bj::object setup_set_game_root(const std::string& path);
  bj::object setup_auto_detect_game_root();
  bj::object setup_browse_game_root();
  bj::object setup_sync_addon();
  bj::object setup_acknowledge_addon_enabled();
  bj::object setup_finish();
  bj::object set_config(const std::string& install_root);
  bj::object browse_game_root(const std::optional<std::string>& current_path);
  // Characters, sharing and the channel policy (results in character_actions.h). The changes
  // need a usable credential and rebuild the projection afterwards, observing the relay (merging
  // does not). Keys arrive checked and trimmed, except those noted.
  bj::object approve(const std::string& key);
  bj::object unapprove(const std::string& key);
  bj::object delete_character(const std::string& key);
  bj::array merge_candidates(const std::string& key);
  bj::object merge(const std::string& key, const std::string& into_key);
  bj::object set_publishing(bool enabled);
  // observed_key as given: trimmed here, and none or blank lists the channel's rows.
  bj::array sharing_for(const std::optional<std::string>& observed_key);
  // observed_key as given: when there is one it must hold more than blanks.
  bj::object sharing_set(const std::string& category, bool is_public,
                         const std::optional<std::string>& observed_key);
  bj::object sharing_reset(const std::string& category,
                           const std::optional<std::string>& observed_key);
  bj::array channel_policy();
  bj::object channel_policy_preview(const std::string& category, bool proposed_is_public);
  // The public state viewers would get from the newest snapshot now (ok, state), or error with
  // the words the preview window shows; sends, writes and starts nothing (overlay_preview.h).
  bj::object get_overlay_preview_document();

  // ---- operations of the shell only ----
  // What opens (or brings up) the preview window and answers ok and reused; called on the
  // page's calling thread. Bind it before the page can call.
  using PreviewOpener = std::function<bj::object()>;
  void bind_preview_opener(PreviewOpener opener);
  // Binds the window's folder dialog: from then on the setup says browsing is supported and the
  // browse operations open it.
  void bind_folder_picker(std::shared_ptr<FolderPicker> picker);
  // Starts the watcher when a usable credential exists, writes "operator_app_start" and returns
  // it (serialised).
  bj::object log_application_start();
  // Writes an application event: event, logged_utc, channel_login, log, feedback, then fields.
  // Failures to write are ignored. Returns the record.
  bj::object log_application_event(std::string_view event, const bj::object& fields = {});
  // Stops the watcher, clears the relay when it stopped cleanly and a usable credential exists,
  // writes "operator_app_close" and returns it (serialised); an update check under way answers
  // null at once. Every later call returns {"closed": true} and does nothing.
  bj::object shutdown();

  // ---- facts ----
  bool is_closing() const { return closing_; }

 private:
  struct Facts;
  Facts facts() const;
  bj::object application_event(std::string_view event, const Facts& facts) const;
  void emit(const bj::object& record) const;

  // The active credential, when nothing fences it; raises the store's errors while loading.
  std::optional<relay::UploadCredential> usable_credential() const;
  std::optional<relay::UploadCredential> usable_credential_nonfatal() const noexcept;
  void ensure_watcher_runs();
  // What a character action acts with; raises "Connect Twitch before changing channel state."
  // without a usable credential.
  OperatorContext operator_context() const;
  // The lobby document of the current bridge log.
  bj::object scan_current_lobby() const;
  void refuse_when_closing() const;
  // Runs one service action: its body returns the action's own fields. Writes the record (ok
  // true, or ok false with the failure's text when record_failure), rebuilds the projection.
  bj::object service_action(std::string_view action, bool record_failure,
                            const std::function<bj::object()>& body);
  bj::object service_action_record(std::string_view action, bool ok, std::string_view error) const;
  void rebuild_projection(bool observe_relay);
  bj::object with_projection_rebuilt(bj::object pairing_status);

  // The projection builder attached to the runtime: gathers the build's inputs, and writes the
  // relay's serving transitions. The runtime runs one build at a time.
  bj::value build_projection(const bridge::SnapshotReadResult* latest_read,
                             const bj::object& relay_observation);
  void note_serving_transition(const bj::object& relay_observation);
  // The public pairing status as the page may see it, from the stored credential's state.
  bj::object safe_pairing_status() const;
  // What the pairing transaction changes in the service, and the settings it saves.
  PairingHooks pairing_hooks();
  // What the setup reads and changes in the service.
  SetupHooks setup_hooks();
  // Writes the settings file: with the given install root and progress record, or with the
  // service's own values.
  bool write_settings(const std::string& install_root,
                      const FirstRunSetup& progress) const noexcept;
  bool save_settings() noexcept;
  // Writes the settings file with this install root and progress record, and only once that
  // worked makes them the service's: no reader ever sees a root the file does not hold.
  bool commit_setup_settings(const std::string& install_root,
                             const FirstRunSetup& progress) noexcept;

  const OperatorPaths paths_;
  const OperatorApiOptions options_;
  const std::string version_;
  // The overrides in force for this run, as the page's banner lists them.
  const std::vector<std::string> developer_overrides_;
  UpdateCheck update_check_;

  std::recursive_mutex lifecycle_lock_;
  std::atomic<bool> closing_{false};

  // Guards everything below up to the components.
  mutable std::mutex state_lock_;
  std::string install_root_;
  std::string channel_login_;
  std::string channel_id_;
  bool twitch_credential_disabled_ = false;
  FirstRunSetup first_run_setup_;
  ServingTransitions serving_transitions_;

  std::shared_ptr<relay::CredentialStore> credential_store_;
  // Before the runtime, whose thread reads the pairing status.
  std::unique_ptr<PairingFlow> pairing_;
  std::mutex preview_opener_lock_;
  PreviewOpener preview_opener_;
  std::unique_ptr<SetupFlow> setup_;
  std::shared_ptr<state_store::StateStoreRepository> state_repository_;
  std::shared_ptr<watcher::JsonlEventSink> event_sink_;
  // Last, so it goes first: its thread calls back into this object.
  std::unique_ptr<watcher::WatchRuntime> watcher_runtime_;
};

}  // namespace velbrook::operator_service
