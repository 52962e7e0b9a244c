// Validation of snapshots and public state documents: a small validator for a fixed subset of
// JSON Schema, run against the schema files shipped under schemas/, plus contract checks in code
// for the orderings and cross-field rules the subset cannot express.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "companion/common/errors.h"
#include "companion/common/json.h"

namespace velbrook::bridge {

namespace bj = boost::json;

using ErrorList = std::vector<std::string>;

inline constexpr std::array<std::string_view, 17> EQUIPPED_GEAR_SLOT_ORDER = {
    "helm",  "right_hand",  "shoulders", "left_hand",   "back", "ranged",
    "body",  "accessory_1", "gloves",    "accessory_2", "belt", "accessory_3",
    "boots", "accessory_4", "pocket_1",  "pocket_2",    "event"};
inline constexpr std::array<std::string_view, 4> RENOWN_CATEGORY_ORDER = {"basic", "advanced",
                                                                          "abilities", "defensive"};

// Errors of one value against one schema node ($ref targets are looked up in root_schema).
// Data errors are returned; schema faults raise BridgeError.
ErrorList schema_errors(const bj::value& value, const bj::value& schema,
                        const bj::value& root_schema, const std::string& path = "$");
bool json_type_matches(const bj::value& value, std::string_view type_name);
const bj::value& resolve_ref(const bj::value& root_schema, std::string_view ref);

// Reads a UTF-8 JSON file; raises BridgeError when it is missing, unreadable or not JSON.
bj::value load_json(const std::string& path);
// The parsed schema of a file, from a cache keyed by path, modification time and size.
std::shared_ptr<const bj::value> load_schema(const std::string& path);
void clear_schema_cache();

// A schema file compiled once for fast validation (keywords read, references resolved, patterns
// built); it shares the cache entry of load_schema and is re-read only when the file changes.
struct CompiledSchema;
std::shared_ptr<const CompiledSchema> load_compiled_schema(const std::string& path);
// Errors of a whole value against the compiled schema's root.
ErrorList schema_errors(const bj::value& value, const CompiledSchema& schema);

std::string snapshot_schema_path();  // schemas/addon-snapshot.schema.json under the resource root
std::string public_state_schema_path();  // schemas/public-state.schema.json

// Contract checks: each takes a whole record and is silent when its part is absent or not of
// the expected kind.
ErrorList equipped_gear_slot_order_errors(const bj::value& record);
ErrorList build_path_index_errors(const bj::value& record, bool require_order);
ErrorList build_path_mastery_errors(const bj::value& record);
ErrorList build_renown_contract_errors(const bj::value& record, const std::string& schema_path);
// The record's build has a renown member that fails the renown check against that schema: such a
// record is used without its renown.
bool build_renown_is_malformed(const bj::value& record, const std::string& schema_path);
bool build_renown_is_malformed(const bj::value& record, const CompiledSchema& schema);
ErrorList topology_path_index_errors(const bj::value& record);
ErrorList live_events_contract_errors(const bj::value& record);

// All errors of a snapshot or of a public state, schema errors first.
ErrorList validate_addon_snapshot(const bj::value& record);
// The same against a schema already in hand, so a caller that checks the renown first and then
// validates looks the file up once per record.
ErrorList validate_addon_snapshot(const bj::value& record, const CompiledSchema& snapshot_schema);
ErrorList validate_public_state_contract(const bj::value& public_state);

// The once-per-process warning for a build published without its malformed renown.
void warn_build_renown_invalid_once();
// Lets tests observe the once-per-process rule again.
void reset_build_renown_warning();

}  // namespace velbrook::bridge
