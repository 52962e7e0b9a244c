/*
 * Runs the companion's watch loop: one startup pass, then a poll per interval until the injected
 * wait asks it to stop. Each poll compares fresh signatures of the log, the feedback file, the
 * credential, the relay context and the approvals with the ones last handled, and works out
 * whether anything calls for a cycle. A cycle goes through run_once on the shared read_, and its
 * outcome decides whether a timed relay retry stays pending. The session tracker can replace the
 * cycle with a preserving one, a goodbye clear or silence. start must come before poll, because it
 * opens the repository and sets the baselines.
 */
#include "companion/watcher/watch_loop.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "companion/base/errors.h"
#include "companion/common/value.h"
#include "companion/state/state_store/repository.h"
#include "companion/watcher/event_log.h"
#include "companion/watcher/feedback.h"
#include "companion/watcher/nonfatal.h"
#include "companion/watcher/public_state.h"
#include "companion/watcher/relay_publishing.h"
#include "companion/watcher/watch_args.h"
#include "companion/watcher/watch_cycle.h"
#include "companion/watcher/watch_session.h"

namespace velbrook::watcher {

namespace {

using time::SteadyTime;
using value::member;

double seconds_since(SteadyTime since, SteadyTime now) {
  return std::chrono::duration<double>(now - since).count();
}

// The explicit default storage makes the copy independent of the storage the source document was
// parsed into, so it may outlive that read. A null pointer gives a JSON null.
bj::value detached(const bj::value* v) {
  return v ? bj::value(*v, bj::storage_ptr()) : bj::value(nullptr);
}

// The addon's consent switches of a snapshot, as a long-lived copy; nothing when absent.
std::optional<bj::object> categories_of(const bj::value* snapshot) {
  const bj::value* categories = member(snapshot, "categories");
  if (!categories || !categories->is_object()) return std::nullopt;
  return bj::object(categories->get_object(), bj::storage_ptr());
}

// A snapshot without the members that change with every heartbeat.
bj::value without_transient_members(const bj::value& snapshot) {
  // Anything that is no object has no members to strip and is compared as it is.
  if (!snapshot.is_object()) return bj::value(snapshot, bj::storage_ptr());
  bj::object copy(snapshot.get_object(), bj::storage_ptr());
  for (std::string_view name : RELAY_RETRY_TRANSIENT_SNAPSHOT_FIELDS) copy.erase(name);
  return copy;
}

class WatchLoop {
 public:
  WatchLoop(WatchArgs& args, const PollWait& wait) : args_(args), wait_(wait) {}

  // Startup counts against the first wait, since the clock is read before start. With an interval
  // of 10 s and a poll that took 4 s, the next wait is 6 s; after 12 s of work the result would be
  // negative and the minimum applies. Errors that start or poll let through end the run.
  int run() {
    SteadyTime poll_started = now();
    start();
    const double interval = std::max(args_.options.interval_seconds, MIN_WATCH_INTERVAL_SECONDS);
    while (true) {
      // Polls keep their cadence: the time a cycle took comes off the next wait, so a new line
      // waits at most one interval plus its own cycle. A poll that ran long still leaves a short
      // rest, so a slow relay cannot keep the loop busy.
      const double remaining =
          std::max(interval - seconds_since(poll_started, now()), MIN_WATCH_INTERVAL_SECONDS);
      // A true answer means stop. The retained categories are wiped first, so they do not outlast
      // the run in the shared settings.
      if (wait_(remaining)) {
        if (args_.run.category_retention) args_.run.category_retention->wipe();
        return 0;
      }
      poll_started = now();
      poll();
    }
  }

 private:
  // ---- the pieces every poll uses ----

  SteadyTime now() const { return args_.now().monotonic(); }
  RuntimeEventTarget target() const { return args_.event_target(); }

  void emit(const bj::object& record) { emit_runtime_event(target(), record); }

