// The game UI's session as the watch loop follows it through the bridge log: a goodbye starts a
// grace before the public state is cleared, a new session's hello after a goodbye is a UI reload
// that keeps the public state in place, and any other new record cancels a pending goodbye.
// A pure state machine over the reads it is shown and the times it is given: it writes no event
// and makes no call, it tells the loop what to write and when to run a cycle.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "companion/bridge/selection.h"
#include "companion/bridge/session.h"
#include "companion/common/time.h"

namespace velbrook::watcher {

// The session id a record names, or empty.
std::string session_of(const boost::json::value* record);
// The marker of the newest bridge record a read saw, if any.
std::optional<bridge::BridgeRecordMarker> marker_of(const bridge::SnapshotReadResult& read);

// An event the loop writes about the session.
struct SessionNotice {
  enum class Kind { goodbye_pending, goodbye_cancelled };
  Kind kind;
  bridge::Record goodbye;     // the goodbye the event is about
  bridge::Record cancelling;  // the record that cancelled it (cancelled only)
};

// What the session rules make of a read.
struct SessionStep {
  std::vector<SessionNotice> notices;  // in the order to write them
  bool reload_hello = false;           // a UI reload began: one cycle that keeps the public state
  bool new_goodbye = false;            // a terminal goodbye arrived: the retention is wiped
};

// The first cycle of a watch run.
enum class StartupCycle {
  none,        // the log ends with a goodbye: its grace starts now, no cycle runs
  preserving,  // the log ends with a new session's hello after a goodbye: a reload
  normal,
};

class SessionTracker {
 public:
  // The start of a watch run on the whole log; the notices are those of the startup.
  SessionStep start(const bridge::SnapshotReadResult& read, time::SteadyTime now);
  StartupCycle startup_cycle() const { return startup_cycle_; }

  // A changed log: rules for a new bridge record (nothing when the newest record was handled).
  SessionStep follow(const bridge::SnapshotReadResult& read, time::SteadyTime now);

  // The grace of a pending goodbye has run out and its clear is not waiting for a credential.
  bool goodbye_due(time::SteadyTime now) const;
  // A clear that waited for a credential may be tried again.
  void relay_context_changed() { clear_waits_for_credential_ = false; }
  // The outcome of the goodbye clear. A confirmed clear closes the session and returns its
  // goodbye; otherwise returns null (and the clear waits for a credential when it asked for one).
  bridge::Record goodbye_cleared(bool confirmed, bool waits_for_credential);

  // No cycle runs while a goodbye is pending or closed or a reload is awaited.
  bool holds_cycles() const {
    return pending_goodbye_ || closed_goodbye_ || reload_waiting_session_;
  }
  const bridge::Record& pending_goodbye() const { return pending_goodbye_; }

 private:
  bridge::Record pending_goodbye_;
  time::SteadyTime pending_since_{};
  bridge::Record closed_goodbye_;
  std::optional<std::string> reload_waiting_session_;
  bool clear_waits_for_credential_ = false;
  std::optional<bridge::BridgeRecordMarker> last_marker_;
  StartupCycle startup_cycle_ = StartupCycle::normal;
};

}  // namespace velbrook::watcher
