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

#include <optional>
#include <string>
#include <string_view>

#include "companion/bridge/selection.h"
#include "companion/common/json.h"
#include "companion/watcher/relay_publishing.h"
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

// Runs one cycle with the given read, or reads the whole log when there is none. Returns 0, 1, 2,
// 3 or 4. Raises StateStoreAuthorityError when an authoritative read fails, BridgeError when no
// state database is set, and FileError when the feedback or the poll record cannot be written.
int run_once(WatchArgs& args, const bridge::SnapshotReadResult* snapshot_result = nullptr);

// The settings' repository, or one opened on state_db and kept in the settings. Raises
// BridgeError "--state-db is required" without a state database.
state_store::StateStoreRepository& state_repository_for(WatchArgs& args);

// The clear of relay publishing, with this record's services (transport, retention, events) and
// its authority lock held. Returns the clear event; raises only when the event cannot be written.
bj::object clear_relay_for_block(WatchArgs& args, std::string_view blocked_reason,
                                 const bj::value* snapshot);

// The text of one poll line on standard output: sorted keys, compact as the event log writes it.
void write_stdout_line(const bj::value& record);

// ---- the non-fatal wrappers: each absorbs every store failure into a warning record ----

// Records the snapshot once per (session id, sequence). A failure leaves the identity unrecorded,
// so the next cycle tries again.
void ingest_snapshot_nonfatal(WatchArgs& args, const bj::value& snapshot);

// Whether the category may be shown: the source's consent flag for it exactly true, then the
// store's decision; a failure makes it private. With require_payload (the once command, without
// retention) the source must also carry the category's payload as an object.
bool publish_category_gate_nonfatal(WatchArgs& args, const bj::value& publish_source,
                                    std::string_view category, bool require_payload);

// Stores the public state; returns its id, or empty on a failure (the warning goes to
// audit_warnings when given).
std::string record_public_state_nonfatal(WatchArgs& args, const bj::value& audit_source,
                                         const bj::value& public_state,
                                         bj::array* audit_warnings = nullptr);

// Stores one publish attempt ("upload" or "delete").
void record_publish_event_nonfatal(WatchArgs& args, std::string_view action, bool ok,
                                   std::string_view public_state_id, const bj::value& response,
                                   std::string_view error, bj::array* audit_warnings = nullptr);

// Stores the category_retained operator event (retained: category to evidence).
void record_category_retained_nonfatal(WatchArgs& args, std::string_view public_state_id,
                                       const bj::object& retained,
                                       bj::array* audit_warnings = nullptr);

// Hands the snapshot (or nothing) to the installed talisman icon provisioner; any failure becomes
// a local_talisman_icon_provisioning_failed warning.
void provision_talisman_icons_nonfatal(WatchArgs& args, const bj::value* snapshot);

// The character armory id resolver's request, when there is one and the character is an object;
// every failure is swallowed.
void request_character_armory_id_nonfatal(CharacterArmoryIdService* resolver,
                                          std::string_view observed_key,
                                          const bj::value& character);

}  // namespace velbrook::watcher