  // Keeps retry_pending_ and the schedule in step: the schedule is consulted only while the flag
  // is set. The stagger is computed again at each failure, from the authority as it stands then.
  void record_retry_outcome(bool failed, SteadyTime at) {
    retry_pending_ = failed;
    if (failed) {
      stagger_ = relay_retry_stagger_seconds(args_.relay.get());
      retry_.record_failure(at, stagger_);
    } else {
      retry_.reset();
    }
  }

  // A meaningful change restarts the back-off and lets repeated clear events be written again.
  void reset_retry_for_change() {
    retry_.reset();
    retry_pending_ = false;
    args_.relay.update([](RelayAuthority& a) { ++a.relay_event_generation; });
  }

  void housekeeping(SteadyTime at, bool forced) {
    // A forced call skips the interval check; start uses it so that each run begins with
    // housekeeping.
    if (!forced && last_housekeeping_ &&
        seconds_since(*last_housekeeping_, at) < STATE_STORE_HOUSEKEEPING_INTERVAL_SECONDS)
      return;
    // Noted before the work, so housekeeping that fails also waits a full interval instead of
    // being tried again at each poll.
    last_housekeeping_ = at;
    run_nonfatal(target(),
                 FailureReport::state_store_warning("state_store_maintenance_warning",
                                                    {{"operation", "state_store_housekeeping"}}),
                 [&] { repository_->maintenance().run_housekeeping(); });
  }

  // Turns a failed read into an empty result plus the error text. Callers must read the empty
  // result as lost authority, not as a store without approvals.
  std::optional<std::string> approvals_fingerprint(std::string& error_text) {
    try {
      return repository_->history().approvals_fingerprint();
    } catch (const std::exception& error) {
      error_text = error.what();
      return std::nullopt;
    }
  }

  // Writes the warning before the clear, so the reason stands in the event log ahead of the
  // clear's own record. The returned clear event lets the caller decide about a retry; the
  // snapshot may be null when none has been read.
  bj::object clear_for_lost_authority(std::string_view operation, std::string_view error_text) {
    emit_state_store_warning(target(), "state_store_authority_unavailable", error_text,
                             bj::object{{"operation", operation}});
    return clear_relay_for_block(args_, BLOCK_STATE_STORE_AUTHORITY_UNAVAILABLE,
                                 read_.snapshot.get());
  }

  // Only a lost authority is handled here; any other exception passes to the caller. The result is
  // then 3 however the clear went, and the callers derive the retry from that code.
  int guarded_cycle() {
    try {
      return run_once(args_, &read_);
    } catch (const StateStoreAuthorityError& error) {
      clear_for_lost_authority("watch_poll", error.what());
      return BLOCKED_CLEAR_FAILED_EXIT_CODE;
    }
  }

  // The cycle with the public state kept in place for a reloading UI.
  int preserving_cycle() {
    // The flag lives in the shared run state that the cycle reads, so it must be lowered on the
    // error path too. If it stayed set, a later ordinary cycle would also run as a preserving one.
    args_.run.preserve_public_state_for_reload_hello = true;
    int outcome = 0;
    try {
      outcome = guarded_cycle();
    } catch (...) {
      args_.run.preserve_public_state_for_reload_hello = false;
      args_.run.watch_reasons.clear();
      throw;
    }
    args_.run.preserve_public_state_for_reload_hello = false;
    args_.run.watch_reasons.clear();
    return outcome;
  }

  // What one poll observed, collected before the log is read. It becomes the new baseline only
  // through take_over or settle.
  struct Signatures {
    std::optional<FileSignature> log;
    std::optional<FileSignature> feedback;
    RelayRetryContext relay_context;
    std::optional<CredentialRevision> credential_revision;
  };

  // Takes over what this poll saw without running a cycle.
  void take_over(const Signatures& current) {
    // The approvals fingerprint and last_poll_ are left alone here; a caller that has handled them
    // sets them itself. The log signature may advance without a cycle because read_ already holds
    // the new content.
    last_log_signature_ = current.log;
    last_feedback_signature_ = current.feedback;
    last_relay_context_ = current.relay_context;
    last_credential_revision_ = current.credential_revision;
  }

