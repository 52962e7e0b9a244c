#include "companion/watcher/watch_loop.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "companion/common/errors.h"
#include "companion/common/value.h"
#include "companion/state/state_store/repository.h"
#include "companion/watcher/event_log.h"
#include "companion/watcher/feedback.h"
#include "companion/watcher/public_state.h"
#include "companion/watcher/relay_publishing.h"
#include "companion/watcher/watch_args.h"
#include "companion/watcher/watch_cycle.h"

namespace velbrook::watcher {

namespace {

using time::SteadyTime;
using value::member;

double seconds_since(SteadyTime since, SteadyTime now) {
  return std::chrono::duration<double>(now - since).count();
}

bj::value detached(const bj::value* v) {
  return v ? bj::value(*v, bj::storage_ptr()) : bj::value(nullptr);
}

std::string session_of(const bj::value* record) {
  return record ? value::as_text(member(*record, "session_id")) : std::string();
}

// The addon's consent switches of a snapshot, as a long-lived copy; nothing when absent.
std::optional<bj::object> categories_of(const bj::value* snapshot) {
  const bj::value* categories = member(snapshot, "categories");
  if (!categories || !categories->is_object()) return std::nullopt;
  return bj::object(categories->get_object(), bj::storage_ptr());
}

std::optional<bridge::BridgeRecordMarker> marker_of(const bridge::SnapshotReadResult& read) {
  if (!read.latest_bridge_record) return std::nullopt;
  return bridge::bridge_record_marker(*read.latest_bridge_record);
}

// A snapshot without the members that change with every heartbeat.
bj::value without_transient_members(const bj::value& snapshot) {
  if (!snapshot.is_object()) return bj::value(snapshot, bj::storage_ptr());
  bj::object copy(snapshot.get_object(), bj::storage_ptr());
  for (std::string_view name : RELAY_RETRY_TRANSIENT_SNAPSHOT_FIELDS) copy.erase(name);
  return copy;
}

class WatchLoop {
 public:
  WatchLoop(WatchArgs& args, const PollWait& wait) : args_(args), wait_(wait) {}

