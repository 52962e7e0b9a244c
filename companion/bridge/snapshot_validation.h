// The addon's contract: what makes a snapshot, or a public state document, valid. Each document
// is checked against its schema file under schemas/ (see json_schema.h), then by contract checks
// in code for the orderings and cross-field rules the schema subset cannot express.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "companion/bridge/json_schema.h"
#include "companion/common/json.h"

namespace velbrook::bridge {

namespace bj = boost::json;

inline constexpr std::array<std::string_view, 17> EQUIPPED_GEAR_SLOT_ORDER = {
    "helm",  "right_hand",  "shoulders", "left_hand",   "back", "ranged",
    "body",  "accessory_1", "gloves",    "accessory_2", "belt", "accessory_3",
    "boots", "accessory_4", "pocket_1",  "pocket_2",    "event"};
inline constexpr std::array<std::string_view, 4> RENOWN_CATEGORY_ORDER = {"basic", "advanced",
                                                                          "abilities", "defensive"};

std::string snapshot_schema_path();  // schemas/addon-snapshot.schema.json under the resource root
std::string public_state_schema_path();  // schemas/public-state.schema.json

// Contract checks: each takes a whole record and is silent when its part is absent or not of
// the expected kind.
ErrorList equipped_gear_slot_order_errors(const bj::value& record);
ErrorList build_path_index_errors(const bj::value& record, bool require_order);
ErrorList build_path_mastery_errors(const bj::value& record);
// The record's build.renown against the schema's $defs.buildRenown, and the category order.
ErrorList build_renown_contract_errors(const bj::value& record, const CompiledSchema& schema);
// The record's build has a renown member that fails the renown check: such a record is used
// without its renown.
bool build_renown_is_malformed(const bj::value& record, const CompiledSchema& schema);
ErrorList topology_path_index_errors(const bj::value& record);
ErrorList live_events_contract_errors(const bj::value& record);

// All errors of a snapshot against the snapshot schema, or of a public state against the public
// state schema, schema errors first. The reader offers both with its cached schema files.
ErrorList validate_addon_snapshot(const bj::value& record, const CompiledSchema& snapshot_schema);
ErrorList validate_public_state_contract(const bj::value& public_state,
                                         const CompiledSchema& public_state_schema);

}  // namespace velbrook::bridge
