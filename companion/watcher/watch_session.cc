/*
 * Follows the newest bridge record from read to read and tells a closing game session from a UI
 * reload. start() sets the baseline and chooses the startup cycle, follow() then reacts to each
 * record with a new marker, and goodbye_due() with goodbye_cleared() carries a pending goodbye
 * through its grace to its end. The pending goodbye, the closed one and the awaited session id are
 * the state these steps share.
 */
#include "companion/watcher/watch_session.h"

#include <chrono>
#include <utility>

#include "companion/common/value.h"

namespace velbrook::watcher {

std::string session_of(const boost::json::value* record) {
  return record ? value::as_text(value::member(*record, "session_id")) : std::string();
}

std::optional<bridge::BridgeRecordMarker> marker_of(const bridge::SnapshotReadResult& read) {
  if (!read.latest_bridge_record) return std::nullopt;
  return bridge::bridge_record_marker(*read.latest_bridge_record);
}

SessionStep SessionTracker::start(const bridge::SnapshotReadResult& read, time::SteadyTime now) {
  SessionStep step;
  pending_goodbye_ = bridge::terminal_goodbye_for_snapshot(read);
  // The grace runs from this read, not from the time of the goodbye, so one found at startup still
  // gets its full wait.
  pending_since_ = now;
  bridge::Record reload_goodbye = bridge::goodbye_before_new_session_hello(read);
  if (reload_goodbye) reload_waiting_session_ = session_of(read.latest_bridge_record.get());
  last_marker_ = marker_of(read);
  if (pending_goodbye_) {
    startup_cycle_ = StartupCycle::none;
    step.notices.push_back({SessionNotice::Kind::goodbye_pending, pending_goodbye_, nullptr});
  } else if (reload_goodbye) {
    startup_cycle_ = StartupCycle::preserving;
    step.notices.push_back(
        {SessionNotice::Kind::goodbye_cancelled, reload_goodbye, read.latest_bridge_record});
  } else {
    startup_cycle_ = StartupCycle::normal;
  }
  return step;
}

SessionStep SessionTracker::follow(const bridge::SnapshotReadResult& read, time::SteadyTime now) {
  SessionStep step;
  std::optional<bridge::BridgeRecordMarker> marker = marker_of(read);
  // An unchanged marker leaves everything alone, so repeated reads do not restart the grace.
  if (!marker || marker == last_marker_) return step;

  const bridge::Record& record = read.latest_bridge_record;
  bridge::Record batched_reload_goodbye = bridge::goodbye_before_new_session_hello(read);
  // Picked before the resets below. A closed goodbye still counts here, so a hello that arrives
  // after the clear is recognised as a reload.
  bridge::Record previous_goodbye = pending_goodbye_  ? pending_goodbye_
                                    : closed_goodbye_ ? closed_goodbye_
                                                      : batched_reload_goodbye;
  // A new record cancels the pending goodbye, or the one a single read both began and ended.
  if (bridge::Record cancelled = pending_goodbye_ ? pending_goodbye_ : batched_reload_goodbye)
    step.notices.push_back({SessionNotice::Kind::goodbye_cancelled, cancelled, record});
  pending_goodbye_.reset();
  closed_goodbye_.reset();
  clear_waits_for_credential_ = false;

  // The wait lasts only while the newest record is a hello of the awaited session; another record
  // ends it.
  if (reload_waiting_session_) {
    const bool same_hello = bridge::is_new_session_hello(record.get(), "") &&
                            session_of(record.get()) == *reload_waiting_session_;
    if (!same_hello) reload_waiting_session_.reset();
  }
  if (previous_goodbye) {
    std::string previous_session = session_of(previous_goodbye.get());
    // After a goodbye of session "a", a hello of session "b" makes "b" the awaited session.
    if (!previous_session.empty() && bridge::is_new_session_hello(record.get(), previous_session)) {
      reload_waiting_session_ = session_of(record.get());
      step.reload_hello = true;
    }
  }
  last_marker_ = marker;

  if (bridge::Record terminal = bridge::terminal_goodbye_for_snapshot(read)) {
    reload_waiting_session_.reset();
    pending_goodbye_ = terminal;
    pending_since_ = now;
    step.new_goodbye = true;
    step.notices.push_back({SessionNotice::Kind::goodbye_pending, terminal, nullptr});
  }
  return step;
}

// The limit is inclusive. A clear that waits for a credential is held back until follow() sees a
// new record or goodbye_cleared() lifts the flag.
bool SessionTracker::goodbye_due(time::SteadyTime now) const {
  return pending_goodbye_ && !clear_waits_for_credential_ &&
         std::chrono::duration<double>(now - pending_since_).count() >=
             bridge::GOODBYE_CLOSE_GRACE_SECONDS;
}

bridge::Record SessionTracker::goodbye_cleared(bool confirmed, bool waits_for_credential) {
  clear_waits_for_credential_ = waits_for_credential;
  // Unconfirmed, the goodbye stays pending with its old start time, so it is due again at the next
  // check unless it waits for a credential.
  if (!confirmed) return nullptr;
  closed_goodbye_ = std::move(pending_goodbye_);
  pending_goodbye_.reset();
  return closed_goodbye_;
}

}  // namespace velbrook::watcher