  void settle(const Signatures& current, const std::optional<std::string>& fingerprint,
              SteadyTime at) {
    // This is the signature from before the read, not a fresh one. If it was taken at 5000 bytes
    // and a line arrives during the cycle, the next poll sees a larger file and reads it.
    last_log_signature_ = current.log;
    last_approvals_fingerprint_ = fingerprint;
    last_relay_context_ = current.relay_context;
    last_credential_revision_ = current.credential_revision;
    // The cycle may just have rewritten the feedback file: its own write is no change.
    last_feedback_signature_ = file_signature(args_.options.feedback_out);
    last_poll_ = at;
  }

  bj::object goodbye_event(std::string_view name, const bj::value& goodbye) {
    bj::object record = event_record(name, args_.now());
    record["session_id"] = session_of(&goodbye);
    record["sequence"] = detached(member(goodbye, "sequence"));
    return record;
  }

  void emit_goodbye_pending(const bj::value& goodbye) {
    bj::object record = goodbye_event("addon_session_goodbye_pending", goodbye);
    record["grace_seconds"] = bridge::GOODBYE_CLOSE_GRACE_SECONDS;
    emit(record);
  }

  void emit_goodbye_cancelled(const bj::value& goodbye, const bj::value& cancelling) {
    bj::object record = goodbye_event("addon_session_goodbye_cancelled", goodbye);
    record["cancelling_record_type"] = detached(member(cancelling, "record_type"));
    record["cancelling_session_id"] = session_of(&cancelling);
    record["cancelling_sequence"] = detached(member(cancelling, "sequence"));
    emit(record);
  }

  void emit_notices(const SessionStep& step) {
    for (const SessionNotice& notice : step.notices) {
      // Every kind other than goodbye_pending is written as a cancellation, which needs both
      // goodbye and cancelling to be set. A new kind needs its own branch.
      if (notice.kind == SessionNotice::Kind::goodbye_pending) {
        emit_goodbye_pending(*notice.goodbye);
      } else {
        emit_goodbye_cancelled(*notice.goodbye, *notice.cancelling);
      }
    }
  }

  void emit_rejection_changed() {
    bj::object record = event_record("snapshot_schema_rejection_changed", args_.now());
    record["rejecting"] = rejection_active_;
    record["invalid_records"] = read_.invalid_count;
    emit(record);
  }

  Signatures current_signatures() {
    Signatures current;
    current.log = file_signature(args_.options.log);
    current.feedback = file_signature(args_.options.feedback_out);
    // One copy of the authority serves both values below, so the relay context and the credential
    // revision describe the same state.
    RelayAuthority authority = args_.relay.get();
    current.relay_context = relay_retry_context(authority);
    current.credential_revision = ebs_credential_revision(authority);
    return current;
  }

  bridge::SnapshotReadResult read_log(const std::optional<FileSignature>& signature) {
    // A tail read is used only for a log that has kept its size or grown. If the file went from
    // 5000 to 1200 bytes it was replaced or truncated, so the whole log is read.
    const bool whole =
        !signature || !last_log_signature_ || signature->size < last_log_signature_->size;
    if (whole) return args_.services.reader->load_latest_snapshot(args_.options.log);
    // A negative setting is raised to 0 before the cast; -1 would otherwise turn into the largest
    // unsigned value.
    auto tail_bytes =
        static_cast<std::uint64_t>(std::max<std::int64_t>(args_.options.watch_tail_bytes, 0));
    bridge::SnapshotReadResult tail =
        args_.services.reader->load_latest_snapshot_recent(args_.options.log, tail_bytes);
    // A tail too short to reach the last snapshot says nothing about the rest of the log, so the
    // whole file is read before concluding that there is none.
    if (tail.snapshot) return tail;
    return args_.services.reader->load_latest_snapshot(args_.options.log);
  }

  // ---- start of a watch run ----

