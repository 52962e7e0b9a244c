/*
 * Runs the watch loop on a thread of its own, restarts it after a failure a limited number of
 * times, and keeps a JSON projection of the state for the operator window. start() collects a
 * finished thread and launches thread_body(), which prepares the settings, runs the loop and, when
 * something throws, records the crash and waits before the next try. stop() sets the stop event
 * shared with the loop, joins the thread and clears the error state. One lock guards the thread
 * and crash state, another the projection and relay observation, and a third makes joins take
 * turns. Projection rebuilds run after the crash-state lock is released, so a builder may ask for
 * degraded_status().
 */
#include "companion/watcher/watch_runtime.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "companion/base/errors.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/gamedata/ability_metadata_resolver.h"
#include "companion/gamedata/character_armory_ids.h"
#include "companion/gamedata/item_icon_resolver.h"
#include "companion/platform/env.h"
#include "companion/platform/process_control.h"
#include "companion/state/state_store/repository.h"
#include "companion/watcher/asset_refresh.h"
#include "companion/watcher/nonfatal.h"
#include "companion/watcher/watch_loop.h"

namespace velbrook::watcher {

namespace {

std::string bounded_error(std::string_view text) {
  return unicode::truncate(text, WATCHER_LAST_ERROR_MAX_CHARS);
}

// An exception_ptr can't be inspected directly, so the failure is thrown again to reach its type.
// Something that isn't a std::exception has no details to trace and gets the plain error text
// instead.
std::string traceback_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return bounded_exception_traceback(e);
  } catch (...) {
    return bound_traceback_text(watcher_error_text(failure));
  }
}

}  // namespace

namespace {

// Fills in the connection alone; the other options keep the defaults of their type. Works for an
// options type that has a `connection` member.
template <typename Options>
Options asking(const gamedata::ArmoryConnection& armory) {
  Options options;
  options.connection = armory;
  return options;
}

// The character armory id resolver lives as long as the runtime: it is made once, with the cache
// beside the state database, and kept across restarts. Without a state database or an armory
// address there is none, which every user of the settings allows for.
void install_character_armory_id_resolver(WatchArgs& args) {
  // An existing resolver is left alone, so calling this before every run costs nothing after the
  // first success.
  if (args.services.character_armory_id_resolver || args.options.state_db.empty() ||
      args.services.armory.graphql_url.empty())
    return;
  args.services.character_armory_id_resolver =
      std::make_shared<gamedata::CharacterArmoryIdResolver>(
          gamedata::character_armory_id_cache_path(args.options.state_db),
          asking<gamedata::CharacterArmoryIdResolverOptions>(args.services.armory));
}

// Fresh item icon and ability metadata resolvers for one run; their caches carry what earlier
// runs learned. Without a state database or an armory address there are none.
void install_run_enrichment(WatchArgs& args) {
  // Dropped before the early return, so a run without a database or armory address doesn't go on
  // with the resolvers of the run before it.
  args.run.armory_icon_resolver.reset();
  args.run.ability_metadata_resolver.reset();
  if (args.options.state_db.empty() || args.services.armory.graphql_url.empty()) return;
  args.run.armory_icon_resolver = std::make_shared<gamedata::ArmoryIconResolver>(
      gamedata::armory_icon_cache_path(args.options.state_db),
      asking<gamedata::ArmoryIconResolverOptions>(args.services.armory));
  args.run.ability_metadata_resolver = std::make_shared<gamedata::AbilityMetadataResolver>(
      gamedata::ability_metadata_cache_path(args.options.state_db),
      asking<gamedata::AbilityMetadataResolverOptions>(args.services.armory));
}

}  // namespace

// Every step makes the state database's generated folder the one readers look in first and
// installs the character armory id resolver; the loop and single-cycle steps also install the
// run's item icon and ability metadata resolvers, and the loop step refreshes the client assets
// and installs the talisman provisioner.
void apply_construction_preparation(WatchArgs& args) {
  use_generated_folder_of(args.options);
  install_character_armory_id_resolver(args);
}
void apply_loop_preparation(WatchArgs& args) {
  use_generated_folder_of(args.options);
  install_character_armory_id_resolver(args);
  install_run_enrichment(args);
  refresh_client_assets_on_loop_start(args);
}
void apply_single_cycle_preparation(WatchArgs& args) {
  use_generated_folder_of(args.options);
  install_character_armory_id_resolver(args);
  install_run_enrichment(args);
}

