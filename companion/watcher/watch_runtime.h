// The watch runtime: the watch loop on a thread of its own ("velbrook-watcher"), restarted after
// a crash with growing delays up to three times, each crash recorded durably; the degraded status
// the operator window shows; the only way the operator service changes the watcher (credential,
// file paths, start and stop); and the cached operator projection the window reads by revision.
//
// Lock order: the projection lock first, then the runtime lock. The projection builder may read
// the status (degraded_status, is_running) while the projection lock is held; the runtime never
// takes the projection lock while holding its own. No relay call is made under either lock: the
// relay observer runs before the projection lock is taken.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "companion/bridge/selection.h"
#include "companion/common/json.h"
#include "companion/common/time.h"
#include "companion/relay/credential_store.h"
#include "companion/relay/pairing.h"
#include "companion/watcher/event_log.h"
#include "companion/watcher/watch_args.h"

namespace velbrook::state_store {
class StateStoreRepository;
}

namespace velbrook::watcher {

namespace bj = boost::json;

inline constexpr std::array<double, 3> WATCHER_RESTART_DELAYS_SECONDS = {1, 2, 4};
inline constexpr int WATCHER_MAX_RESTART_ATTEMPTS = 3;
inline constexpr std::size_t WATCHER_LAST_ERROR_MAX_CHARS = 1000;
inline constexpr double OPERATOR_RELAY_HEALTH_INTERVAL_SECONDS = 20;
inline constexpr double OPERATOR_RELAY_HEALTH_INTERVAL_MIN_SECONDS = 15;
inline constexpr double OPERATOR_RELAY_HEALTH_INTERVAL_MAX_SECONDS = 30;
inline constexpr std::string_view WATCHER_THREAD_NAME = "velbrook-watcher";
inline constexpr std::string_view WATCHER_CRASHED_EVENT = "watcher_crashed";
inline constexpr std::string_view UPDATE_PATHS_WHILE_RUNNING_ERROR =
    "stop the game link before changing its paths";
inline constexpr std::string_view PROJECTION_NOT_OBJECT_ERROR =
    "operator projection builder must return a dict";

// The watcher's degraded status, as the operator window shows it.
struct DegradedStatus {
  bool restart_pending = false;
  bool permanent = false;
  int restart_attempts = 0;
  int max_restart_attempts = WATCHER_MAX_RESTART_ATTEMPTS;
  int crash_count = 0;
  std::string last_error;
  std::string crash_file;

  bool degraded() const { return restart_pending || permanent; }
  // degraded, restart_pending, permanent, restart_attempts, max_restart_attempts, crash_count,
  // last_error, crash_file.
  bj::object to_json() const;
};

// The watcher preparation. Construction: once per runtime (services that survive restarts).
// Loop start: before every run of the watch loop (asset refresh, fresh enrichment services).
// Single cycle: before the once command's cycle. Each installs what it prepares into the settings.
void apply_construction_preparation(WatchArgs& args);
void apply_loop_preparation(WatchArgs& args);
void apply_single_cycle_preparation(WatchArgs& args);

// "<kind>: <message>" of an exception, as crash records and the status show it.
std::string watcher_error_text(const std::exception_ptr& failure);

// watcher-crash.log in the folder of the state database (home expanded, made absolute); empty
// without a state database.
std::string watcher_crash_file_path(const std::string& state_db);

// {"status": "serving", "document": {...}}, {"status": "not_serving", "document": null} or
// {"status": "unknown", "document": null}: anything else an observer returns counts as unknown.
bj::object normalise_relay_observation(const bj::value& observation);

// Takes a credential into the authority (channel id also as the id the relay calls carry), or,
// with nothing, empties the channel, the relay and the token and fences it, remembering the origin.
// The caller holds the authority lock.
void apply_upload_credential(RelayAuthority& authority,
                             const std::optional<relay::UploadCredential>& credential);

// Builds the operator projection from the latest read (or null) and a copy of the relay
// observation; must return an object.
using ProjectionBuilder = std::function<bj::value(const bridge::SnapshotReadResult* latest_read,
                                                  const bj::object& relay_observation)>;
// Reads the state the relay serves (the operator service supplies it); may raise.
using RelayObserver = std::function<bj::value()>;

struct WatchRuntimeOptions {
  // The loop the thread runs; run_watch when empty. Tests put a failing loop here.
  std::function<int(WatchArgs&)> loop;
  // Waits a restart delay on the stop event and returns whether the stop event was set; a real
  // wait on the stop event when empty. Tests record the delays instead of sleeping.
  std::function<bool(StopEvent& stop_event, double seconds)> restart_wait;
};

class WatchRuntime {
 public:
  // Puts the repository, the credential store and the stop event into the settings, and the sink
  // when one is given, then applies the construction preparation.
  WatchRuntime(WatchArgs args, std::shared_ptr<state_store::StateStoreRepository> state_repository,
               std::shared_ptr<relay::CredentialStore> credential_store,
               std::shared_ptr<JsonlEventSink> event_sink, WatchRuntimeOptions options = {});
  ~WatchRuntime();
  WatchRuntime(const WatchRuntime&) = delete;
  WatchRuntime& operator=(const WatchRuntime&) = delete;