  void start() {
    // Comes first because housekeeping and the fingerprint read use repository_ without a null
    // check. Without a state database this raises, and the run ends before it touches the relay.
    repository_ = &state_repository_for(args_);
    args_.run.goodbye_close_immediate = false;
    args_.run.preserve_public_state_for_reload_hello = false;
    args_.relay.update([](RelayAuthority& a) { a.relay_event_generation = 0; });
    // The inference and the retention start empty in each run, while an upload health that already
    // exists is kept.
    args_.run.resistance_inference = std::make_shared<CorporealResistanceInference>();
    args_.run.category_retention = std::make_shared<CategoryRetention>();
    if (!args_.run.upload_health)
      args_.run.upload_health = std::make_shared<UploadFeedbackHealth>();
    retry_.reset();
    retry_pending_ = false;
    stagger_ = relay_retry_stagger_seconds(args_.relay.get());

    const SteadyTime started = now();
    housekeeping(started, true);

    // The signature is taken before the read, so a line written in between is read next poll.
    std::optional<FileSignature> log_signature = file_signature(args_.options.log);
    read_ = args_.services.reader->load_latest_snapshot(args_.options.log);
    // Only a rejection is reported at startup; a valid newest line matches the initial false and
    // needs no event.
    if (read_.newest_line_is_invalid) {
      rejection_active_ = true;
      emit_rejection_changed();
    }

    // The session rules see the first read before any cycle runs, because they decide whether
    // startup publishes normally, preserves the public state or does nothing.
    emit_notices(session_.start(read_, started));
    args_.run.watch_reasons = {"startup"};

    int outcome = 0;
    switch (session_.startup_cycle()) {
      case StartupCycle::none:
        break;
      case StartupCycle::preserving:
        outcome = preserving_cycle();
        break;
      case StartupCycle::normal:
        outcome = guarded_cycle();
        break;
    }
    args_.run.watch_reasons.clear();
    // With no startup cycle the outcome is still 0, the OK code.
    record_retry_outcome(relay_outcome_requires_timed_retry(outcome), now());

    last_categories_ = categories_of(read_.snapshot.get());
    last_categories_session_ = session_of(read_.snapshot.get());
    last_log_signature_ = log_signature;
    std::string error_text;
    last_approvals_fingerprint_ = approvals_fingerprint(error_text);
    // Without a fingerprint nothing may stay published on the strength of the cycle above, so the
    // relay is cleared and a timed retry is set whatever the clear reported.
    if (!last_approvals_fingerprint_) {
      clear_for_lost_authority("approvals_fingerprint", error_text);
      record_retry_outcome(true, now());
    }
    // Taken after the startup cycle, which may have written this file; an earlier signature would
    // make that write look like a change at the first poll.
    last_feedback_signature_ = file_signature(args_.options.feedback_out);
    last_poll_ = now();
    RelayAuthority authority = args_.relay.get();
    last_relay_context_ = relay_retry_context(authority);
    last_credential_revision_ = ebs_credential_revision(authority);
    authority_failed_ = false;
    publish_operator_projection(args_, &read_, true);
  }

  // ---- one poll ----

  void reload_credential() {
    // Evidence retained under the old credential is dropped before the new one is read, whether or
    // not the reload succeeds.
    if (args_.run.category_retention) args_.run.category_retention->wipe();
    // Read on a copy: unsealing the credential may wait for the system's keyring, and the
    // operator must not wait with it. A credential the operator set meanwhile wins.
    bool reloaded =
        run_nonfatal(target(), FailureReport::diagnostic("ebs_credential_reload_failed"), [&] {
          SharedRelayAuthority::Copy copy = args_.relay.take();
          reload_ebs_credential(copy.authority);
          args_.relay.commit(copy);
        });
    if (!reloaded) {
      // A credential that cannot be read must not leave the old one usable.
      args_.relay.update([](RelayAuthority& a) {
        // Called while relay_url and the token are still in the authority; the lines below erase
        // them.
        remember_fenced_relay_origin(a);
        a.relay_url.clear();
        a.relay_token.clear();
        a.ebs_channel_id.clear();
        a.ebs_credential_disabled = true;
      });
    }
  }