// Gives "kind: message" for a std::exception and a fixed text for anything else, so the result is
// never empty. wait() relies on that: an empty last error means no failure.
std::string watcher_error_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return error_kind(e) + ": " + e.what();
  } catch (...) {
    return "UnknownError: a non-standard exception";
  }
}

// Places the crash file in the folder of the state database. With HOME set to /home/u,
// "~/data/state.db" becomes /home/u/data/state.db and the crash file lands in /home/u/data. An
// empty path gives an empty result, which capture_crash() takes as "write no file".
std::string watcher_crash_file_path(const std::string& state_db) {
  if (state_db.empty()) return {};
  std::string path = state_db;
  // Only a lone "~" or a leading "~/" is expanded; "~name/x" stays as written, and so does the
  // tilde when HOME is unset or empty.
  if (path == "~" || path.rfind("~/", 0) == 0) {
    auto home = platform::Env::system().variable("HOME");
    if (home && !home->empty()) path = *home + path.substr(1);
  }
  // The error_code form doesn't throw on a file system error, which matters because this runs
  // while a crash is being handled. An empty answer falls back to the path as given.
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  if (absolute.empty()) absolute = path;
  return (absolute.parent_path() / WATCHER_CRASH_FILENAME).string();
}

bj::object DegradedStatus::to_json() const {
  return bj::object{{"degraded", degraded()},
                    {"restart_pending", restart_pending},
                    {"permanent", permanent},
                    {"restart_attempts", restart_attempts},
                    {"max_restart_attempts", max_restart_attempts},
                    {"crash_count", crash_count},
                    {"last_error", last_error},
                    {"crash_file", crash_file}};
}

// Reduces an answer to one of three shapes, so readers needn't check for contradictions. "serving"
// counts only with an object as document, "not_serving" only with a null or absent one; {"status":
// "not_serving", "document": {}} therefore becomes "unknown" with a null document.
bj::object normalise_relay_observation(const bj::value& observation) {
  const bj::value* status = value::member(observation, "status");
  const bj::value* document = value::member(observation, "document");
  if (status && status->is_string()) {
    if (status->as_string() == "serving" && document && document->is_object())
      return bj::object{{"status", "serving"}, {"document", *document}};
    if (status->as_string() == "not_serving" && (!document || document->is_null()))
      return bj::object{{"status", "not_serving"}, {"document", nullptr}};
  }
  return bj::object{{"status", "unknown"}, {"document", nullptr}};
}

void apply_upload_credential(RelayAuthority& authority,
                             const std::optional<relay::UploadCredential>& credential) {
  if (!credential) {
    // Has to come before the clearing below, while the authority still holds its relay address and
    // channel.
    remember_fenced_relay_origin(authority);
    authority.channel_id.clear();
    authority.channel_login.clear();
    authority.relay_url.clear();
    authority.relay_token.clear();
    authority.ebs_channel_id.clear();
    // Set along with the emptied fields, so the absence of a credential is an explicit state and
    // not just a set of blank strings.
    authority.ebs_credential_disabled = true;
    return;
  }
  adopt_upload_credential(authority, *credential);
}

WatchRuntime::WatchRuntime(WatchArgs args,
                           std::shared_ptr<state_store::StateStoreRepository> state_repository,
                           std::shared_ptr<relay::CredentialStore> credential_store,
                           std::shared_ptr<JsonlEventSink> event_sink, WatchRuntimeOptions options)
    : args_(std::move(args)), options_(std::move(options)) {
  args_.services.state_repository = std::move(state_repository);
  args_.relay.update([&](RelayAuthority& a) { a.credential_store = std::move(credential_store); });
  // The loop gets the runtime's own event, so a set() in stop() or the destructor ends its poll
  // wait as well as the restart wait.
  args_.services.stop_event = stop_event_;
  if (event_sink) args_.services.event_sink = std::move(event_sink);
  // Until a relay observation has been made, the projection reports the relay as "unknown".
  relay_observation_ = normalise_relay_observation(nullptr);
  last_relay_observation_at_ = projection_clock_->monotonic();
  apply_construction_preparation(args_);
}

