/*
 * Maps operation names sent by a page to OperatorApi calls through one static table. A call is
 * looked up by name, its arguments are checked against the declared parameters, and the entry's
 * handler then runs with the checked copy. Handlers read arguments without testing them again, so
 * each name they read must be declared in the same entry with a fitting kind. Whatever goes wrong,
 * from an unknown name to an exception in the service, comes back as an object with an "error"
 * member. The preview window goes through the same path but is limited to one name.
 */
#include "companion/operator/dispatcher.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "companion/operator/arguments.h"

namespace velbrook::operator_service {

namespace bj = boost::json;

namespace {

// The one operation the preview window's page may call, and what it calls in the service.
constexpr std::string_view PREVIEW_PAGE_OPERATION = "get_preview_document";

// The kind decides both the check made in checked_arguments and the JSON type a handler may rely
// on: text gives a string, boolean a bool, optional_text a string or null, and as_given can be
// anything.
enum class Kind {
  text,           // required, trimmed
  boolean,        // required
  optional_text,  // text or null, as given
  as_given,       // the operation checks it itself
};

struct Parameter {
  // A view, not a copy: names in the table must be string literals or other text that outlives it.
  std::string_view name;
  Kind kind;
};

// The operation with its arguments checked: each parameter's value, null when absent.
using Handler = std::function<bj::value(OperatorApi& api, const bj::object& arguments)>;

// One table entry. To add an operation, list every argument in parameters: an unlisted one is
// refused when the page sends it, and reading it in run throws because the checked object lacks
// it.
struct Operation {
  std::string_view name;
  std::vector<Parameter> parameters;
  Handler run;
};

// Only for parameters of kind optional_text. Absent and null arguments were both stored as null,
// so both arrive here as nothing, while empty text stays text.
std::optional<std::string> text_or_none(const bj::object& arguments, std::string_view name) {
  const bj::value& value = arguments.at(name);
  if (value.is_null()) return std::nullopt;
  return std::string(value.as_string());
}

// Only for parameters of kind text, where the value is known to be a string; as_string would throw
// on anything else.
std::string text_of(const bj::object& arguments, std::string_view name) {
  return std::string(arguments.at(name).as_string());
}

// The table is built on the first call and lives until the program ends, so pointers to its
// entries stay valid. Names must be unique, since the lookup stops at the first match.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> table = {
      // The projection and service control.
      {"get_state",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value { return api.get_state(); }},
      {"get_state_revision",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value {
         // The bare revision is wrapped in an object, so that the answer has named members like an
         // error answer has.
         return bj::object{{"revision", api.get_state_revision()}};
       }},
      {"refresh_state",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value {
         return bj::object{{"revision", api.refresh_state()}};
       }},
      {"start_services",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value { return api.start_services(); }},
      {"stop_services",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value { return api.stop_services(); }},
      {"restart_services",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value { return api.restart_services(); }},
      {"watcher_set",
       {{"enabled", Kind::as_given}},
       [](OperatorApi& api, const bj::object& arguments) -> bj::value {
         // The value goes through unchecked and is null when the page left it out; watcher_set
         // must cope with any JSON type.
         return api.watcher_set(arguments.at("enabled"));
       }},
      {"backup_now",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value { return api.backup_now(); }},
      {"export_content",
       {{"out_path", Kind::optional_text}},
       [](OperatorApi& api, const bj::object& arguments) -> bj::value {
         return api.export_content(text_or_none(arguments, "out_path"));
       }},
      // First-run setup and the install root.
      {"set_config",
       {{"install_root", Kind::text}},
       [](OperatorApi& api, const bj::object& arguments) -> bj::value {
         // A blank install_root never gets this far, because required_text raises first.
         return api.set_config(text_of(arguments, "install_root"));
       }},
      {"browse_game_root",
       {{"current_path", Kind::optional_text}},
       [](OperatorApi& api, const bj::object& arguments) -> bj::value {
         return api.browse_game_root(text_or_none(arguments, "current_path"));
       }},
      {"get_setup_status",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value { return api.get_setup_status(); }},
      {"setup_set_game_root",
       {{"path", Kind::text}},
       [](OperatorApi& api, const bj::object& arguments) -> bj::value {
         return api.setup_set_game_root(text_of(arguments, "path"));
       }},
      {"setup_auto_detect_game_root",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value {
         return api.setup_auto_detect_game_root();
       }},
      {"setup_browse_game_root",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value {
         return api.setup_browse_game_root();
       }},
      {"setup_sync_addon",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value { return api.setup_sync_addon(); }},
      {"setup_acknowledge_addon_enabled",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value {
         return api.setup_acknowledge_addon_enabled();
       }},
      {"setup_finish",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value { return api.setup_finish(); }},
      // Characters, sharing and the channel policy.
      {"approve",
       {{"key", Kind::text}},
       [](OperatorApi& api, const bj::object& arguments) -> bj::value {
         return api.approve(text_of(arguments, "key"));
       }},
      {"unapprove",
       {{"key", Kind::text}},
       [](OperatorApi& api, const bj::object& arguments) -> bj::value {
         return api.unapprove(text_of(arguments, "key"));
       }},
      {"delete_character",
       {{"key", Kind::text}},
       [](OperatorApi& api, const bj::object& arguments) -> bj::value {
         return api.delete_character(text_of(arguments, "key"));
       }},
      {"merge_candidates",
       {{"key", Kind::text}},
       [](OperatorApi& api, const bj::object& arguments) -> bj::value {
         return api.merge_candidates(text_of(arguments, "key"));
       }},
      {"merge",
       {{"key", Kind::text}, {"into_key", Kind::text}},
       [](OperatorApi& api, const bj::object& arguments) -> bj::value {
         // The order matters: the first key is the source that is moved, the second the character
         // it is moved onto.
         return api.merge(text_of(arguments, "key"), text_of(arguments, "into_key"));
       }},
      {"set_publishing",
       {{"enabled", Kind::boolean}},
       [](OperatorApi& api, const bj::object& arguments) -> bj::value {
         // as_bool cannot fail here, because Kind::boolean let only a true JSON boolean through;
         // text such as "true" was refused.
         return api.set_publishing(arguments.at("enabled").as_bool());
       }},
      {"sharing_for",
       {{"observed_key", Kind::optional_text}},
       [](OperatorApi& api, const bj::object& arguments) -> bj::value {
         return api.sharing_for(text_or_none(arguments, "observed_key"));
       }},
      {"sharing_set",
       {{"category", Kind::text},
        {"is_public", Kind::boolean},
        {"observed_key", Kind::optional_text}},
       [](OperatorApi& api, const bj::object& arguments) -> bj::value {
         // For example, category " x " with is_public true and no observed_key calls
         // sharing_set("x", true, nothing): the text is trimmed and the absent key becomes null on
         // the way.
         return api.sharing_set(text_of(arguments, "category"), arguments.at("is_public").as_bool(),
                                text_or_none(arguments, "observed_key"));
       }},
      {"sharing_reset",
       {{"category", Kind::text}, {"observed_key", Kind::optional_text}},
       [](OperatorApi& api, const bj::object& arguments) -> bj::value {
         return api.sharing_reset(text_of(arguments, "category"),
                                  text_or_none(arguments, "observed_key"));
       }},
      {"channel_policy",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value { return api.channel_policy(); }},
      {"channel_policy_preview",
       {{"category", Kind::text}, {"proposed_is_public", Kind::boolean}},
       [](OperatorApi& api, const bj::object& arguments) -> bj::value {
         return api.channel_policy_preview(text_of(arguments, "category"),
                                           arguments.at("proposed_is_public").as_bool());
       }},
      // Twitch pairing.
      {"start_twitch_pairing",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value { return api.start_twitch_pairing(); }},
      {"poll_twitch_pairing",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value { return api.poll_twitch_pairing(); }},
      {"cancel_twitch_pairing",
       {},
       [](OperatorApi& api,
          const bj::object&) -> bj::value { return api.cancel_twitch_pairing(); }},
      {"recover_twitch_replacement",
       {},
       [](OperatorApi& api,
          const bj::object&) -> bj::value { return api.recover_twitch_replacement(); }},
      {"disconnect_twitch",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value { return api.disconnect_twitch(); }},
      {"open_twitch_extensions",
       {},
       [](OperatorApi& api,
          const bj::object&) -> bj::value { return api.open_twitch_extensions(); }},
      // Updates and the preview.
      {"get_update_status",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value { return api.get_update_status(); }},
      {"open_companion_download",
       {},
       [](OperatorApi& api,
          const bj::object&) -> bj::value { return api.open_companion_download(); }},
      {"open_overlay_preview",
       {},
       [](OperatorApi& api, const bj::object&) -> bj::value { return api.open_overlay_preview(); }},
      {"get_overlay_preview_document",
       {},
       [](OperatorApi& api,
          const bj::object&) -> bj::value { return api.get_overlay_preview_document(); }},
  };
  return table;
}