  // The order of the checks matters. A lost authority is handled first, then a running back-off,
  // then the case that nothing happened. Only after those is the session followed, and it picks
  // one of four endings: a preserving cycle, the goodbye clear, holding still, or an ordinary
  // cycle. Each ending that acted calls settle, so the same change is not handled twice.
  void poll() {
    const SteadyTime at = now();
    housekeeping(at, false);
    const bool retention_due =
        args_.run.category_retention && args_.run.category_retention->deadline_due(at);

    // Credential, then the relay context it feeds.
    std::optional<CredentialRevision> revision = ebs_credential_revision(args_.relay.get());
    if (revision != last_credential_revision_) reload_credential();
    Signatures current = current_signatures();
    // Keeps the revision seen before the reload. If the credential changes again while it is being
    // loaded, the next poll finds a different revision and loads it once more.
    current.credential_revision = revision;
    const bool relay_context_changed = current.relay_context != last_relay_context_;
    if (relay_context_changed) session_.relay_context_changed();

    // The log and the feedback file.
    const bool log_changed = current.log != last_log_signature_;
    const bool feedback_changed = current.feedback != last_feedback_signature_;
    bool heartbeat_only = false;
    if (log_changed) {
      // The old read is kept just long enough to compare it with the new one.
      bridge::SnapshotReadResult previous = std::move(read_);
      read_ = read_log(current.log);
      // While the session holds cycles back, no change is dismissed as a mere heartbeat.
      heartbeat_only = !session_.holds_cycles() && heartbeat_only_snapshot_change(previous, read_);
    }
    const bool meaningful_log_change = log_changed && !heartbeat_only;

    // The approvals fingerprint: without it the store has lost its authority over publishing.
    std::string error_text;
    std::optional<std::string> fingerprint = approvals_fingerprint(error_text);
    if (!fingerprint) {
      // Evaluated before the flag is set, so the first failing poll counts as meaningful and
      // clears at once. Later failing polls act only on another change or when a retry is due.
      const bool first_failure = !authority_failed_;
      authority_failed_ = true;
      const bool meaningful = first_failure || meaningful_log_change || feedback_changed ||
                              relay_context_changed || retention_due;
      if (retry_pending_ && meaningful) reset_retry_for_change();
      if (!meaningful && !retry_pending_) {
        take_over(current);
        refresh_operator_relay_health(args_, &read_);
        return;
      }
      // Reached only while a back-off runs and nothing meaningful happened, for example after a
      // heartbeat line. The signatures are taken over so that line is not read again.
      if (retry_pending_ && !retry_.is_due(at)) {
        take_over(current);
        return;
      }
      bj::object clear = clear_for_lost_authority("approvals_fingerprint", error_text);
      record_retry_outcome(clear_failure_requires_timed_retry(clear), at);
      // Passes the last known fingerprint, since this poll has none; approvals that changed during
      // the outage therefore still show up as a change afterwards.
      settle(current, last_approvals_fingerprint_, at);
      publish_operator_projection(args_, &read_, true);
      return;
    }
    authority_failed_ = false;

    const bool approvals_changed = fingerprint != last_approvals_fingerprint_;
    // A value of 0 or less turns the heartbeat off. With 30 s and last_poll_ at 100 s, it falls
    // due at the first poll from 130 s on.
    const bool heartbeat_due = args_.options.heartbeat_seconds > 0 &&
                               seconds_since(last_poll_, at) >= args_.options.heartbeat_seconds;
    // Each resolver is asked in its own statement, so a true answer from one does not keep the
    // others from being asked. The lost-authority branch returns before this point and leaves
    // their updates for a later poll.
    const bool armory_id_updates = args_.services.character_armory_id_resolver &&
                                   args_.services.character_armory_id_resolver->consume_updates();
    const bool icon_updates =
        args_.run.armory_icon_resolver && args_.run.armory_icon_resolver->consume_updates();
    const bool ability_updates = args_.run.ability_metadata_resolver &&
                                 args_.run.ability_metadata_resolver->consume_updates();

    // Neither the timed heartbeat nor a heartbeat-only log change is listed, so neither can cancel
    // a back-off.
    const bool meaningful = meaningful_log_change || approvals_changed || feedback_changed ||
                            relay_context_changed || armory_id_updates || icon_updates ||
                            ability_updates || retention_due;
    // Read before the reset below. When a change and a due retry fall on the same poll, the cycle
    // therefore still names relay_retry among its reasons.
    const bool retry_due = retry_pending_ && retry_.is_due(at);
    if (retry_pending_) {
      if (meaningful) {
        reset_retry_for_change();
      } else if (!retry_due) {
        // A heartbeat never shortens a running back-off.
        take_over(current);
        last_approvals_fingerprint_ = fingerprint;
        // Starts a new heartbeat interval; otherwise the heartbeat would stay due at every poll of
        // the back-off.
        if (heartbeat_due) last_poll_ = at;
        refresh_operator_relay_health(args_, &read_);
        return;
      }
    }

    // Tests log_changed rather than meaningful_log_change, so outside a back-off a heartbeat line
    // does lead on to a cycle. goodbye_due is tested because a grace period can end while no file
    // changes.
    if (!log_changed && !approvals_changed && !feedback_changed && !heartbeat_due &&
        !retry_pending_ && !retry_due && !armory_id_updates && !icon_updates && !ability_updates &&
        !session_.goodbye_due(at) && !relay_context_changed && !retention_due) {
      refresh_operator_relay_health(args_, &read_);
      return;
    }

    std::vector<std::string> reasons = watch_reasons_for_signatures(
        log_changed, approvals_changed, feedback_changed, heartbeat_due);
    if (retry_due) reasons.emplace_back("relay_retry");
    if (armory_id_updates) reasons.emplace_back("character_armory_id_update");
    if (icon_updates) reasons.emplace_back("gear_icon_update");
    if (ability_updates) reasons.emplace_back("build_ability_update");
    if (retention_due) reasons.emplace_back("retention_deadline_due");

    bool reload_hello = false;
    // The tracker must follow the new read before goodbye_due and holds_cycles are asked, or a
    // record that cancels a goodbye would be noticed only after the clear.
    if (log_changed) reload_hello = follow_log_change(at);

    if (reload_hello) {
      args_.run.watch_reasons = std::move(reasons);
      int outcome = preserving_cycle();
      record_retry_outcome(relay_outcome_requires_timed_retry(outcome), at);
      settle(current, fingerprint, at);
      publish_operator_projection(args_, &read_, true);
      return;
    }

    // The clear takes the place of the cycle: run_once is not called in this poll.
    if (session_.goodbye_due(at)) {
      close_goodbye(at);
      settle(current, fingerprint, at);
      publish_operator_projection(args_, &read_, true);
      return;
    }

    if (session_.holds_cycles()) {
      // The relay keeps its state through the grace, a closed session sends nothing more, and a
      // reloading UI does not make the public state flicker.
      record_retry_outcome(false, at);
      settle(current, fingerprint, at);
      publish_operator_projection(args_, &read_, false);
      return;
    }

    args_.run.watch_reasons = std::move(reasons);
    int outcome = 0;
    try {
      outcome = guarded_cycle();
    } catch (...) {
      args_.run.watch_reasons.clear();
      throw;
    }
    args_.run.watch_reasons.clear();
    record_retry_outcome(relay_outcome_requires_timed_retry(outcome), at);
    settle(current, fingerprint, at);
    publish_operator_projection(args_, &read_, true);
  }

