/*
 * Checks JSON values against a subset of JSON Schema by compiling the schema into linked nodes and
 * then walking value and nodes together. Compiler fills the nodes, shortcut_references redirects
 * their edges once all are filled, and only then may Validator run. Nodes point into the schema
 * document instead of copying it, so the document must stay in place and unchanged while they are
 * in use; CompiledSchema keeps both together. Mismatches are collected as text with a path, schema
 * faults and runaway nesting are thrown as BridgeError, and a spent step budget yields a single
 * message instead of the list.
 */
#include "companion/bridge/json_schema.h"

#include <re2/re2.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "companion/base/errors.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"

namespace velbrook::bridge {

// ---------------------------------------------------------------------------------------------
// Compiled schema nodes.
//
// A schema is turned once into a graph of nodes with its keywords already read: properties in a
// sorted vector, references resolved to node pointers, patterns compiled. Validation then walks
// values and nodes only. Faults of a node (an unsupported keyword, a bad reference, an unknown
// type name) are recorded and raised when a value actually reaches that node, so a fault in a
// part of the schema that no value visits stays silent, as it would for a walk of the raw JSON.

namespace {

// The value none means that no type is checked; it is also the answer for an unknown type name,
// which the callers of type_from_name turn into an error.
enum class TypeName { none, null_, boolean, integer, number, string, object, array };

// A numeric keyword, kept with the schema's own value so messages print it as written, and in
// the forms that let the common comparisons (integer with integer, fraction with fraction) run
// without widening.
struct Bound {
  long double exact = 0;
  // Doubles as the presence flag: null means the keyword is absent or was not a number. Otherwise
  // it points into the schema document.
  const bj::value* written = nullptr;
  std::int64_t integer = 0;
  double fraction = 0;
  bool integral = false;  // written as an int64
  explicit operator bool() const { return written != nullptr; }
};

// What happens to a member that properties does not name: passed over unchecked, reported, or
// visited with extra_schema.
enum class Extra { allow, deny, schema };

// One schema object in compiled form. Its views and value pointers refer to the schema document,
// and nodes refer to each other by address, so they live in a deque, which does not move its
// elements when it grows at the end.
struct Node {
  std::string fault;

  // When this is set, no other keyword of the schema object has been read.
  const Node* ref = nullptr;
  std::vector<const Node*> one_of;

  const bj::value* const_value = nullptr;
  const bj::array* enum_values = nullptr;
  std::string_view type_name;

  Bound min_length, max_length, minimum, maximum, min_items, max_items;
  const RE2* pattern = nullptr;
  std::string_view pattern_text;

  // Kept in the schema's order, which is the order in which missing keys are reported.
  std::vector<std::string_view> required;
  struct Property {
    std::string_view name;
    const Node* schema;
    bool required;
  };
  // property_table stores positions in this vector, so adding or reordering entries after
  // build_property_table would break the lookup.
  std::vector<Property> properties;
  // Open-addressing table of property positions + 1 (0 marks a free cell), its size a power of 2.
  std::vector<std::uint32_t> property_table;
  std::size_t required_properties = 0;  // properties named in `required`, each counted once
  const Node* extra_schema = nullptr;
  const Node* items = nullptr;
  TypeName type = TypeName::none;
  Extra extra = Extra::allow;

