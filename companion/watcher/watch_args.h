// The watcher's settings record, shared by the watch cycle, the watch loop, the runtime and the
// operator service: the command options, the authority to talk to the relay, the services that
// are installed into it, and the state that lives as long as one watch run (or longer).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companion/assets/client_assets.h"
#include "companion/bridge/reader.h"
#include "companion/common/json.h"
#include "companion/common/time.h"
#include "companion/gamedata/armory_client.h"
#include "companion/gamedata/enrichment.h"
#include "companion/watcher/event_log.h"
#include "companion/watcher/feedback.h"
#include "companion/watcher/public_state.h"
#include "companion/watcher/relay_publishing.h"
#include "companion/watcher/retention.h"

namespace velbrook::state_store {
class StateStoreRepository;
}

namespace velbrook::watcher {

namespace bj = boost::json;

inline constexpr double DEFAULT_INTERVAL_SECONDS = 2.0;
inline constexpr double DEFAULT_HEARTBEAT_SECONDS = 0.0;
inline constexpr std::int64_t DEFAULT_WORKER_WATCH_TAIL_BYTES = 131072;

// Set once to end the watch loop (or a restart delay); a condition variable, so waiting on it
// costs nothing and a stop is seen at once. Thread-safe.
class StopEvent {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    set_ = false;
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // Waits up to seconds (not at all when <= 0); returns whether the event is set.
  bool wait_for(double seconds) const {
    std::unique_lock lock(mutex_);
    if (seconds > 0) {
      changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
    }
    return set_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

// The talisman icon provisioner the watcher preparation installs beside the enrichment services
// (companion/gamedata/enrichment.h); optional like them.
class TalismanIconService {
 public:
  virtual ~TalismanIconService() = default;
  // Extracts the icons of talismans the snapshot shows that are not on disk yet (snapshot may be
  // null). Returns the refresh result; may raise, the caller absorbs it.
  virtual bj::object provision_talismans(const bj::value* snapshot) = 0;
};

// Called with the newest read (or null) and whether to observe the relay; returns the projection
// revision. Installed by the runtime; failures are the caller's to ignore.
using ProjectionPublisher = std::function<std::int64_t(const bridge::SnapshotReadResult*, bool)>;
// Called with the newest read (or null); returns whether the relay health was refreshed.
using RelayHealthRefresher = std::function<bool(const bridge::SnapshotReadResult*)>;

// (session id, snapshot sequence) of a snapshot already recorded in the state store.
using SnapshotIdentity = std::pair<std::string, std::int64_t>;

// The command options, fixed once parsed (the runtime changes the two paths only while the loop
// is stopped).
struct WatchOptions {
  std::string command;  // "once" or "watch"
  std::string log;
  std::string feedback_out;
  std::string state_db;
  std::int64_t ttl_seconds = DEFAULT_PUBLIC_STATE_TTL_SECONDS;
  std::string event_log;  // empty: none
  double interval_seconds = DEFAULT_INTERVAL_SECONDS;
  double heartbeat_seconds = DEFAULT_HEARTBEAT_SECONDS;  // 0: none
  std::int64_t watch_tail_bytes = DEFAULT_WORKER_WATCH_TAIL_BYTES;
  double publish_max_log_age = PUBLISH_MAX_LOG_AGE_SECONDS;
};

// What the watcher works with, set once by whoever builds the record (the runtime, the worker's
// command line, a test) and shared with the operator service. The character armory id resolver
// lives as long as the runtime; the other enrichment services belong to one watch run.
struct WatchServices {
  std::shared_ptr<state_store::StateStoreRepository> state_repository;  // opened on first use
  std::shared_ptr<JsonlEventSink> event_sink;                           // optional
  std::shared_ptr<StopEvent> stop_event;                                // optional
  http::HttpTransport* transport = nullptr;          // relay transport; the process's when null
  const time::Clock* clock = &time::system_clock();  // tests move time
  std::shared_ptr<gamedata::CharacterArmoryIdService> character_armory_id_resolver;  // optional
  // Reads the game client for the startup asset refresh and talisman provisioning; the loop's
  // preparation installs the one over the game's own files when none is given.
  std::shared_ptr<assets::ClientAssetExtractor> client_asset_extractor;  // optional
  // Where the enrichment services ask; with no address the preparation installs none of them.
  // The program's front ends set the armory build settings here.
  gamedata::ArmoryConnection armory;
  ProjectionPublisher operator_projection_publisher;     // optional
  RelayHealthRefresher operator_relay_health_refresher;  // optional
  // The bridge log reader (decode and schema caches, the once-written warnings) for the life of
  // the watcher; the operator service may share it.
  std::shared_ptr<bridge::Reader> reader = std::make_shared<bridge::Reader>();
};

// What one watch run owns (a start of the watch loop, or the once command's single cycle). The
// watcher preparation installs the run's enrichment services at each start; the loop resets the
// rest when it starts, except the upload health, which outlives restarts.
struct WatchRunState {
  std::shared_ptr<gamedata::ItemIconService> armory_icon_resolver;              // optional
  std::shared_ptr<gamedata::AbilityMetadataService> ability_metadata_resolver;  // optional
  std::shared_ptr<TalismanIconService> talisman_icon_provisioner;               // optional
  bool goodbye_close_immediate = true;
  bool preserve_public_state_for_reload_hello = false;
  std::shared_ptr<CorporealResistanceInference> resistance_inference;
  std::shared_ptr<CategoryRetention> category_retention;  // watch loop only
  std::shared_ptr<UploadFeedbackHealth> upload_health;    // watch loop only
  std::vector<std::string> watch_reasons;
  std::set<SnapshotIdentity> ingested_snapshot_identities;
  // A clear the relay has not confirmed yet: it is made again, whatever later blocks publishing,
  // until a clear is confirmed or a confirmed upload replaces the state. Outlives restarts.
  bool clear_owed = false;
};

// The watcher's relay authority (credential, fence, relay settings and the clear event memory)
// with the lock that guards it. The operator service changes it from its own thread (through the
// runtime) while the watcher uses it, so every access is one short critical section and no relay
// call is ever made under the lock: a relay call works on a copy taken with take() and hands back
// what the call changed with commit(), which is refused when the authority was changed meanwhile
// (the operator's newer credential wins; the watcher sees the change at its next poll). Never
// take the runtime's lock while holding this one: update() and read() run their callable under
// it, so the callable makes no call and touches nothing else that locks.
class SharedRelayAuthority {
 public:
  // A copy and the generation it was taken at; the generation moves with every update.
  struct Copy {
    RelayAuthority authority;
    std::uint64_t generation = 0;
  };

  SharedRelayAuthority() = default;
  SharedRelayAuthority(const SharedRelayAuthority& other) : SharedRelayAuthority(other.take()) {}
  SharedRelayAuthority& operator=(const SharedRelayAuthority& other) {
    if (this != &other) {
      Copy copy = other.take();
      std::lock_guard lock(mutex_);
      authority_ = std::move(copy.authority);
      ++generation_;
    }
    return *this;
  }

  Copy take() const {
    std::lock_guard lock(mutex_);
    return {authority_, generation_};
  }
  RelayAuthority get() const { return take().authority; }
  std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  // Runs read(const RelayAuthority&) under the lock and returns its result.
  template <class Read>
  decltype(auto) read(Read&& read) const {
    std::lock_guard lock(mutex_);
    return std::forward<Read>(read)(std::as_const(authority_));
  }
  // Runs change(RelayAuthority&) under the lock, moves the generation on and returns its result.
  template <class Change>
  decltype(auto) update(Change&& change) {
    std::lock_guard lock(mutex_);
    ++generation_;
    return std::forward<Change>(change)(authority_);
  }
  // Stores a copy that a call changed, unless the authority moved on since the copy was taken.
  // Returns whether it stored it.
  bool commit(const Copy& changed) {
    std::lock_guard lock(mutex_);
    if (changed.generation != generation_) return false;
    authority_ = changed.authority;
    ++generation_;
    return true;
  }

 private:
  explicit SharedRelayAuthority(Copy copy) : authority_(std::move(copy.authority)) {}

  mutable std::mutex mutex_;
  RelayAuthority authority_;
  std::uint64_t generation_ = 0;
};

struct WatchArgs {
  WatchOptions options;
  WatchServices services;

  // Also holds ebs_credential_file, the credential store, relay_timeout_seconds,
  // relay_event_generation and the two clear event signatures.
  SharedRelayAuthority relay;

  WatchRunState run;

  const time::Clock& now() const { return services.clock ? *services.clock : time::system_clock(); }
  // Where this record's events go: the sink, else event_log, else nowhere.
  RuntimeEventTarget event_target() const {
    RuntimeEventTarget target;
    target.event_sink = services.event_sink.get();
    target.event_log = options.event_log;
    target.state_db = options.state_db;
    target.clock = &now();
    return target;
  }
};

}  // namespace velbrook::watcher