  // Rejections, category switches and the session rules of a changed log. Returns whether a new
  // session's hello after a goodbye arrived (a UI reload).
  bool follow_log_change(SteadyTime at) {
    // Only a transition is reported, so a run of rejected lines gives one event and the next valid
    // line gives another.
    if (read_.newest_line_is_invalid != rejection_active_) {
      rejection_active_ = read_.newest_line_is_invalid;
      emit_rejection_changed();
    }

    if (read_.snapshot) {
      std::string session = session_of(read_.snapshot.get());
      bj::object categories = categories_of(read_.snapshot.get()).value_or(bj::object());
      // Changes are reported only within one session. The first snapshot of a new session just
      // sets the baseline.
      if (session == last_categories_session_ &&
          (!last_categories_ || categories != *last_categories_)) {
        bj::object changes;
        // Lists the switches that are new or differ. From a=true, b=false to a=false, b=false,
        // changes holds only a=false. Without an earlier baseline every boolean switch is listed.
        for (const auto& [name, setting] : categories) {
          if (!setting.is_bool()) continue;
          const bj::value* before =
              last_categories_ ? last_categories_->if_contains(name) : nullptr;
          if (!before || *before != setting) changes[name] = setting;
        }
        bj::object record = event_record("addon_categories_changed", args_.now());
        record["session_id"] = session;
        record["sequence"] = detached(member(*read_.snapshot, "sequence"));
        record["categories"] = categories;
        record["changes"] = std::move(changes);
        emit(record);
      }
      last_categories_ = std::move(categories);
      last_categories_session_ = session;
    }

    SessionStep step = session_.follow(read_, at);
    // What was retained belongs to the session that is ending, so it goes as soon as the goodbye
    // is seen rather than when the grace ends.
    if (step.new_goodbye && args_.run.category_retention) args_.run.category_retention->wipe();
    emit_notices(step);
    return step.reload_hello;
  }