  int run() {
    SteadyTime poll_started = now();
    start();
    const double interval = std::max(args_.interval_seconds, MIN_WATCH_INTERVAL_SECONDS);
    while (true) {
      // Polls keep their cadence: the time a cycle took comes off the next wait, so a new line
      // waits at most one interval plus its own cycle. A poll that ran long still leaves a short
      // rest, so a slow relay cannot keep the loop busy.
      const double remaining =
          std::max(interval - seconds_since(poll_started, now()), MIN_WATCH_INTERVAL_SECONDS);
      if (wait_(remaining)) {
        if (args_.category_retention) args_.category_retention->wipe();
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

  template <class Operation>
  decltype(auto) with_authority(Operation&& operation) {
    std::lock_guard lock(*args_.authority_lock);
    return operation(args_.relay);
  }

  void record_retry_outcome(bool failed, SteadyTime at) {
    retry_pending_ = failed;
    if (failed) {
      stagger_ = with_authority([](RelayAuthority& a) { return relay_retry_stagger_seconds(a); });
      retry_.record_failure(at, stagger_);
    } else {
      retry_.reset();
    }
  }

  // A meaningful change restarts the back-off and lets repeated clear events be written again.
  void reset_retry_for_change() {
    retry_.reset();
    retry_pending_ = false;
    with_authority([](RelayAuthority& a) { ++a.relay_event_generation; });
  }

  void housekeeping(SteadyTime at, bool forced) {
    if (!forced && last_housekeeping_ &&
        seconds_since(*last_housekeeping_, at) < STATE_STORE_HOUSEKEEPING_INTERVAL_SECONDS)
      return;
    last_housekeeping_ = at;
    try {
      repository_->run_housekeeping();
    } catch (const std::exception& error) {
      emit_state_store_warning(target(), "state_store_maintenance_warning", error.what(),
                               bj::object{{"operation", "state_store_housekeeping"}});
    }
  }

  std::optional<std::string> approvals_fingerprint(std::string& error_text) {
    try {
      return repository_->approvals_fingerprint();
    } catch (const std::exception& error) {
      error_text = error.what();
      return std::nullopt;
    }
  }

  bj::object clear_for_lost_authority(std::string_view operation, std::string_view error_text) {
    emit_state_store_warning(target(), "state_store_authority_unavailable", error_text,
                             bj::object{{"operation", operation}});
    return clear_relay_for_block(args_, BLOCK_STATE_STORE_AUTHORITY_UNAVAILABLE,
                                 read_.snapshot.get());
  }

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
    args_.preserve_public_state_for_reload_hello = true;
    int outcome = 0;
    try {
      outcome = guarded_cycle();
    } catch (...) {
      args_.preserve_public_state_for_reload_hello = false;
      args_.watch_reasons.clear();
      throw;
    }
    args_.preserve_public_state_for_reload_hello = false;
    args_.watch_reasons.clear();
    return outcome;
  }

  struct Signatures {
    std::optional<FileSignature> log;
    std::optional<FileSignature> feedback;
    RelayRetryContext relay_context;
    std::optional<CredentialRevision> credential_revision;
  };

  // Takes over what this poll saw without running a cycle.
  void take_over(const Signatures& current) {
    last_log_signature_ = current.log;
    last_feedback_signature_ = current.feedback;
    last_relay_context_ = current.relay_context;
    last_credential_revision_ = current.credential_revision;
  }

  void settle(const Signatures& current, const std::optional<std::string>& fingerprint,
              SteadyTime at) {
    last_log_signature_ = current.log;
    last_approvals_fingerprint_ = fingerprint;
    last_relay_context_ = current.relay_context;
    last_credential_revision_ = current.credential_revision;
    // The cycle may just have rewritten the feedback file: its own write is no change.
    last_feedback_signature_ = file_signature(args_.feedback_out);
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

  void emit_rejection_changed() {
    bj::object record = event_record("snapshot_schema_rejection_changed", args_.now());
    record["rejecting"] = rejection_active_;
    record["invalid_records"] = read_.invalid_count;
    emit(record);
  }

  Signatures current_signatures() {
    Signatures current;
    current.log = file_signature(args_.log);
    current.feedback = file_signature(args_.feedback_out);
    with_authority([&](RelayAuthority& a) {
      current.relay_context = relay_retry_context(a);
      current.credential_revision = ebs_credential_revision(a);
    });
    return current;
  }

  bridge::SnapshotReadResult read_log(const std::optional<FileSignature>& signature) {
    const bool whole =
        !signature || !last_log_signature_ || signature->size < last_log_signature_->size;
    if (whole) return args_.reader->load_latest_snapshot(args_.log);
    auto tail_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(args_.watch_tail_bytes, 0));
    bridge::SnapshotReadResult tail =
        args_.reader->load_latest_snapshot_recent(args_.log, tail_bytes);
    if (tail.snapshot) return tail;
    return args_.reader->load_latest_snapshot(args_.log);
  }

  // ---- start of a watch run ----

  void start() {
    repository_ = &state_repository_for(args_);
    args_.goodbye_close_immediate = false;
    args_.preserve_public_state_for_reload_hello = false;
    with_authority([](RelayAuthority& a) { a.relay_event_generation = 0; });
    args_.resistance_inference = std::make_shared<CorporealResistanceInference>();
    args_.category_retention = std::make_shared<CategoryRetention>();
    if (!args_.upload_health) args_.upload_health = std::make_shared<UploadFeedbackHealth>();
    retry_.reset();
    retry_pending_ = false;
    stagger_ = with_authority([](RelayAuthority& a) { return relay_retry_stagger_seconds(a); });

    const SteadyTime started = now();
    housekeeping(started, true);

    // The signature is taken before the read, so a line written in between is read next poll.
    std::optional<FileSignature> log_signature = file_signature(args_.log);
    read_ = args_.reader->load_latest_snapshot(args_.log);
    if (read_.newest_line_is_invalid) {
      rejection_active_ = true;
      emit_rejection_changed();
    }

    pending_goodbye_ = terminal_goodbye_for_snapshot(read_);
    pending_goodbye_started_ = started;
    bridge::Record startup_reload_goodbye = goodbye_before_new_session_hello(read_);
    if (startup_reload_goodbye)
      reload_waiting_session_ = session_of(read_.latest_bridge_record.get());
    last_bridge_marker_ = marker_of(read_);
    args_.watch_reasons = {"startup"};

    int outcome = 0;
    if (pending_goodbye_) {
      emit_goodbye_pending(*pending_goodbye_);
      args_.watch_reasons.clear();
    } else if (startup_reload_goodbye) {
      emit_goodbye_cancelled(*startup_reload_goodbye, *read_.latest_bridge_record);
      outcome = preserving_cycle();
    } else {
      outcome = guarded_cycle();
    }
    args_.watch_reasons.clear();
    record_retry_outcome(relay_outcome_requires_timed_retry(outcome), now());

    last_categories_ = categories_of(read_.snapshot.get());
    last_categories_session_ = session_of(read_.snapshot.get());
    last_log_signature_ = log_signature;
    std::string error_text;
    last_approvals_fingerprint_ = approvals_fingerprint(error_text);
    if (!last_approvals_fingerprint_) {
      clear_for_lost_authority("approvals_fingerprint", error_text);
      record_retry_outcome(true, now());
    }
    last_feedback_signature_ = file_signature(args_.feedback_out);
    last_poll_ = now();
    with_authority([&](RelayAuthority& a) {
      last_relay_context_ = relay_retry_context(a);
      last_credential_revision_ = ebs_credential_revision(a);
    });
    authority_failed_ = false;
    publish_operator_projection(args_, &read_, true);
  }

  // ---- one poll ----

  void reload_credential() {
    if (args_.category_retention) args_.category_retention->wipe();
    try {
      with_authority([](RelayAuthority& a) { reload_ebs_credential(a); });
    } catch (const std::exception& error) {
      // A credential that cannot be read must not leave the old one usable.
      with_authority([](RelayAuthority& a) {
        remember_fenced_relay_origin(a);
        a.relay_url.clear();
        a.relay_token.clear();
        a.ebs_channel_id.clear();
        a.ebs_credential_disabled = true;
      });
      emit_startup_diagnostic_event(target(), "ebs_credential_reload_failed",
                                    bj::object{{"ok", false}, {"warning", error.what()}});
    }
  }

  void poll() {
    const SteadyTime at = now();
    housekeeping(at, false);
    const bool retention_due =
        args_.category_retention && args_.category_retention->deadline_due(at);

    // Credential, then the relay context it feeds.
    std::optional<CredentialRevision> revision =
        with_authority([](RelayAuthority& a) { return ebs_credential_revision(a); });
    if (revision != last_credential_revision_) reload_credential();
    Signatures current = current_signatures();
    current.credential_revision = revision;
    const bool relay_context_changed = current.relay_context != last_relay_context_;
    if (relay_context_changed) goodbye_clear_waits_for_credential_ = false;

    // The log and the feedback file.
    const bool log_changed = current.log != last_log_signature_;
    const bool feedback_changed = current.feedback != last_feedback_signature_;
    bool heartbeat_only = false;
    if (log_changed) {
      bridge::SnapshotReadResult previous = std::move(read_);
      read_ = read_log(current.log);
      heartbeat_only = !pending_goodbye_ && !closed_goodbye_ && !reload_waiting_session_ &&
                       heartbeat_only_snapshot_change(previous, read_);
    }
    const bool meaningful_log_change = log_changed && !heartbeat_only;

    // The approvals fingerprint: without it the store has lost its authority over publishing.
    std::string error_text;
    std::optional<std::string> fingerprint = approvals_fingerprint(error_text);
    if (!fingerprint) {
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
      if (retry_pending_ && !retry_.is_due(at)) {
        take_over(current);
        return;
      }
      bj::object clear = clear_for_lost_authority("approvals_fingerprint", error_text);
      record_retry_outcome(clear_failure_requires_timed_retry(clear), at);
      settle(current, last_approvals_fingerprint_, at);
      publish_operator_projection(args_, &read_, true);
      return;
    }
    authority_failed_ = false;

    const bool approvals_changed = fingerprint != last_approvals_fingerprint_;
    const bool heartbeat_due =
        args_.heartbeat_seconds > 0 && seconds_since(last_poll_, at) >= args_.heartbeat_seconds;
    const bool icon_updates =
        args_.armory_icon_resolver && args_.armory_icon_resolver->consume_updates();
    const bool ability_updates =
        args_.ability_metadata_resolver && args_.ability_metadata_resolver->consume_updates();
    auto goodbye_due = [&] {
      return pending_goodbye_ && !goodbye_clear_waits_for_credential_ &&
             seconds_since(pending_goodbye_started_, at) >= bridge::GOODBYE_CLOSE_GRACE_SECONDS;
    };

    const bool meaningful = meaningful_log_change || approvals_changed || feedback_changed ||
                            relay_context_changed || icon_updates || ability_updates ||
                            retention_due;
    const bool retry_due = retry_pending_ && retry_.is_due(at);
    if (retry_pending_) {
      if (meaningful) {
        reset_retry_for_change();
      } else if (!retry_due) {
        // A heartbeat never shortens a running back-off.
        take_over(current);
        last_approvals_fingerprint_ = fingerprint;
        if (heartbeat_due) last_poll_ = at;
        refresh_operator_relay_health(args_, &read_);
        return;
      }
    }

    if (!log_changed && !approvals_changed && !feedback_changed && !heartbeat_due &&
        !retry_pending_ && !retry_due && !icon_updates && !ability_updates && !goodbye_due() &&
        !relay_context_changed && !retention_due) {
      refresh_operator_relay_health(args_, &read_);
      return;
    }

    std::vector<std::string> reasons = watch_reasons_for_signatures(
        log_changed, approvals_changed, feedback_changed, heartbeat_due);
    if (retry_due) reasons.emplace_back("relay_retry");
    if (icon_updates) reasons.emplace_back("gear_icon_update");
    if (ability_updates) reasons.emplace_back("build_ability_update");
    if (retention_due) reasons.emplace_back("retention_deadline_due");

    bool reload_hello = false;
    if (log_changed) reload_hello = follow_log_change(at);

    if (reload_hello) {
      args_.watch_reasons = std::move(reasons);
      int outcome = preserving_cycle();
      record_retry_outcome(relay_outcome_requires_timed_retry(outcome), at);
      settle(current, fingerprint, at);
      publish_operator_projection(args_, &read_, true);
      return;
    }

    if (goodbye_due()) {
      close_goodbye(at);
      settle(current, fingerprint, at);
      publish_operator_projection(args_, &read_, true);
      return;
    }

    if (pending_goodbye_ || closed_goodbye_ || reload_waiting_session_) {
      // The relay keeps its state through the grace, a closed session sends nothing more, and a
      // reloading UI does not make the public state flicker.
      record_retry_outcome(false, at);
      settle(current, fingerprint, at);
      publish_operator_projection(args_, &read_, false);
      return;
    }

    args_.watch_reasons = std::move(reasons);
    int outcome = 0;
    try {
      outcome = guarded_cycle();
    } catch (...) {
      args_.watch_reasons.clear();
      throw;
    }
    args_.watch_reasons.clear();
    record_retry_outcome(relay_outcome_requires_timed_retry(outcome), at);
    settle(current, fingerprint, at);
    publish_operator_projection(args_, &read_, true);
  }

  // Rejections, category switches and the session rules of a changed log. Returns whether a new
  // session's hello after a goodbye arrived (a UI reload).
  bool follow_log_change(SteadyTime at) {
    if (read_.newest_line_is_invalid != rejection_active_) {
      rejection_active_ = read_.newest_line_is_invalid;
      emit_rejection_changed();
    }

    if (read_.snapshot) {
      std::string session = session_of(read_.snapshot.get());
      bj::object categories = categories_of(read_.snapshot.get()).value_or(bj::object());
      if (session == last_categories_session_ &&
          (!last_categories_ || categories != *last_categories_)) {
        bj::object changes;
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

    std::optional<bridge::BridgeRecordMarker> marker = marker_of(read_);
    if (!marker || marker == last_bridge_marker_) return false;

    const bj::value& record = *read_.latest_bridge_record;
    bridge::Record batched_reload_goodbye = goodbye_before_new_session_hello(read_);
    bridge::Record previous_goodbye = pending_goodbye_  ? pending_goodbye_
                              : closed_goodbye_ ? closed_goodbye_
                                                : batched_reload_goodbye;
    if (pending_goodbye_) {
      emit_goodbye_cancelled(*pending_goodbye_, record);
    } else if (batched_reload_goodbye) {
      emit_goodbye_cancelled(*batched_reload_goodbye, record);
    }
    pending_goodbye_.reset();
    closed_goodbye_.reset();
    goodbye_clear_waits_for_credential_ = false;

    if (reload_waiting_session_) {
      const bool same_hello =
          bridge::is_new_session_hello(&record, "") && session_of(&record) == *reload_waiting_session_;
      if (!same_hello) reload_waiting_session_.reset();
    }
    bool reload_hello = false;
    if (previous_goodbye) {
      std::string previous_session = session_of(previous_goodbye.get());
      if (!previous_session.empty() && bridge::is_new_session_hello(&record, previous_session)) {
        reload_waiting_session_ = session_of(&record);
        reload_hello = true;
      }
    }
    last_bridge_marker_ = marker;

    if (bridge::Record terminal = terminal_goodbye_for_snapshot(read_)) {
      if (args_.category_retention) args_.category_retention->wipe();
      reload_waiting_session_.reset();
      pending_goodbye_ = terminal;
      pending_goodbye_started_ = at;
      emit_goodbye_pending(*terminal);
    }
    return reload_hello;
  }

  // The end of the grace: viewers lose the character now.
  void close_goodbye(SteadyTime at) {
    bj::object clear =
        clear_relay_for_block(args_, BLOCK_ADDON_SESSION_GOODBYE, read_.snapshot.get());
    std::string channel_login = with_authority([](RelayAuthority& a) { return a.channel_login; });
    state_store::StateStoreRepository* repository = repository_;
    const bj::value* snapshot = read_.snapshot.get();
    write_terminal_clear_feedback(
        args_.feedback_out, channel_login,
        [repository, snapshot](const std::string& login, const std::string& key,
                               const std::string& session) {
          TerminalFeedbackState state;
          state.action = repository->latest_character_action(login, key, session);
          std::optional<bj::object> stored = repository->publish_source(login);
          bj::value stored_value = stored ? bj::value(std::move(*stored)) : bj::value(nullptr);
          std::optional<bj::object> pinned =
              publish_source_for_latest_snapshot(stored ? &stored_value : nullptr, snapshot);
          state.approved = pinned && value::is_true(pinned->if_contains("approved"));
          return state;
        },
        read_, clear);
    const bj::value* response = clear.if_contains("relay_response");
    record_publish_event_nonfatal(
        args_, "delete", value::is_true(clear.if_contains("ok")), "",
        response && response->is_object() ? *response : bj::value(nullptr),
        value::as_text(clear.if_contains("relay_error")));
    const bool timed_retry = clear_failure_requires_timed_retry(clear);
    goodbye_clear_waits_for_credential_ = clear_requires_credential_retry(clear) && !timed_retry;
    record_retry_outcome(timed_retry, at);
    if (value::is_true(clear.if_contains("ok"))) {
      bj::object record = goodbye_event("addon_session_goodbye_closed", *pending_goodbye_);
      record["clear_outcome"] = clear;
      emit(record);
      closed_goodbye_ = std::move(pending_goodbye_);
      pending_goodbye_.reset();
    }
  }

  WatchArgs& args_;
  const PollWait& wait_;
  state_store::StateStoreRepository* repository_ = nullptr;

  bridge::SnapshotReadResult read_;
  bool rejection_active_ = false;
  bridge::Record pending_goodbye_;
  SteadyTime pending_goodbye_started_{};
  bridge::Record closed_goodbye_;
  std::optional<std::string> reload_waiting_session_;
  bool goodbye_clear_waits_for_credential_ = false;
  std::optional<bridge::BridgeRecordMarker> last_bridge_marker_;
  std::optional<bj::object> last_categories_;
  std::string last_categories_session_;
  std::optional<FileSignature> last_log_signature_;
  std::optional<FileSignature> last_feedback_signature_;
  std::optional<std::string> last_approvals_fingerprint_;
  RelayRetryContext last_relay_context_;
  std::optional<CredentialRevision> last_credential_revision_;
  SteadyTime last_poll_{};
  bool authority_failed_ = false;
  RelayRetrySchedule retry_;
  bool retry_pending_ = false;
  double stagger_ = 0;
  std::optional<SteadyTime> last_housekeeping_;
};

}  // namespace

bool heartbeat_only_snapshot_change(const bridge::SnapshotReadResult& previous,
                                    const bridge::SnapshotReadResult& current) {
  if (!previous.snapshot || !current.snapshot) return false;
  const bridge::Record& newest = current.latest_bridge_record;
  if (!newest || !newest->is_object()) return false;
  if (value::as_text(member(*newest, "record_type")) != "snapshot" ||
      value::as_text(member(*newest, "snapshot_reason")) != "heartbeat")
    return false;
  if (*newest != *current.snapshot) return false;
  if (previous.newest_line_is_invalid != current.newest_line_is_invalid) return false;
  std::optional<bridge::BridgeRecordMarker> previous_marker = marker_of(previous);
  if (bridge::bridge_record_marker(*newest) == previous_marker) return false;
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
  if (!args.operator_projection_publisher) return;
  try {
    args.operator_projection_publisher(read, observe_relay);
  } catch (...) {
    // The operator window's trouble never stops the loop.
  }
}

void refresh_operator_relay_health(WatchArgs& args, const bridge::SnapshotReadResult* read) {
  if (!args.operator_relay_health_refresher) return;
  try {
    args.operator_relay_health_refresher(read);
  } catch (...) {
  }
}

int run_watch(WatchArgs& args, const PollWait& wait) {
  WatchLoop loop(args, wait);
  return loop.run();
}

int run_watch(WatchArgs& args) {
  std::shared_ptr<StopEvent> stop = args.stop_event;
  PollWait wait = [stop](double seconds) {
    if (stop) return stop->wait_for(seconds);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return false;
  };
  return run_watch(args, wait);
}

}  // namespace velbrook::watcher