// The thread works on this object's members, so it must have ended before they are destroyed;
// destroying a joinable std::thread would also terminate the process.
WatchRuntime::~WatchRuntime() {
  stop_event_->set();
  join_thread();
}

// Call with lock_ held. Both parts are needed: a thread that ended on its own stays joinable until
// it is collected, and alive_ alone says nothing once join_thread() has taken the thread away.
bool WatchRuntime::is_running_locked() const { return thread_.joinable() && alive_; }

std::string WatchRuntime::last_error() const {
  std::lock_guard lock(lock_);
  return last_error_;
}

std::optional<int> WatchRuntime::last_exit_code() const {
  std::lock_guard lock(lock_);
  return last_exit_code_;
}

bool WatchRuntime::restart_pending() const {
  std::lock_guard lock(lock_);
  return restart_pending_;
}

// Hands out shared pointers, so a caller can go on using the resolvers of one run after a restart
// has put new ones in place.
WatchRuntime::RunEnrichment WatchRuntime::run_enrichment() const {
  std::lock_guard lock(lock_);
  return run_enrichment_;
}

bool WatchRuntime::is_running() const {
  std::lock_guard lock(lock_);
  return is_running_locked();
}

DegradedStatus WatchRuntime::degraded_status() const {
  std::lock_guard lock(lock_);
  DegradedStatus status;
  status.restart_pending = restart_pending_;
  status.permanent = permanently_degraded_;
  status.restart_attempts = restart_attempts_;
  status.crash_count = crash_count_;
  status.last_error = last_error_;
  status.crash_file = last_crash_file_;
  return status;
}

// Moves the thread out under lock_ but joins without it, because thread_body() needs lock_ to
// finish. join_lock_ is held throughout, so a second caller returns only once the first join is
// complete, even though it finds no thread itself. Must not be called from the watcher thread,
// which can't join itself.
void WatchRuntime::join_thread() {
  std::lock_guard joining(join_lock_);
  std::thread finished;
  {
    std::lock_guard lock(lock_);
    finished = std::move(thread_);
  }
  if (finished.joinable()) finished.join();
}

bool WatchRuntime::start() {
  {
    std::lock_guard lock(lock_);
    if (is_running_locked()) return false;
  }
  join_thread();  // a thread that ended on its own is still to be collected
  // lock_ was free during the join, so another start() may have won meanwhile; hence the second
  // check.
  std::lock_guard lock(lock_);
  if (is_running_locked()) return false;
  // Cleared only after the old thread has been joined, since an earlier clear could take the stop
  // signal away from a loop that hasn't seen it yet.
  stop_event_->clear();
  last_error_.clear();
  last_exit_code_.reset();
  restart_attempts_ = 0;
  restart_pending_ = false;
  permanently_degraded_ = false;
  crash_count_ = 0;
  last_crash_file_.clear();
  // Set before the thread exists and under lock_, which thread_body() needs to reset it; a loop
  // that ends at once can't have its false overwritten.
  alive_ = true;
  // Not detached: the process (and stop) wait for this thread so no cycle is cut off mid-write.
  thread_ = std::thread([this] { thread_body(); });
  return true;
}

bool WatchRuntime::stop() {
  // Asked before the stop event is set: a loop that ends at once would otherwise look as if it
  // had never run.
  bool was_running = is_running();
  stop_event_->set();
  join_thread();
  {
    // A crash during the stop is recorded as permanent, because no restart follows it, so these
    // fields are cleared after the join. The exit code, the crash count and the crash file path
    // remain readable until the next start().
    std::lock_guard lock(lock_);
    last_error_.clear();
    restart_attempts_ = 0;
    restart_pending_ = false;
    permanently_degraded_ = false;
  }
  rebuild_projection_nonfatal();
  return was_running;
}