  // The end of the grace: viewers lose the character now.
  void close_goodbye(SteadyTime at) {
    // The relay is cleared before the feedback is written and the attempt stored, so trouble with
    // either cannot delay the removal. Both also need the clear event as input.
    bj::object clear =
        clear_relay_for_block(args_, BLOCK_ADDON_SESSION_GOODBYE, read_.snapshot.get());
    std::string channel_login =
        args_.relay.read([](const RelayAuthority& a) { return a.channel_login; });
    state_store::StateStoreRepository* repository = repository_;
    const bj::value* snapshot = read_.snapshot.get();
    write_terminal_clear_feedback(
        args_.options.feedback_out, channel_login,
        [repository, snapshot](const std::string& login, const std::string& key,
                               const std::string& session) {
          TerminalFeedbackState state;
          state.action = repository->registry().latest_character_action(login, key, session);
          std::optional<state_store::PublishSource> stored =
              repository->history().publish_source(login);
          bj::value stored_value = stored ? bj::value(stored->to_json()) : bj::value(nullptr);
          // The stored approval counts only once it is pinned to the snapshot at hand; with no
          // stored source or no match, approved stays false.
          std::optional<bj::object> pinned =
              publish_source_for_latest_snapshot(stored ? &stored_value : nullptr, snapshot);
          state.approved = pinned && value::is_true(pinned->if_contains("approved"));
          return state;
        },
        read_, clear);
    const bj::value* response = clear.if_contains("relay_response");
    record_publish_attempt(args_, "delete", value::is_true(clear.if_contains("ok")), "",
                           response && response->is_object() ? *response : bj::value(nullptr),
                           value::as_text(clear.if_contains("relay_error")));
    const bool timed_retry = clear_failure_requires_timed_retry(clear);
    record_retry_outcome(timed_retry, at);
    // The second argument is true only when the clear waits for a new credential and no timed
    // retry will repeat it. The closed event is written only if the tracker hands back the
    // goodbye, so a clear that remains open produces none.
    if (bridge::Record closed =
            session_.goodbye_cleared(value::is_true(clear.if_contains("ok")),
                                     clear_requires_credential_retry(clear) && !timed_retry)) {
      bj::object record = goodbye_event("addon_session_goodbye_closed", *closed);
      record["clear_outcome"] = clear;
      emit(record);
    }
  }

  WatchArgs& args_;
  // Held by reference, so the caller's wait must outlive the loop; run_watch keeps both within one
  // call.
  const PollWait& wait_;
  // Not owned; null until start has run.
  state_store::StateStoreRepository* repository_ = nullptr;