// Compares names exactly, case included, and returns null for an unknown one. A linear search is
// enough for a table this short.
const Operation* find_operation(std::string_view name) {
  for (const Operation& operation : operations())
    if (operation.name == name) return &operation;
  return nullptr;
}

bool declares(const Operation& operation, std::string_view name) {
  for (const Parameter& parameter : operation.parameters)
    if (parameter.name == name) return true;
  return false;
}

// Every parameter's checked value, in the declared order; raises ArgumentError.
bj::object checked_arguments(const Operation& operation, const bj::object& given) {
  // Unknown names are refused before any value is checked, so a misspelt optional argument gives
  // an error instead of being silently ignored. Calling approve with key and extra answers
  // "unexpected argument extra".
  for (const auto& [name, value] : given)
    if (!declares(operation, name)) throw ArgumentError("unexpected argument " + std::string(name));
  // A new object is filled instead of passing the page's own on, so a handler sees declared and
  // checked values only.
  bj::object checked;
  for (const Parameter& parameter : operation.parameters) {
    // Null when the page did not send the argument. The required checks turn that into their
    // error, while the other two kinds accept it.
    const bj::value* value = given.if_contains(parameter.name);
    switch (parameter.kind) {
      case Kind::text:
        checked[parameter.name] = required_text(value, parameter.name);
        break;
      case Kind::boolean:
        checked[parameter.name] = required_boolean(value, parameter.name);
        break;
      case Kind::optional_text: {
        std::optional<std::string> text = optional_text(value, parameter.name);
        // Null is stored rather than leaving the member out, because handlers read with at(),
        // which throws on a missing member.
        checked[parameter.name] = text ? bj::value(*text) : bj::value();
        break;
      }
      case Kind::as_given:
        // No check at all; only absence is evened out to null.
        checked[parameter.name] = value ? *value : bj::value();
        break;
    }
  }
  return checked;
}