// Blocks until the loop ends by itself or through stop(); it doesn't ask it to end. A remaining
// error is thrown, and without an exit code, as when nothing was ever started, the answer is 1.
int WatchRuntime::wait() {
  join_thread();
  std::lock_guard lock(lock_);
  if (!last_error_.empty()) throw BridgeError(ErrorCode::unavailable, last_error_);
  return last_exit_code_.value_or(1);
}

// Refused during a run because the loop reads these settings without taking lock_.
void WatchRuntime::update_paths(const std::string& log_path, const std::string& feedback_path) {
  std::lock_guard lock(lock_);
  if (is_running_locked())
    throw BridgeError(ErrorCode::unavailable, std::string(UPDATE_PATHS_WHILE_RUNNING_ERROR));
  args_.options.log = log_path;
  args_.options.feedback_out = feedback_path;
}

// Allowed during a run, unlike update_paths(), as the change goes through the relay's update(). An
// empty credential clears the relay access.
void WatchRuntime::update_credential(const std::optional<relay::UploadCredential>& credential) {
  std::lock_guard lock(lock_);
  args_.relay.update([&](RelayAuthority& a) { apply_upload_credential(a, credential); });
}

void WatchRuntime::thread_body() {
  platform::set_current_thread_name(WATCHER_THREAD_NAME);
  for (;;) {
    try {
      // Inside the try and repeated for each run: a failing preparation is recorded and retried
      // like a failure of the loop, and a restarted run gets fresh enrichment resolvers.
      apply_loop_preparation(args_);
      {
        std::lock_guard lock(lock_);
        run_enrichment_ = {args_.run.armory_icon_resolver, args_.run.ability_metadata_resolver};
      }
      // A normal return ends the thread whatever the code is; only an exception leads to a
      // restart.
      int code = options_.loop ? options_.loop(args_) : run_watch(args_);
      {
        std::lock_guard lock(lock_);
        last_exit_code_ = code;
        restart_pending_ = false;
        permanently_degraded_ = false;
      }
      rebuild_projection_nonfatal();
      break;
    } catch (...) {
      std::exception_ptr failure = std::current_exception();
      int used;
      {
        std::lock_guard lock(lock_);
        used = restart_attempts_;
      }
      // Restarts count from start(), not from the last good run: a watcher that keeps failing
      // ends degraded instead of restarting for ever.
      std::optional<double> delay;
      int attempt = used;
      // After a fresh start the first crash finds used = 0, so it becomes attempt 1 and waits for
      // entry 0 of the delay table. Once used equals the maximum, or a stop was requested, delay
      // stays empty and the attempt number doesn't grow. The table needs an entry for each allowed
      // attempt.
      if (!stop_event_->is_set() && used < WATCHER_MAX_RESTART_ATTEMPTS) {
        attempt = used + 1;
        delay = WATCHER_RESTART_DELAYS_SECONDS[static_cast<std::size_t>(used)];
      }
      // Recorded before the wait, so the operator window can show the pending restart while the
      // delay runs.
      capture_crash(failure, attempt, delay);
      if (!delay) break;
      bool stopped = options_.restart_wait ? options_.restart_wait(*stop_event_, *delay)
                                           : stop_event_->wait_for(*delay);
      if (stopped) break;
      {
        // The restart attempts and crash count are left as they are; clearing them here would lift
        // the limit on restarts.
        std::lock_guard lock(lock_);
        restart_pending_ = false;
        permanently_degraded_ = false;
        last_error_.clear();
      }
      rebuild_projection_nonfatal();
    }
  }
  std::lock_guard lock(lock_);
  alive_ = false;
}