  // The newest read, shared by cycles, clears and the operator projection. It is replaced only
  // when the log's signature changes.
  bridge::SnapshotReadResult read_;
  bool rejection_active_ = false;
  SessionTracker session_;
  std::optional<bj::object> last_categories_;
  std::string last_categories_session_;
  std::optional<FileSignature> last_log_signature_;
  std::optional<FileSignature> last_feedback_signature_;
  std::optional<std::string> last_approvals_fingerprint_;
  RelayRetryContext last_relay_context_;
  std::optional<CredentialRevision> last_credential_revision_;
  // The time of the last settled cycle or accounted heartbeat, not of the last call to poll.
  SteadyTime last_poll_{};
  bool authority_failed_ = false;
  RelayRetrySchedule retry_;
  bool retry_pending_ = false;
  double stagger_ = 0;
  std::optional<SteadyTime> last_housekeeping_;
};

}  // namespace

// True only when the log gained a heartbeat snapshot that repeats the previous one apart from its
// transient members. Every doubtful case returns false, which makes the caller treat the change as
// meaningful.
bool heartbeat_only_snapshot_change(const bridge::SnapshotReadResult& previous,
                                    const bridge::SnapshotReadResult& current) {
  if (!previous.snapshot || !current.snapshot) return false;
  const bridge::Record& newest = current.latest_bridge_record;
  if (!newest || !newest->is_object()) return false;
  if (value::as_text(member(*newest, "record_type")) != "snapshot" ||
      value::as_text(member(*newest, "snapshot_reason")) != "heartbeat")
    return false;
  // The newest record must itself be the selected snapshot; otherwise the comparison at the end
  // would judge a different record.
  if (*newest != *current.snapshot) return false;
  if (previous.newest_line_is_invalid != current.newest_line_is_invalid) return false;
  // An unchanged marker means that no new heartbeat arrived, so something else altered the file.
  std::optional<bridge::BridgeRecordMarker> previous_marker = marker_of(previous);
  if (bridge::bridge_record_marker(*newest) == previous_marker) return false;
  // A goodbye that was not in the previous read counts even when a heartbeat follows it; the
  // session rules have to see it.
  if (current.latest_goodbye_record) {
    auto goodbye_marker = bridge::bridge_record_marker(*current.latest_goodbye_record);
    if (goodbye_marker) {
      auto previous_goodbye = previous.latest_goodbye_record
                                  ? bridge::bridge_record_marker(*previous.latest_goodbye_record)
                                  : std::nullopt;
      if (goodbye_marker != previous_goodbye) return false;
    }
  }
  return without_transient_members(*previous.snapshot) ==
         without_transient_members(*current.snapshot);
}

std::vector<std::string> watch_reasons_for_signatures(bool log_changed, bool approvals_changed,
                                                      bool feedback_changed, bool heartbeat_due) {
  std::vector<std::string> reasons;
  if (log_changed) reasons.emplace_back("log_changed");
  if (approvals_changed) reasons.emplace_back("approvals_changed");
  if (feedback_changed) reasons.emplace_back("feedback_changed");
  if (heartbeat_due) reasons.emplace_back("heartbeat");
  return reasons;
}

void publish_operator_projection(WatchArgs& args, const bridge::SnapshotReadResult* read,
                                 bool observe_relay) {
  // The operator window's trouble never stops the loop.
  if (!args.services.operator_projection_publisher) return;
  run_nonfatal(args.event_target(), FailureReport::none(),
               [&] { args.services.operator_projection_publisher(read, observe_relay); });
}

void refresh_operator_relay_health(WatchArgs& args, const bridge::SnapshotReadResult* read) {
  if (!args.services.operator_relay_health_refresher) return;
  run_nonfatal(args.event_target(), FailureReport::none(),
               [&] { args.services.operator_relay_health_refresher(read); });
}

int run_watch(WatchArgs& args, const PollWait& wait) {
  WatchLoop loop(args, wait);
  return loop.run();
}

int run_watch(WatchArgs& args) {
  std::shared_ptr<StopEvent> stop = args.services.stop_event;
  // The lambda holds its own shared reference, so the stop event lives as long as the wait does.
  // Without a stop event it just sleeps and returns false, and the loop then ends only through an
  // exception.
  PollWait wait = [stop](double seconds) {
    if (stop) return stop->wait_for(seconds);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return false;
  };
  return run_watch(args, wait);
}

}  // namespace velbrook::watcher