// The one shape of every error answer, so the page can recognise a failure by its "error" member.
bj::value failure(std::string_view text) { return bj::object{{"error", text}}; }

}  // namespace

// Tells whether dispatch knows the name. The preview page's own operation name is not in the
// table, so it gives false here.
bool is_page_operation(std::string_view operation) { return find_operation(operation) != nullptr; }

// Declared noexcept because the caller gets its answer as a value, so exceptions from the checks
// and the handlers are turned into error objects here.
bj::value dispatch(OperatorApi& api, std::string_view name, const bj::value& arguments) noexcept {
  try {
    const Operation* operation = find_operation(name);
    if (!operation) return failure("unknown operation " + std::string(name));
    // Null arguments are refused too, even for an operation without parameters; such a call has to
    // pass an empty object.
    if (!arguments.is_object()) return failure("arguments must be an object");
    return operation->run(api, checked_arguments(*operation, arguments.get_object()));
  } catch (const std::exception& e) {
    // The exception's text reaches the page unchanged, which is how the ArgumentError messages get
    // shown.
    return failure(e.what());
  } catch (...) {
    // Catches what is not a std::exception; without it such a throw would end the program at the
    // noexcept boundary.
    return failure("unknown error");
  }
}

bj::value dispatch_preview(OperatorApi& api, std::string_view name,
                           const bj::value& arguments) noexcept {
  // The check comes before the table is consulted, so the preview page cannot reach any other
  // operation, not even by its correct table name: "get_state" is answered as unknown.
  if (name != PREVIEW_PAGE_OPERATION) return failure("unknown operation " + std::string(name));
  // The page's name is swapped for the table's. That entry declares no parameters, so the
  // arguments must be an empty object here as well.
  return dispatch(api, "get_overlay_preview_document", arguments);
}

}  // namespace velbrook::operator_service