// Called from the watcher thread without lock_. An empty delay means that no restart follows,
// which the record and the status both show as permanently degraded.
void WatchRuntime::capture_crash(const std::exception_ptr& failure, int attempt,
                                 std::optional<double> delay) {
  const std::string error = bounded_error(watcher_error_text(failure));
  std::string traceback;
  // Building the traceback may itself fail; the short error text then stands in for it, so the
  // crash is still recorded.
  try {
    traceback = traceback_of(failure);
  } catch (...) {
    traceback = error;
  }
  const std::string crash_file = watcher_crash_file_path(args_.options.state_db);
  bj::object record = event_record(WATCHER_CRASHED_EVENT, args_.now());
  record["event_type"] = WATCHER_CRASHED_EVENT;
  record["ok"] = false;
  record["error"] = error;
  record["traceback"] = traceback;
  record["restart_attempt"] = attempt;
  record["max_restart_attempts"] = WATCHER_MAX_RESTART_ATTEMPTS;
  record["restart_pending"] = delay.has_value();
  record["restart_delay_seconds"] = delay ? bj::value(*delay) : bj::value();
  record["permanently_degraded"] = !delay.has_value();
  record["crash_file"] = crash_file;
  {
    // The status is updated before the writes below, so it is right even if they fail or take
    // long.
    std::lock_guard lock(lock_);
    last_error_ = error;
    last_exit_code_.reset();
    restart_attempts_ = attempt;
    restart_pending_ = delay.has_value();
    permanently_degraded_ = !delay.has_value();
    ++crash_count_;
    last_crash_file_ = crash_file;
  }
  // Each record of the crash is worth having on its own: one failing write skips only itself.
  try {
    if (!crash_file.empty()) write_watcher_crash_file(crash_file, record);
  } catch (...) {
  }
  try {
    if (args_.services.state_repository)
      args_.services.state_repository->registry().record_operator_event(record);
  } catch (...) {
  }
  try {
    emit_runtime_event(args_.event_target(), record);
  } catch (...) {
  }
  rebuild_projection_nonfatal();
}

// Called on the crash path and at the end of a run, where an escaping exception would end the
// process because of noexcept; run_nonfatal takes the failure and, with none(), it goes
// unreported.
void WatchRuntime::rebuild_projection_nonfatal() noexcept {
  run_nonfatal(args_.event_target(), FailureReport::none(),
               [this] { refresh_operator_projection(); });
}

void WatchRuntime::configure_operator_projection(ProjectionBuilder builder,
                                                 RelayObserver relay_observer,
                                                 const time::Clock* clock,
                                                 double relay_health_interval_seconds) {
  std::lock_guard lock(projection_lock_);
  projection_builder_ = std::move(builder);
  relay_observer_ = std::move(relay_observer);
  projection_clock_ = clock ? clock : &time::system_clock();
  relay_health_interval_seconds_ =
      std::clamp(relay_health_interval_seconds, OPERATOR_RELAY_HEALTH_INTERVAL_MIN_SECONDS,
                 OPERATOR_RELAY_HEALTH_INTERVAL_MAX_SECONDS);
  // Restarted from the new clock, since monotonic times of two different clocks can't be compared.
  last_relay_observation_at_ = projection_clock_->monotonic();
  // The hooks hold a bare `this`. They live in args_, which this object owns, so a copy of the
  // settings that carries them must not be used after the runtime is gone.
  args_.services.operator_projection_publisher = [this](const bridge::SnapshotReadResult* read,
                                                        bool observe) {
    return refresh_operator_projection(read, observe);
  };
  args_.services.operator_relay_health_refresher = [this](const bridge::SnapshotReadResult* read) {
    return refresh_relay_health_if_due(read);
  };
}

