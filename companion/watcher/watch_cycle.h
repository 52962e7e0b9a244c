// One watch cycle: the newest read of the bridge log carried all the way to the relay. It records
// the snapshot, learns from the state store whether the character is approved and which
// categories are public, builds and validates the public state, uploads it or clears the relay,
// writes the addon's feedback and one companion_poll record, and returns an outcome code.
//
// Side services never stop a cycle: a failing store write, category lookup or enrichment only
// withholds data and leaves a warning. The two reads that decide what may be published (the
// latest character action and the publish source) are authoritative: when either fails the cycle
// raises StateStoreAuthorityError and publishes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companion/bridge/selection.h"
#include "companion/common/json.h"
#include "companion/common/time.h"
#include "companion/gamedata/enrichment.h"
#include "companion/watcher/relay_publishing.h"
#include "companion/watcher/retention.h"
#include "companion/watcher/watch_args.h"

namespace velbrook::watcher {

namespace bj = boost::json;

// Outcome codes (the same numbers as the relay publishing codes).
inline constexpr int CYCLE_OUTCOME_OK = RELAY_OUTCOME_OK;                                    // 0
inline constexpr int CYCLE_OUTCOME_FAILED = RELAY_OUTCOME_FAILED;                            // 1
inline constexpr int CYCLE_OUTCOME_NO_SNAPSHOT = RELAY_OUTCOME_NO_SNAPSHOT;                  // 2
inline constexpr int CYCLE_OUTCOME_CLEAR_FAILED = BLOCKED_CLEAR_FAILED_EXIT_CODE;            // 3
inline constexpr int CYCLE_OUTCOME_CLEAR_UNCONFIRMED = BLOCKED_CLEAR_UNCONFIRMED_EXIT_CODE;  // 4

inline constexpr std::string_view COMPANION_POLL_EVENT = "companion_poll";
inline constexpr std::string_view BLOCK_ADDON_SESSION_GOODBYE = "addon_session_goodbye";
inline constexpr std::string_view BLOCK_PUBLIC_STATE_SCHEMA_INVALID = "public_state_schema_invalid";
inline constexpr std::string_view BLOCK_STATE_STORE_AUTHORITY_UNAVAILABLE =
    "state_store_authority_unavailable";

// Publish decisions of a cycle.
inline constexpr std::string_view DECISION_PUBLISHED = "published_to_relay";
inline constexpr std::string_view DECISION_RELAY_ERROR = "relay_error";
inline constexpr std::string_view DECISION_PUBLIC_STATE_WRITTEN = "public_state_written";
inline constexpr std::string_view DECISION_CONTRACT_ERROR = "contract_error";
inline constexpr std::string_view DECISION_BLOCKED_CLEAR_FAILED = "blocked_clear_failed";
inline constexpr std::string_view DECISION_BLOCKED = "blocked";

inline constexpr std::size_t POLL_ERROR_TEXT_MAX_CHARS = 300;

// ---- the stages of one cycle ----
//
// gather reads everything the decision depends on (the fence, the state store, the log's age,
// the retention), decide is a pure function of what gather read, publish is the only relay I/O
// (with the records of what it did), and report writes the feedback and the poll record.

// What gather read for one cycle.
struct CycleInputs {
  const bridge::SnapshotReadResult* read = nullptr;  // not owned; outlives the cycle
  bool close_on_goodbye = false;     // a terminal goodbye closes the session at once (once)
  bool preserve_for_reload = false;  // the loop keeps the public state through a UI reload
  bool clear_owed = false;           // an earlier clear is not confirmed yet
  bj::value action;                  // the latest character action record
  bj::value source;     // pinned to the snapshot, corrected, staleness marked; null for none
  CategoryGates gates;  // the streamer's decisions; read only when a document may be built
  std::optional<CategoryRetentionCycle> retention_cycle;  // prepared while publishing may go on
  bool has_retention = false;                             // the run keeps a retention (watch)
  std::string channel_id;                                 // the authority's, as gather saw it
  std::string channel_login;
  time::SystemTime generated_at{};
  std::int64_t ttl_seconds = DEFAULT_PUBLIC_STATE_TTL_SECONDS;
  // The run's enrichment services for the build, or null (not owned).
  gamedata::CharacterArmoryIdLookup* character_armory_ids = nullptr;
  gamedata::ItemIconEnricher* item_icons = nullptr;
  gamedata::AbilityMetadataEnricher* ability_metadata = nullptr;
  // The run's bridge reader, whose schema cache validates the document (not owned).
  bridge::Reader* reader = nullptr;
};

// What the cycle does with the relay, decided from the inputs alone.
struct PublishPlan {
  bool approved = false;
  std::string public_character_id;
  std::string block_reason;            // "ok" while nothing blocks
  std::optional<bj::object> document;  // a validated public state, to record and upload
  std::string validation_error;
  // The categories published from retention (category order), with their evidence.
  std::vector<std::pair<std::string, RetainedEvidence>> retained;
  bool promote_retention = false;  // an accepted upload makes the current categories retainable
  bool wipe_retention = false;     // no document for a freshness-only reason or during a reload
  bool clear = false;              // clear the relay with block_reason
};

// What publishing did.
struct PublishResult {
  std::string public_state_id;  // empty when none was recorded
  bool uploaded = false;
  bj::value upload_result;  // the relay's answer to an accepted upload, else null
  std::string upload_error;
  bj::value clear_event;  // null unless a clear ran
  std::string clear_error;
  bj::array audit_warnings;
};

// Raises StateStoreAuthorityError when an authoritative read fails, BridgeError when no state
// database is set.
CycleInputs gather_cycle(WatchArgs& args, const bridge::SnapshotReadResult& read);
PublishPlan decide_cycle(const CycleInputs& inputs);
PublishResult publish_cycle(WatchArgs& args, const CycleInputs& inputs, const PublishPlan& plan);
// Writes the feedback, the event record and the poll line; returns the outcome code. Raises
// FileError when the feedback or the record cannot be written.
int report_cycle(WatchArgs& args, const CycleInputs& inputs, const PublishPlan& plan,
                 const PublishResult& result);

// Runs one cycle (the four stages) with the given read, or reads the whole log when there is
// none. Returns 0, 1, 2, 3 or 4; raises as the stages do.
int run_once(WatchArgs& args, const bridge::SnapshotReadResult* snapshot_result = nullptr);

// The settings' repository, or one opened on state_db and kept in the settings. Raises
// BridgeError "--state-db is required" without a state database.
state_store::StateStoreRepository& state_repository_for(WatchArgs& args);

// The clear of relay publishing, with this record's services (transport, retention, events), on
// a copy of the authority. Notes whether a clear is still owed. Returns the clear event; raises
// only when the event cannot be written.
bj::object clear_relay_for_block(WatchArgs& args, std::string_view blocked_reason,
                                 const bj::value* snapshot);

// The text of one poll line on standard output: sorted keys, compact as the event log writes it.
void write_stdout_line(const bj::value& record);

// Stores one publish attempt ("upload" or "delete") with the settings' relay URL; a failure is a
// state_store_audit_warning (also put in audit_warnings when given), never an error.
void record_publish_attempt(WatchArgs& args, std::string_view action, bool ok,
                            std::string_view public_state_id, const bj::value& response,
                            std::string_view error, bj::array* audit_warnings = nullptr);

}  // namespace velbrook::watcher