  bool has_fault = false;
  // Whether the path of the visited value is put in front of the fault text.
  bool fault_has_path = false;
  // Separate from one_of being non-empty, so that an empty oneOf still demands exactly one match
  // and therefore fails.
  bool has_one_of = false;
  // Set when a required name has no entry in properties. Counting matched properties cannot notice
  // its absence, so check_object then looks up each required name.
  bool required_outside_properties = false;
  // These three flags are worked out once in fill and spare a visit the call when the node has no
  // keyword for that kind of value.
  bool string_checks = false;
  bool number_checks = false;
  bool array_checks = false;
};

constexpr std::string_view SUPPORTED_KEYWORDS[] = {"$id",
                                                   "$schema",
                                                   "$defs",
                                                   "$ref",
                                                   "title",
                                                   "description",
                                                   "type",
                                                   "const",
                                                   "enum",
                                                   "oneOf",
                                                   "properties",
                                                   "required",
                                                   "additionalProperties",
                                                   "items",
                                                   "minItems",
                                                   "maxItems",
                                                   "minLength",
                                                   "maxLength",
                                                   "pattern",
                                                   "minimum",
                                                   "maximum"};

bool is_supported_keyword(std::string_view key) {
  return std::find(std::begin(SUPPORTED_KEYWORDS), std::end(SUPPORTED_KEYWORDS), key) !=
         std::end(SUPPORTED_KEYWORDS);
}

// The match is exact, case included. On none, fill records a fault and json_type_matches throws.
TypeName type_from_name(std::string_view name) {
  if (name == "null") return TypeName::null_;
  if (name == "boolean") return TypeName::boolean;
  if (name == "integer") return TypeName::integer;
  if (name == "number") return TypeName::number;
  if (name == "string") return TypeName::string;
  if (name == "object") return TypeName::object;
  if (name == "array") return TypeName::array;
  return TypeName::none;
}

bool is_json_number(const bj::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

long double number_value(const bj::value& v) {
  // long double holds every int64, uint64 and double exactly on the platforms we build for, so
  // comparisons between integers and fractions stay exact.
  if (v.is_int64()) return static_cast<long double>(v.get_int64());
  if (v.is_uint64()) return static_cast<long double>(v.get_uint64());
  return static_cast<long double>(v.get_double());
}

bool matches_type(const bj::value& v, TypeName type) {
  switch (type) {
    case TypeName::null_:
      return v.is_null();
    case TypeName::boolean:
      return v.is_bool();
    case TypeName::integer:
      // Goes by how the number is stored: 1.0 parses as a double and is no integer here, although
      // json_equal holds it equal to 1.
      return v.is_int64() || v.is_uint64();
    case TypeName::number:
      return is_json_number(v);
    case TypeName::string:
      return v.is_string();
    case TypeName::object:
      return v.is_object();
    case TypeName::array:
      return v.is_array();
    case TypeName::none:
      return true;
  }
  return true;
}

// Equality by value: numbers numerically (1 equals 1.0), booleans never equal to numbers,
// objects regardless of member order.
bool json_equal(const bj::value& a, const bj::value& b) {
  bool a_number = is_json_number(a), b_number = is_json_number(b);
  if (a_number || b_number) {
    if (!(a_number && b_number)) return false;
    // Numbers stored alike are compared directly; mixed ones, such as int64 1 and uint64 1, are
    // widened first.
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    return number_value(a) == number_value(b);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::null:
      return true;
    case bj::kind::bool_:
      return a.get_bool() == b.get_bool();
    case bj::kind::string:
      return a.get_string() == b.get_string();
    case bj::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!json_equal(x[i], y[i])) return false;
      return true;
    }
    case bj::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      // With equal sizes and unique keys, finding every member of x in y is enough; y cannot hold
      // an extra one.
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        const bj::value* other = y.if_contains(kv.key());
        if (!other || !json_equal(kv.value(), *other)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// Compiled patterns, shared by every schema that uses the same text. RE2 objects are immutable
// and safe to use from several threads once built.
const RE2* compiled_pattern(std::string_view text) {
  // Entries are never removed, so a returned pointer stays good for as long as the map exists. The
  // unique_ptr keeps each RE2 at its address when the map rehashes.
  static std::mutex mutex;
  static std::unordered_map<std::string, std::unique_ptr<RE2>> patterns;
  // Held during compilation too, so two threads asking for the same new text do not both build it.
  std::lock_guard lock(mutex);
  auto found = patterns.find(std::string(text));
  if (found != patterns.end()) return found->second.get();
  RE2::Options options;
  // A bad pattern is reported through the null result, which fill turns into a fault, so RE2 need
  // not log it as well.
  options.set_log_errors(false);
  auto regex = std::make_unique<RE2>(re2::StringPiece(text.data(), text.size()), options);
  const RE2* result = regex->ok() ? regex.get() : nullptr;
  if (result) patterns.emplace(std::string(text), std::move(regex));
  return result;
}

// Looks only at the length and the first, middle and last characters, so the cost does not grow
// with the name. "abcde" and "axcye" collide, which is harmless because find_property compares the
// full name.
std::size_t name_hash(std::string_view name) {
  std::size_t h = name.size() * 0x9E3779B1u;
  if (!name.empty()) {
    h ^= static_cast<unsigned char>(name.front()) * 0x85EBCA77u;
    h ^= static_cast<unsigned char>(name.back()) * 0xC2B2AE3Du;
    h ^= static_cast<unsigned char>(name[name.size() / 2]) * 0x27D4EB2Fu;
  }
  // Mixes higher bits into the low ones, the only bits that the table mask keeps.
  return h ^ (h >> 15);
}

void build_property_table(Node& node) {
  // The table ends up at least twice as large as the property count: 5 properties go 4, 8, 16. The
  // free cells this guarantees are what ends a probe for an unknown name.
  std::size_t size = 4;
  while (size < node.properties.size() * 2) size *= 2;
  node.property_table.assign(size, 0);
  for (std::size_t i = 0; i < node.properties.size(); ++i) {
    // On a collision the next cell is tried, wrapping at the end; find_property must step in the
    // same way.
    std::size_t cell = name_hash(node.properties[i].name) & (size - 1);
    while (node.property_table[cell]) cell = (cell + 1) & (size - 1);
    node.property_table[cell] = static_cast<std::uint32_t>(i + 1);
  }
}

// Needs a table built by build_property_table. On an empty one the mask would wrap around and the
// first read would be out of range, so check_object tests properties first.
const Node::Property* find_property(const Node& node, std::string_view name) {
  const auto& table = node.property_table;
  std::size_t mask = table.size() - 1;
  for (std::size_t cell = name_hash(name) & mask; table[cell]; cell = (cell + 1) & mask) {
    const Node::Property& property = node.properties[table[cell] - 1];
    if (property.name == name) return &property;
  }
  return nullptr;
}

// Sign of value minus bound.
int compare_number(const bj::value& value, const Bound& bound) {
  if (value.is_int64() && bound.integral) {
    std::int64_t x = value.get_int64();
    // Two comparisons give -1, 0 or 1 without the overflow that subtracting could cause.
    return (x > bound.integer) - (x < bound.integer);
  }
  if (value.is_double() && !bound.integral) {
    double x = value.get_double();
    return (x > bound.fraction) - (x < bound.fraction);
  }
  // Mixed storage ends up here: the integer 3 against a bound of 2.5 gives 1.
  long double x = number_value(value);
  return (x > bound.exact) - (x < bound.exact);
}

int compare_count(std::size_t count, const Bound& bound) {
  if (bound.integral) {
    // Every count lies above a negative bound. Without this line the cast below would turn -1 into
    // a huge limit and reverse the answer.
    if (bound.integer < 0) return 1;
    auto limit = static_cast<std::uint64_t>(bound.integer);
    return (count > limit) - (count < limit);
  }
  auto x = static_cast<long double>(count);
  return (x > bound.exact) - (x < bound.exact);
}

// Builds the nodes for a schema and whatever it reaches. Nodes are remembered by the address of
// their schema value, so a definition referenced from several places is compiled once.
class Compiler {
 public:
  Compiler(const bj::value& root, std::deque<Node>& nodes) : root_(root), nodes_(nodes) {}

  const Node* compile(const bj::value& schema) {
    if (auto found = memo_.find(&schema); found != memo_.end()) return found->second;
    Node& node = nodes_.emplace_back();
    // Must come before fill: a schema that refers back to itself then finds its own, still
    // unfinished node here instead of recursing without end.
    memo_.emplace(&schema, &node);
    fill(node, schema);
    return &node;
  }

 private:
  static void set_fault(Node& node, std::string text, bool with_path) {
    // The first fault in the order fill reads the keywords wins, as later ones would otherwise
    // overwrite its text.
    if (node.has_fault) return;
    node.has_fault = true;
    node.fault = std::move(text);
    node.fault_has_path = with_path;
  }

  static void invalid_keyword(Node& node, std::string_view keyword) {
    set_fault(node, "invalid schema keyword value: " + std::string(keyword), true);
  }

  static Bound read_bound(Node& node, const bj::object& object, std::string_view keyword) {
    const bj::value* written = object.if_contains(keyword);
    if (!written) return {};
    if (!is_json_number(*written)) {
      invalid_keyword(node, keyword);
      return {};
    }
    Bound bound;
    bound.written = written;
    bound.integral = written->is_int64();
    bound.integer = bound.integral ? written->get_int64() : 0;
    bound.exact = number_value(*written);
    bound.fraction = static_cast<double>(bound.exact);
    return bound;
  }

  const Node* compile_subschema(Node& owner, const bj::value& schema, std::string_view keyword) {
    // Null tells the caller to leave this edge out. The owner has its fault by then, and
    // visit_node throws on that before following any edge.
    if (!schema.is_object()) {
      invalid_keyword(owner, keyword);
      return nullptr;
    }
    return compile(schema);
  }

  // Reads the keywords of one schema object. An unsupported keyword, a $ref or a oneOf ends the
  // reading early, so keywords standing beside a $ref or oneOf have no effect on validation.
  void fill(Node& node, const bj::value& schema) {
    if (!schema.is_object()) {
      set_fault(node, "schema node must be a JSON object", true);
      return;
    }
    const bj::object& object = schema.get_object();

    std::vector<std::string> unsupported;
    for (const auto& kv : object)
      if (!is_supported_keyword(kv.key())) unsupported.emplace_back(kv.key());
    if (!unsupported.empty()) {
      // Sorted so that the message does not depend on the order of members in the schema.
      std::sort(unsupported.begin(), unsupported.end());
      std::string text = "unsupported schema keywords: ";
      for (std::size_t i = 0; i < unsupported.size(); ++i) {
        if (i) text += ", ";
        text += unsupported[i];
      }
      set_fault(node, text, true);
      return;
    }

    if (const bj::value* ref = object.if_contains("$ref")) {
      std::string text = ref->is_string() ? std::string(ref->get_string()) : value::as_text(ref);
      try {
        node.ref = compile(resolve_ref(root_, text));
      } catch (const BridgeError& error) {
        // The text of resolve_ref is kept without a path, so it reads the same as when resolve_ref
        // is called directly.
        set_fault(node, error.what(), false);
      }
      return;
    }

    if (const bj::value* one_of = object.if_contains("oneOf")) {
      node.has_one_of = true;
      if (!one_of->is_array()) {
        invalid_keyword(node, "oneOf");
        return;
      }
      for (const auto& branch : one_of->get_array())
        if (const Node* compiled = compile_subschema(node, branch, "oneOf"))
          node.one_of.push_back(compiled);
      return;
    }

    // A pointer and not a copy, so that "const": null, which points to a JSON null, differs from
    // an absent const.
    node.const_value = object.if_contains("const");
    if (const bj::value* members = object.if_contains("enum")) {
      if (members->is_array())
        node.enum_values = &members->get_array();
      else
        invalid_keyword(node, "enum");
    }
    if (const bj::value* type = object.if_contains("type"); type && type->is_string()) {
      node.type_name = type->get_string();
      node.type = type_from_name(node.type_name);
      if (node.type == TypeName::none)
        set_fault(node, "unsupported schema type: " + std::string(node.type_name), false);
    }

    node.min_length = read_bound(node, object, "minLength");
    node.max_length = read_bound(node, object, "maxLength");
    if (const bj::value* pattern = object.if_contains("pattern")) {
      if (!pattern->is_string()) {
        invalid_keyword(node, "pattern");
      } else {
        node.pattern_text = pattern->get_string();
        node.pattern = compiled_pattern(node.pattern_text);
        if (!node.pattern)
          set_fault(node, "invalid schema pattern: " + json::literal(node.pattern_text), true);
      }
    }
    node.string_checks = node.min_length || node.max_length || node.pattern;

    node.minimum = read_bound(node, object, "minimum");
    node.maximum = read_bound(node, object, "maximum");
    node.number_checks = node.minimum || node.maximum;

    if (const bj::value* required = object.if_contains("required")) {
      if (!required->is_array())
        invalid_keyword(node, "required");
      else
        for (const auto& name : required->get_array()) {
          // A name that is not text marks the node as faulty, while the loop goes on with the
          // rest.
          if (name.is_string())
            node.required.push_back(name.get_string());
          else
            invalid_keyword(node, "required");
        }
    }
    if (const bj::value* properties = object.if_contains("properties")) {
      if (!properties->is_object()) {
        invalid_keyword(node, "properties");
      } else {
        for (const auto& kv : properties->get_object())
          if (const Node* compiled = compile_subschema(node, kv.value(), "properties"))
            node.properties.push_back({kv.key(), compiled, false});
        build_property_table(node);
      }
    }
    // Runs after both keywords are read, whichever comes first in the schema. Required names a, a,
    // b with properties a and b give a count of 2: the flag on the property keeps the repeated a
    // from being counted twice, which would make every object look incomplete.
    for (std::string_view name : node.required) {
      auto found = std::find_if(node.properties.begin(), node.properties.end(),
                                [&](const Node::Property& p) { return p.name == name; });
      if (found == node.properties.end()) {
        node.required_outside_properties = true;
      } else if (!found->required) {
        found->required = true;
        ++node.required_properties;
      }
    }
    if (const bj::value* extra = object.if_contains("additionalProperties")) {
      // Only false and an object schema restrict; true (like absence) allows any member.
      if (extra->is_bool()) {
        node.extra = extra->get_bool() ? Extra::allow : Extra::deny;
      } else if (extra->is_object()) {
        node.extra = Extra::schema;
        // Set together with Extra::schema, so check_object can follow the pointer without a null
        // test.
        node.extra_schema = compile(*extra);
      }
    }

    if (const bj::value* items = object.if_contains("items"); items && items->is_object())
      node.items = compile(*items);
    node.min_items = read_bound(node, object, "minItems");
    node.max_items = read_bound(node, object, "maxItems");
    node.array_checks = node.min_items || node.max_items || node.items;
  }

  const bj::value& root_;
  // Owned by the caller and outlives the compiler, as the finished nodes go on being used.
  std::deque<Node>& nodes_;
  std::unordered_map<const bj::value*, Node*> memo_;
};

// Points every edge of the graph past nodes that are only a $ref, so validation does not pay a
// visit per reference. A chain that loops is left alone; validation then stops it by depth.
const Node* final_target(const Node* node) {
  // Null passes straight through, so optional edges need no test. For a loop A to B to A the 64
  // steps end on a node that is still a $ref, which visit_node then follows.
  for (int step = 0; step < 64 && node && node->ref; ++step) node = node->ref;
  return node;
}

// Must wait until the last compile call is done: while the graph is being built, a node reached
// through the memo may not have its ref set yet.
void shortcut_references(std::deque<Node>& nodes) {
  for (Node& node : nodes) {
    if (node.ref) node.ref = final_target(node.ref);
    for (const Node*& branch : node.one_of) branch = final_target(branch);
    for (auto& property : node.properties) property.schema = final_target(property.schema);
    node.extra_schema = final_target(node.extra_schema);
    node.items = final_target(node.items);
  }
}

// Where a value sits, as a chain of segments on the stack; the text is built only for a message.
struct PathSegment {
  // Points into the stack frame of the enclosing visit, so a segment must not be kept after that
  // visit returns.
  const PathSegment* parent = nullptr;
  std::string_view text;  // the root text, or a member name
  std::size_t index = 0;
  enum class Kind { root, member, element } kind = Kind::root;
};

void append_path(std::string& out, const PathSegment& segment) {
  // Parents come first, so the text reads from the root down, as in "$.members[3].name".
  if (segment.parent) append_path(out, *segment.parent);
  switch (segment.kind) {
    case PathSegment::Kind::root:
      out += segment.text;
      break;
    case PathSegment::Kind::member:
      out += '.';
      out += segment.text;
      break;
    case PathSegment::Kind::element:
      out += '[';
      out += std::to_string(segment.index);
      out += ']';
      break;
  }
}

std::string path_text(const PathSegment& segment) {
  std::string out;
  append_path(out, segment);
  return out;
}

// Nested node visits are bounded. Parsed values nest at most 64 levels, so only a schema whose
// references loop without descending into the value (through oneOf, say) comes near the bound,
// and it raises instead of exhausting the stack.
constexpr int MAX_SCHEMA_VISIT_DEPTH = 512;

// Thrown when a validation has used up its steps.
struct OutOfSteps {};

// Walks one value against the nodes. Each check returns validity as a bool, and the same code
// serves two modes: with a list it goes on after an error to gather the rest, without one it
// returns as soon as the answer is known.
class Validator {
 public:
  // With errors == nullptr the validator only decides validity and stops at the first error.
  // steps: node visits left to the whole validation, shared with the oneOf probes.
  Validator(ErrorList* errors, std::size_t& steps) : errors_(errors), steps_(steps) {}

  bool visit(const bj::value& value, const Node& node, const PathSegment& path) {
    // Depth alone does not bound the work, since oneOf branches that nest multiply the visits; the
    // shared step count bounds the total.
    if (steps_ == 0) throw OutOfSteps{};
    --steps_;
    if (++depth_ > MAX_SCHEMA_VISIT_DEPTH) {
      --depth_;
      throw BridgeError(ErrorCode::corrupt,
                        path_text(path) + ": schema references nest too deeply");
    }
    bool ok = visit_node(value, node, path);
    --depth_;
    return ok;
  }

 private:
  bool collecting() const { return errors_ != nullptr; }

  // The message is built only when errors are being collected.
  template <class Message>
  void report(const PathSegment& path, Message&& message) {
    if (!errors_) return;
    std::string text = path_text(path);
    text += ": ";
    text += message();
    errors_->push_back(std::move(text));
  }

  // Faults come first, then $ref and oneOf, which decide the result alone; const, enum and type
  // apply to any value, and the last checks depend on its kind.
  bool visit_node(const bj::value& value, const Node& node, const PathSegment& path) {
    if (node.has_fault)
      throw BridgeError(ErrorCode::corrupt,
                        node.fault_has_path ? path_text(path) + ": " + node.fault : node.fault);
    // Edges already skip plain references, so this serves a starting node that is itself a $ref,
    // and loops. Going through visit makes each hop count as a step and a level, which ends a
    // loop.
    if (node.ref) return visit(value, *node.ref, path);
    if (node.has_one_of) {
      std::size_t matched = 0;
      // Branches are tried to the end even after a second match, so the message can give the true
      // count.
      for (const Node* branch : node.one_of) {
        Validator probe(nullptr, steps_);
        // The probe carries on the current depth. Starting from 0, a schema looping through oneOf
        // would get a fresh allowance at each level and could exhaust the stack.
        probe.depth_ = depth_;
        if (probe.visit(value, *branch, path)) ++matched;
      }
      if (matched == 1) return true;
      report(path, [&] {
        return std::string("expected exactly one oneOf match, got " + std::to_string(matched));
      });
      return false;
    }

    bool ok = true;
    // While collecting, a mismatch here does not end the visit, so one value can yield a const, an
    // enum and a type message.
    if (node.const_value && !json_equal(value, *node.const_value)) {
      ok = false;
      if (!collecting()) return false;
      report(path, [&] {
        return std::string("expected const " + json::literal(*node.const_value) + ", got " +
                           json::literal(value));
      });
    }
    if (node.enum_values) {
      bool found = false;
      for (const auto& member : *node.enum_values)
        if (json_equal(value, member)) {
          found = true;
          break;
        }
      if (!found) {
        ok = false;
        if (!collecting()) return false;
        report(path, [&] {
          return std::string("expected one of " + json::literal(bj::value(*node.enum_values)) +
                             ", got " + json::literal(value));
        });
      }
    }
    // A wrong type ends the visit in both modes, as the length, range or member checks would say
    // nothing useful about such a value.
    if (node.type != TypeName::none && !matches_type(value, node.type)) {
      report(path, [&] {
        return std::string("expected " + std::string(node.type_name) + ", got " +
                           json::kind_name(value));
      });
      return false;
    }

    switch (value.kind()) {
      case bj::kind::string:
        // The check stands to the left of && so that it runs, and reports, even when ok is already
        // false.
        if (node.string_checks) ok = check_string(value.get_string(), node, path) && ok;
        break;
      case bj::kind::int64:
      case bj::kind::uint64:
      case bj::kind::double_:
        if (node.number_checks) ok = check_number(value, node, path) && ok;
        break;
      case bj::kind::object:
        // Called without a flag, unlike the others: check_object sorts out by itself whether there
        // is anything to do.
        ok = check_object(value.get_object(), node, path) && ok;
        break;
      case bj::kind::array:
        if (node.array_checks) ok = check_array(value.get_array(), node, path) && ok;
        break;
      default:
        break;
    }
    return ok;
  }

  // A bound check that failed: reports "<lead><bound as written><tail>".
  void report_bound(const PathSegment& path, std::string_view lead, const Bound& bound,
                    std::string_view tail = {}) {
    report(path, [&] {
      std::string text(lead);
      text += json::literal(*bound.written);
      text += tail;
      return text;
    });
  }

  // What compare_count and compare_number answer for a value on the wrong side of a bound.
  enum Side { BELOW = -1, ABOVE = 1 };

  bool check_string(std::string_view text, const Node& node, const PathSegment& path) {
    bool ok = true;
    if (node.min_length || node.max_length) {
      // Measured by unicode::length and not by the bytes of the view, and only when a length bound
      // needs it.
      std::size_t length = unicode::length(text);
      if (node.min_length && compare_count(length, node.min_length) == BELOW) {
        ok = false;
        if (!collecting()) return false;
        report_bound(path, "string shorter than ", node.min_length);
      }
      if (node.max_length && compare_count(length, node.max_length) == ABOVE) {
        ok = false;
        if (!collecting()) return false;
        report_bound(path, "string longer than ", node.max_length);
      }
    }
    // The match is anchored at the start only: the pattern "ab" accepts "abc" and refuses "cab".
    // To cover the whole text a pattern has to end with its own end anchor.
    if (node.pattern && !node.pattern->Match(re2::StringPiece(text.data(), text.size()), 0,
                                             text.size(), RE2::ANCHOR_START, nullptr, 0)) {
      ok = false;
      report(path, [&] { return "string does not match " + json::literal(node.pattern_text); });
    }
    return ok;
  }

  bool check_number(const bj::value& value, const Node& node, const PathSegment& path) {
    bool ok = true;
    // Bounds are inclusive: a value equal to the minimum compares as 0, not BELOW, and passes.
    if (node.minimum && compare_number(value, node.minimum) == BELOW) {
      ok = false;
      if (!collecting()) return false;
      report_bound(path, "value below minimum ", node.minimum);
    }
    if (node.maximum && compare_number(value, node.maximum) == ABOVE) {
      ok = false;
      report_bound(path, "value above maximum ", node.maximum);
    }
    return ok;
  }

  bool check_object(const bj::object& object, const Node& node, const PathSegment& path) {
    bool ok = true;
    // When every required name is also a property, the missing ones are found by counting
    // matches during the member walk, and looked up by name only when the count falls short;
    // their messages are then put ahead of the members' own, in the schema's order.
    if (node.required_outside_properties) {
      for (std::string_view name : node.required) {
        if (object.contains(name)) continue;
        ok = false;
        if (!collecting()) return false;
        report(path, [&] { return std::string("missing required key " + json::literal(name)); });
      }
    }
    // Remembers where this object's member messages begin. With 2 errors in the list already,
    // missing keys found after the walk are inserted at index 2, ahead of those from the members.
    std::size_t mark = errors_ ? errors_->size() : 0;
    std::size_t required_present = 0;
    // With no properties and extra members allowed, nothing needs a visit; required_properties is
    // then 0 as well, so the count below still agrees.
    if (!node.properties.empty() || node.extra != Extra::allow) {
      for (const auto& member : object) {
        std::string_view name = member.key();
        const Node::Property* property =
            node.properties.empty() ? nullptr : find_property(node, name);
        const Node* schema = nullptr;
        if (property) {
          schema = property->schema;
          // Keys are unique within an object, so each property counts at most once and the total
          // equals required_properties exactly when none is missing.
          if (property->required) ++required_present;
        } else if (node.extra == Extra::allow) {
          continue;
        } else if (node.extra == Extra::deny) {
          ok = false;
          if (!collecting()) return false;
          // Reported at the path of the object itself, with the member's name in the message.
          report(path, [&] { return std::string("unexpected key " + json::literal(name)); });
          continue;
        } else {
          schema = node.extra_schema;
        }
        PathSegment child{&path, name, 0, PathSegment::Kind::member};
        if (!visit(member.value(), *schema, child)) {
          ok = false;
          if (!collecting()) return false;
        }
      }
    }
    // If 3 properties are required and the walk met 2, the names are looked up one by one to find
    // the missing key. A probe skips that lookup, as the count has settled the answer.
    if (!node.required_outside_properties && required_present != node.required_properties) {
      ok = false;
      if (errors_) {
        ErrorList missing;
        for (std::string_view name : node.required)
          if (!object.contains(name))
            missing.push_back(path_text(path) + ": missing required key " + json::literal(name));
        errors_->insert(errors_->begin() + static_cast<std::ptrdiff_t>(mark),
                        std::make_move_iterator(missing.begin()),
                        std::make_move_iterator(missing.end()));
      }
    }
    return ok;
  }

  bool check_array(const bj::array& array, const Node& node, const PathSegment& path) {
    bool ok = true;
    if (node.min_items && compare_count(array.size(), node.min_items) == BELOW) {
      ok = false;
      if (!collecting()) return false;
      report_bound(path, "array shorter than ", node.min_items, " items");
    }
    if (node.max_items && compare_count(array.size(), node.max_items) == ABOVE) {
      ok = false;
      if (!collecting()) return false;
      report_bound(path, "array longer than ", node.max_items, " items");
    }
    // While collecting, elements are visited even if the array has a wrong length, so both kinds
    // of error show up in one run.
    if (node.items) {
      for (std::size_t i = 0; i < array.size(); ++i) {
        PathSegment child{&path, {}, i, PathSegment::Kind::element};
        if (!visit(array[i], *node.items, child)) {
          ok = false;
          if (!collecting()) return false;
        }
      }
    }
    return ok;
  }

  ErrorList* errors_;
  // A reference, so that visits made by oneOf probes are deducted from the same budget.
  std::size_t& steps_;
  // Visits currently open, not visits made: it falls again as each one returns.
  int depth_ = 0;
};

// An empty list means the value is valid. Every call starts with the full step budget, and a
// BridgeError from a faulty schema passes through to the caller.
ErrorList errors_against(const bj::value& value, const Node& node, std::string_view root_path) {
  ErrorList errors;
  PathSegment root{nullptr, root_path, 0, PathSegment::Kind::root};
  std::size_t steps = SCHEMA_STEP_BUDGET;
  try {
    Validator(&errors, steps).visit(value, node, root);
  } catch (const OutOfSteps&) {
    // Errors found before the budget ran out are dropped, since a partial list could be taken for
    // the complete one.
    return {std::string(SCHEMA_TOO_COMPLEX)};
  }
  return errors;
}

}  // namespace

struct CompiledSchema {
  // The nodes and the definition names point into this value, so it must not be replaced while
  // they exist.
  std::shared_ptr<const bj::value> document;
  std::deque<Node> nodes;
  const Node* root = nullptr;
  // The compiled object members of $defs, by name.
  std::unordered_map<std::string_view, const Node*> definitions;
};

// Compiles the schema anew on each call; the overload taking a CompiledSchema avoids that for
// repeated use. References are looked up in root_schema, which may differ from schema. Both need
// to live only for the call, because the returned messages own their text.
ErrorList schema_errors(const bj::value& value, const bj::value& schema,
                        const bj::value& root_schema, const std::string& path) {
  std::deque<Node> nodes;
  const Node* node = Compiler(root_schema, nodes).compile(schema);
  shortcut_references(nodes);
  return errors_against(value, *node, path);
}

bool json_type_matches(const bj::value& value, std::string_view type_name) {
  TypeName type = type_from_name(type_name);
  if (type == TypeName::none)
    throw BridgeError(ErrorCode::corrupt, "unsupported schema type: " + std::string(type_name));
  return matches_type(value, type);
}

const bj::value& resolve_ref(const bj::value& root_schema, std::string_view ref) {
  constexpr std::string_view PREFIX = "#/$defs/";
  // The size test also refuses a bare "#/$defs/" with no name after it.
  if (ref.size() <= PREFIX.size() || ref.substr(0, PREFIX.size()) != PREFIX)
    throw BridgeError(ErrorCode::corrupt, "unsupported schema ref: " + std::string(ref));
  // Everything after the prefix is passed on as a single name: "#/$defs/a/b" asks for a member
  // "a/b", not for b inside a. The returned reference points into root_schema and lives no longer
  // than it does.
  const bj::value* target =
      value::member(value::member(root_schema, "$defs"), ref.substr(PREFIX.size()));
  if (!target || !target->is_object())
    throw BridgeError(ErrorCode::corrupt, "missing schema ref: " + std::string(ref));
  return *target;
}

std::shared_ptr<const CompiledSchema> compile_schema(bj::value document, const std::string& path) {
  if (!document.is_object())
    throw BridgeError(ErrorCode::corrupt, "schema must be a JSON object: " + path);
  auto compiled = std::make_shared<CompiledSchema>();
  // The document has to reach its final place before compiling starts, because the nodes and the
  // memo hold addresses inside it.
  compiled->document = std::make_shared<const bj::value>(std::move(document));
  const bj::value& root = *compiled->document;
  Compiler compiler(root, compiled->nodes);
  compiled->root = compiler.compile(root);
  if (const bj::value* defs = value::member(root, "$defs"); defs && defs->is_object()) {
    // Compiles definitions that the root never refers to as well, so definition_errors can find
    // them. One already reached from the root comes out of the memo as the same node.
    for (const auto& definition : defs->get_object())
      if (definition.value().is_object())
        compiled->definitions.emplace(definition.key(), compiler.compile(definition.value()));
  }
  shortcut_references(compiled->nodes);
  return compiled;
}

// The reference lasts as long as the schema; a caller that copies the pointer can keep the
// document beyond that.
const std::shared_ptr<const bj::value>& schema_document(const CompiledSchema& schema) {
  return schema.document;
}

ErrorList schema_errors(const bj::value& value, const CompiledSchema& schema) {
  return errors_against(value, *schema.root, "$");
}

std::optional<ErrorList> definition_errors(const bj::value& value, const CompiledSchema& schema,
                                           std::string_view name) {
  auto found = schema.definitions.find(name);
  // No value means there is no such definition, which a caller must tell apart from an empty list,
  // meaning the value is valid.
  if (found == schema.definitions.end()) return std::nullopt;
  return errors_against(value, *found->second, "$");
}

}  // namespace velbrook::bridge