// Takes the optional relay observation first, then stores the new inputs and rebuilds the document
// under the projection lock. Returns the revision, which rises only when the content differs: a
// first build gives 1, an identical second build leaves 1 and a changed third gives 2, while the
// rebuild count reaches 3.
std::int64_t WatchRuntime::refresh_operator_projection(
    const bridge::SnapshotReadResult* snapshot_result, bool observe_relay) {
  // The observer reads the relay, which may take the whole relay time-out: it runs outside the
  // projection lock, so the operator window's reads never wait for the relay.
  std::optional<bj::object> observed;
  std::uint64_t observation = 0;
  if (observe_relay) {
    RelayObserver observer;
    {
      // The number is given out when the observation starts, not when it answers. If number 2
      // answers before number 1, 2 is kept and the late 1 fails the comparison further down.
      std::lock_guard lock(projection_lock_);
      observer = relay_observer_;
      observation = ++relay_observations_started_;
    }
    if (observer) {
      bj::value answer;
      try {
        answer = observer();
      } catch (...) {
        answer = nullptr;  // counts as unknown
      }
      observed = normalise_relay_observation(answer);
    }
  }
  std::lock_guard lock(projection_lock_);
  // Copied because later rebuilds, such as the one after a crash, pass no read and still need the
  // latest. A null pointer keeps the stored one.
  if (snapshot_result)
    latest_read_ = std::make_shared<const bridge::SnapshotReadResult>(*snapshot_result);
  // Two observations may overlap (the watcher's and the operator's): an older one that answers
  // late does not replace a newer one.
  if (observed && observation > relay_observation_kept_) {
    relay_observation_ = std::move(*observed);
    relay_observation_kept_ = observation;
    last_relay_observation_at_ = projection_clock_->monotonic();
  }
  if (!projection_builder_) return projection_revision_;
  bj::object document;
  try {
    // The builder runs with the projection lock held, so readers wait for it. It gets null until a
    // first read has arrived, and its own copy of the relay observation.
    bj::value built = projection_builder_(latest_read_.get(), bj::object(relay_observation_));
    if (!built.is_object())
      throw BridgeError(ErrorCode::invalid_argument, std::string(PROJECTION_NOT_OBJECT_ERROR));
    document = std::move(built.as_object());
  } catch (const std::exception& e) {
    // A failing builder replaces the projection with an error document instead of leaving stale
    // data on show. The same error twice in a row counts as unchanged and doesn't raise the
    // revision.
    document = bj::object{{"error", e.what()}};
  } catch (...) {
    document = bj::object{{"error", "unknown error"}};
  }
  ++projection_rebuild_count_;
  if (projection_revision_ == 0 || document != projection_document_) {
    // Copied onto the default memory resource, so the stored document doesn't depend on one the
    // builder may have used.
    projection_document_ = bj::object(document, bj::storage_ptr());
    ++projection_revision_;
  }
  return projection_revision_;
}

// With an interval of 30, a check 29 seconds after the last observation returns false and one at
// 30 observes. An answer that is kept sets the time again, so the next interval runs from the
// answer and not from the request.
bool WatchRuntime::refresh_relay_health_if_due(const bridge::SnapshotReadResult* snapshot_result) {
  {
    std::lock_guard lock(projection_lock_);
    time::SteadyTime now = projection_clock_->monotonic();
    std::chrono::duration<double> since = now - last_relay_observation_at_;
    if (since.count() < relay_health_interval_seconds_) return false;
    // Noted now, so a check on another thread meanwhile does not observe the relay again.
    last_relay_observation_at_ = now;
  }
  // Called after the lock above is released, because it takes the same lock itself.
  refresh_operator_projection(snapshot_result, true);
  return true;
}

bj::object WatchRuntime::operator_projection() const {
  std::lock_guard lock(projection_lock_);
  // One block for the whole copy: the page reads the projection often, and a node-by-node copy
  // with the default allocator costs three times as much.
  bj::object copy(projection_document_, bj::make_shared_resource<bj::monotonic_resource>());
  // Added to the copy only, so the revision never takes part in the comparison that decides
  // whether the document changed. It replaces a member of that name set by the builder.
  copy["revision"] = projection_revision_;
  return copy;
}

std::int64_t WatchRuntime::operator_projection_revision() const {
  std::lock_guard lock(projection_lock_);
  return projection_revision_;
}

std::int64_t WatchRuntime::operator_projection_rebuild_count() const {
  std::lock_guard lock(projection_lock_);
  return projection_rebuild_count_;
}

double WatchRuntime::relay_health_interval_seconds() const {
  std::lock_guard lock(projection_lock_);
  return relay_health_interval_seconds_;
}

// An independent copy on the default memory resource, which the caller can keep while later
// observations replace the stored one.
bj::object WatchRuntime::relay_observation() const {
  std::lock_guard lock(projection_lock_);
  return bj::object(relay_observation_, bj::storage_ptr());
}

}  // namespace velbrook::watcher
