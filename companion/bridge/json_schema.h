// A validator for a fixed subset of JSON Schema: $ref (to #/$defs/<name>), oneOf, const, enum,
// type, properties, required, additionalProperties, items, minItems, maxItems, minLength,
// maxLength, pattern and minimum, maximum; $id, $schema, $defs, title and description are
// accepted and have no effect. It knows nothing of the documents it checks.
//
// Errors of the data come back as texts "<path>: <what>", every one collected. Faults of the
// schema (an unsupported keyword, a bad reference, an unknown type name) raise BridgeError once a
// value reaches them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/common/json.h"

namespace velbrook::bridge {

namespace bj = boost::json;

using ErrorList = std::vector<std::string>;

// Node visits one validation may make: the shipped schemas need about 450 on the full fixture
// snapshot and 550 on the largest public state the tests build. A schema whose oneOf branches
// refer back to it needs a number that doubles with every level of the document, and stops here
// within a fraction of a second instead of running for hours.
inline constexpr std::size_t SCHEMA_STEP_BUDGET = 1'000'000;
// The one error of a validation that used up its steps.
inline constexpr std::string_view SCHEMA_TOO_COMPLEX = "schema too complex for this document";

// Errors of one value against one schema node ($ref targets are looked up in root_schema).
ErrorList schema_errors(const bj::value& value, const bj::value& schema,
                        const bj::value& root_schema, const std::string& path = "$");
bool json_type_matches(const bj::value& value, std::string_view type_name);
const bj::value& resolve_ref(const bj::value& root_schema, std::string_view ref);

// A schema document compiled once for fast validation: keywords read, references resolved,
// patterns built. Immutable, so one compiled schema serves several threads at once.
struct CompiledSchema;
// Raises BridgeError "schema must be a JSON object: <path>" for a top level that is no object.
std::shared_ptr<const CompiledSchema> compile_schema(bj::value document, const std::string& path);
const std::shared_ptr<const bj::value>& schema_document(const CompiledSchema& schema);
// Errors of a whole value against the schema's root.
ErrorList schema_errors(const bj::value& value, const CompiledSchema& schema);
// Errors of a value against the object at $defs.<name>, with paths from "$"; nothing when $defs
// holds no object of that name.
std::optional<ErrorList> definition_errors(const bj::value& value, const CompiledSchema& schema,
                                           std::string_view name);

}  // namespace velbrook::bridge
