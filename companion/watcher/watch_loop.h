// The watch loop: polls the bridge log, the approvals, the feedback file and the credential, and
// runs a watch cycle only when something relevant changed, a heartbeat or a timed retry is due, or
// a resolver has new data. Around the cycle it owns the game UI's session handling (the goodbye
// grace and the reload that keeps the public state in place), the relay back-off, the periodic
// state store housekeeping and the events that tell the operator about schema rejections and
// category changes.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/bridge/selection.h"

namespace velbrook::watcher {

struct WatchArgs;

inline constexpr double STATE_STORE_HOUSEKEEPING_INTERVAL_SECONDS = 300;
inline constexpr double MIN_WATCH_INTERVAL_SECONDS = 0.25;

// Snapshot members that change with every heartbeat and say nothing about the character.
inline constexpr std::array<std::string_view, 5> RELAY_RETRY_TRANSIENT_SNAPSHOT_FIELDS = {
    "sequence", "content_hash", "snapshot_reason", "snapshot_time_epoch", "snapshot_time_source"};

// Waits one poll interval (in seconds) and answers whether the loop must stop.
using PollWait = std::function<bool(double seconds)>;

// Runs until the settings' stop event is set, then returns 0. An error of a read, a cycle or a
// write ends it by raising; the runtime restarts it. The wait is on the stop event (a sleep when
// there is none); the second form takes the wait from the caller, so tests move a manual clock.
int run_watch(WatchArgs& args);
int run_watch(WatchArgs& args, const PollWait& wait);

// Whether the newest change of the log is a heartbeat snapshot that carries nothing new.
bool heartbeat_only_snapshot_change(const bridge::SnapshotReadResult& previous,
                                    const bridge::SnapshotReadResult& current);

// "log_changed", "approvals_changed", "feedback_changed", "heartbeat": those that hold, in order.
std::vector<std::string> watch_reasons_for_signatures(bool log_changed, bool approvals_changed,
                                                      bool feedback_changed, bool heartbeat_due);

// The runtime's projection hooks; each does nothing when none is installed and ignores a failure
// of the hook, so the operator window can never stop the loop.
void publish_operator_projection(WatchArgs& args, const bridge::SnapshotReadResult* read,
                                 bool observe_relay);
void refresh_operator_relay_health(WatchArgs& args, const bridge::SnapshotReadResult* read);

}  // namespace velbrook::watcher