  // The settings. Change the relay authority only through update_credential and the paths only
  // through update_paths while the watcher may run.
  WatchArgs& args() { return args_; }
  const std::shared_ptr<StopEvent>& stop_event() const { return stop_event_; }

  // The item icon and ability metadata services the latest start of the loop installed (either
  // may be null), for readers on other threads: the settings' run state belongs to the watcher.
  struct RunEnrichment {
    std::shared_ptr<gamedata::ItemIconService> item_icons;
    std::shared_ptr<gamedata::AbilityMetadataService> ability_metadata;
  };
  RunEnrichment run_enrichment() const;

  std::string last_error() const;
  std::optional<int> last_exit_code() const;
  bool restart_pending() const;
  bool is_running() const;
  DegradedStatus degraded_status() const;

  // False when already running; otherwise resets the stop event and every status field and
  // starts the thread.
  bool start();
  // Sets the stop event, waits for the thread without a time limit, clears the error and the
  // restart state, rebuilds the projection; returns whether it was running.
  bool stop();
  // Waits for the thread. A recorded error is raised as BridgeError; otherwise the loop's exit
  // code, 1 when there is none.
  int wait();

  // Raises BridgeError while running.
  void update_paths(const std::string& log_path, const std::string& feedback_path);
  // Nothing: the authority is fenced (its origin remembered). A credential: ready to use. The
  // running loop uses the new values from its next use of them.
  void update_credential(const std::optional<relay::UploadCredential>& credential);

  // Installs the builder, the observer, the clock and the relay health interval (clamped to 15-30
  // s), and the two projection hooks in the settings.
  void configure_operator_projection(
      ProjectionBuilder builder, RelayObserver relay_observer, const time::Clock* clock = nullptr,
      double relay_health_interval_seconds = OPERATOR_RELAY_HEALTH_INTERVAL_SECONDS);
  // Returns the projection revision; never raises for a failing builder or observer.
  std::int64_t refresh_operator_projection(
      const bridge::SnapshotReadResult* snapshot_result = nullptr, bool observe_relay = false);
  // Rebuilds with the relay observed when the interval has passed; returns whether it did.
  bool refresh_relay_health_if_due(const bridge::SnapshotReadResult* snapshot_result = nullptr);

  // A deep copy of the document with `revision` set.
  bj::object operator_projection() const;
  std::int64_t operator_projection_revision() const;
  std::int64_t operator_projection_rebuild_count() const;
  double relay_health_interval_seconds() const;
  bj::object relay_observation() const;

 private:
  void thread_body();
  void capture_crash(const std::exception_ptr& failure, int attempt, std::optional<double> delay);
  void rebuild_projection_nonfatal() noexcept;
  bool is_running_locked() const;
  void join_thread();

  WatchArgs args_;
  std::shared_ptr<StopEvent> stop_event_ = std::make_shared<StopEvent>();
  WatchRuntimeOptions options_;

  // The runtime lock: status fields and the thread handle.
  mutable std::recursive_mutex lock_;
  std::mutex join_lock_;  // one joiner at a time; never held with the runtime lock
  std::thread thread_;
  bool alive_ = false;
  std::string last_error_;
  std::optional<int> last_exit_code_;
  int restart_attempts_ = 0;
  bool restart_pending_ = false;
  bool permanently_degraded_ = false;
  int crash_count_ = 0;
  std::string last_crash_file_;
  RunEnrichment run_enrichment_;

  // The projection lock: everything of the projection.
  mutable std::recursive_mutex projection_lock_;
  ProjectionBuilder projection_builder_;
  RelayObserver relay_observer_;
  const time::Clock* projection_clock_ = &time::system_clock();
  double relay_health_interval_seconds_ = OPERATOR_RELAY_HEALTH_INTERVAL_SECONDS;
  time::SteadyTime last_relay_observation_at_;
  bj::object relay_observation_;
  std::uint64_t relay_observations_started_ = 0;  // numbers each observation as it starts
  std::uint64_t relay_observation_kept_ = 0;      // the number of the one kept
  std::shared_ptr<const bridge::SnapshotReadResult> latest_read_;
  std::int64_t projection_revision_ = 0;
  bj::object projection_document_;
  std::int64_t projection_rebuild_count_ = 0;
};

}  // namespace velbrook::watcher
