/*
 * Turns the operator's character and sharing decisions into store changes, events and relay
 * clears, and computes the sharing rows the page shows. A decision goes to the repository first,
 * and if that call throws, no event is written and no clear is attempted. Approve, unapprove and
 * delete then re-read the registry projection to describe what was recorded, while merge and the
 * publishing switch build their events themselves. Unapprove, delete and switching publishing off
 * end with a clear, whose members are copied into the result. The row functions change nothing:
 * they read the stored decisions and combine them with the caller's lobby document.
 */
#include "companion/operator/character_actions.h"

#include <string>

#include "companion/bridge/publish_categories.h"
#include "companion/common/value.h"
#include "companion/gamedata/character_armory_ids.h"
#include "companion/operator/projection.h"
#include "companion/relay/relay_conventions.h"
#include "companion/state/state_store/repository.h"
#include "companion/watcher/public_state.h"

namespace velbrook::operator_service {

namespace bj = boost::json;
using value::as_text;
using value::is_true;
using value::member;

namespace {

// Events are written after the decision is stored, so an exception from the sink is dropped here;
// letting it out would report a stored decision as failed and skip the relay clear that follows.
// Without a sink the event is simply not written.
void emit_nonfatal(const OperatorContext& context, const bj::object& event) {
  try {
    if (context.event_sink) context.event_sink->emit(event);
  } catch (const std::exception&) {
  }
}

// The channel's last approval, unapproval or deletion as the registry projection remembers it;
// empty when there is none.
bj::object action_record(const OperatorContext& context) {
  const bj::value registry = context.repository->history().export_registry_projection();
  // The pointer leads into the local registry value, so the return below hands back a copy. A step
  // missing from the path ends in the empty object, as does a record that is not an object.
  const bj::value* record =
      member(member(member(registry, "channels"), context.channel_login), "last_character_action");
  return record && record->is_object() ? record->get_object() : bj::object();
}

// Copies the ids from the record in whatever JSON type they have, with empty text for absent ones.
// An empty record therefore still gives a complete event: three empty ids and the display name
// "unknown".
void write_character_event(const OperatorContext& context, std::string_view action,
                           std::string_view key, const bj::object& record) {
  auto or_empty = [&](std::string_view name) -> bj::value {
    const bj::value* found = record.if_contains(name);
    return found ? *found : bj::value("");
  };
  // The first non-empty text wins: display_name, then name, then "unknown".
  std::string display_name = as_text(record.if_contains("display_name"));
  if (display_name.empty()) display_name = as_text(record.if_contains("name"));
  if (display_name.empty()) display_name = "unknown";
  bj::object event = watcher::event_record(CHARACTER_ACTION_EVENT);
  event["action"] = action;
  event["channel_login"] = context.channel_login;
  event["character_key"] = key;
  event["public_character_id"] = or_empty("public_character_id");
  event["session_id"] = or_empty("session_id");
  event["snapshot_sequence"] = or_empty("snapshot_sequence");
  event["display_name"] = display_name;
  emit_nonfatal(context, event);
}

// The public character id the relay was last told to serve; empty when unknown.
std::string served_public_character_id(const OperatorContext& context) {
  try {
    return context.repository->history().latest_served_public_character_id(context.channel_login);
  } catch (const std::exception&) {
    // Not knowing the served id must not stop a withdrawal, so a failed read counts as unknown.
    return {};
  }
}

// The clear's members are added last and would replace an equally named member. Callers that clear
// nothing pass a default PublicStateClear, so their results have the same shape.
bj::object action_result(std::string_view action, std::string_view key,
                         std::string_view public_character_id, const PublicStateClear& clear) {
  bj::object result{{"action", action}, {"key", key}, {"public_character_id", public_character_id}};
  for (auto& [name, value] : clear.to_json()) result[name] = value;
  return result;
}

// Unapprove and delete withdraw the character: the clear names it as the revoked one, so that a
// relay already serving someone else is left alone.
bj::object withdraw(const OperatorContext& context, std::string_view event_action,
                    std::string_view clear_action, std::string_view key,
                    const std::string& served_id) {
  // Read after the caller has stored the decision, so the record can describe this very action;
  // its public id becomes the revoked one. The caller must pass served_id in, because it has to be
  // read before that change.
  bj::object record = action_record(context);
  write_character_event(context, event_action, key, record);
  const std::string revoked_id = as_text(record.if_contains("public_character_id"));
  PublicStateClear clear =
      clear_current_public_state(context, clear_action, key, revoked_id, served_id);
  return action_result(event_action, key, revoked_id, clear);
}

}  // namespace

// The pointer leads into the lobby, so it is valid only while that object lives unchanged.
const bj::value* live_character(const bj::object& lobby, std::string_view key) {
  const bj::value* characters = lobby.if_contains("characters");
  if (!characters || !characters->is_object()) return nullptr;
  return characters->get_object().if_contains(key);
}

// The live entry wins over the store. For a key that is not live, a stored row with career_id 12
// gives nothing, meaning known but not live, while a row with career_id 0 is passed over and the
// key is reported as not found.
std::optional<bj::value> known_character(const OperatorContext& context, const bj::object& lobby,
                                         std::string_view key) {
  if (const bj::value* live = live_character(lobby, key)) return *live;
  for (const state_store::CharacterRow& row :
       context.repository->registry().list_character_rows(context.channel_login))
    if (row.key == key && row.career_id > 0) return std::nullopt;
  throw CharacterNotFoundError(std::string(CHARACTER_NOT_FOUND_ERROR));
}

bj::object approve_character(const OperatorContext& context, std::string_view key,
                             const bj::value* character) {
  bj::object approval =
      context.repository->registry().set_approval(context.channel_login, key, true, character);
  // The armory id is looked up at once, so the first publish after the approval can carry it.
  bj::value looked_up;
  // The live entry is preferred for the lookup; the stored publish source stands in when the
  // character is not live. If neither exists, looked_up stays null and the request is still made
  // with it.
  if (character) {
    looked_up = *character;
  } else {
    try {
      state_store::CharacterPublishContext stored =
          context.repository->history().character_publish_context(context.channel_login, key);
      if (stored.publish_source) looked_up = stored.publish_source->to_json();
    } catch (const std::exception&) {
      // No stored character: nothing to look up.
    }
  }
  gamedata::request_character_armory_id_nonfatal(context.character_armory_id_resolver.get(), key,
                                                 looked_up);
  write_character_event(context, "approved", key, action_record(context));
  // The public id comes from the approval just stored, not from the action record the event uses.
  // The empty braces are a clear that was never attempted.
  return action_result("approved", key, as_text(approval.if_contains("public_character_id")), {});
}

bj::object unapprove_character(const OperatorContext& context, std::string_view key,
                               const bj::value* character) {
  // Must come before set_approval, so that the id shows what was served before the withdrawal.
  const std::string served_id = served_public_character_id(context);
  context.repository->registry().set_approval(context.channel_login, key, false, character);
  return withdraw(context, "unapproved", UNAPPROVE_CLEAR_ACTION, key, served_id);
}

bj::object delete_character(const OperatorContext& context, std::string_view key,
                            const bj::value* character) {
  const std::string served_id = served_public_character_id(context);
  // False means the store had nothing to delete. Returning here skips withdraw, so neither an
  // event nor a clear follows from a key that changed nothing.
  if (!context.repository->registry().delete_character(context.channel_login, key, character)) {
    bj::object result = action_result("deleted", key, "", {});
    result["not_found"] = true;
    return result;
  }
  return withdraw(context, "deleted", DELETE_CLEAR_ACTION, key, served_id);
}

// Writes its own event instead of using write_character_event, since the names and ids come from
// the merge record and the target key is an extra member. character_key is the source key;
// session_id and snapshot_sequence are left empty. No relay clear follows.
bj::object merge_characters(const OperatorContext& context, std::string_view key,
                            std::string_view into_key) {
  bj::object merged =
      context.repository->registry().merge_observed_key(context.channel_login, key, into_key);
  std::string display_name = as_text(merged.if_contains("primary_name"));
  bj::object event = watcher::event_record(CHARACTER_ACTION_EVENT);
  event["action"] = "merged";
  event["channel_login"] = context.channel_login;
  event["character_key"] = key;
  event["public_character_id"] = as_text(merged.if_contains("public_character_id"));
  event["session_id"] = "";
  event["snapshot_sequence"] = "";
  event["display_name"] = display_name.empty() ? "unknown" : display_name;
  event["target_character_key"] = into_key;
  emit_nonfatal(context, event);
  return merged;
}

bj::object set_publishing(const OperatorContext& context, bool enabled) {
  bj::object result =
      context.repository->policy().set_channel_publishing(context.channel_login, enabled);
  bj::object event = watcher::event_record(PUBLISHING_ACTION_EVENT);
  event["channel_login"] = context.channel_login;
  event["enabled"] = enabled;
  emit_nonfatal(context, event);
  // The clear comes after the switch is stored, so a publish cycle that reads the setting in
  // between already finds it off. Switching on leaves the relay alone and returns only the store's
  // members.
  if (!enabled) {
    PublicStateClear clear = clear_current_public_state(context, PUBLISHING_PAUSED_CLEAR_ACTION);
    for (auto& [name, value] : clear.to_json()) result[name] = value;
  }
  return result;
}

bj::array channel_sharing_rows(const OperatorContext& context, const bj::object& lobby) {
  bj::array decisions;
  for (const state_store::CategoryDecision& decision :
       context.repository->policy().list_publish_categories(context.channel_login))
    decisions.push_back(decision.to_json());
  return sharing_rows(decisions, lobby);
}

// Checks the channel identity before reading the store, then makes one trial build of the public
// state and judges every category against that single document. Nothing is published or stored.
bj::array character_sharing_rows(const OperatorContext& context, std::string_view key,
                                 const bj::object& lobby) {
  const auto& credential = context.upload_credential;
  if (!credential) throw ChannelIdentityError(std::string(CONNECT_BEFORE_PROJECTION_ERROR));
  std::string channel_id;
  try {
    channel_id = relay::canonical_channel_id(credential->channel_id);
    // Called only for its check: a malformed login raises PairingError, and the result is not
    // used. The comparison below uses the login exactly as the credential holds it.
    relay::canonical_channel_login(credential->channel_login);
  } catch (const relay::PairingError&) {
    throw ChannelIdentityError(std::string(INVALID_CHANNEL_IDENTITY_ERROR));
  }
  if (credential->channel_login != context.channel_login)
    throw ChannelIdentityError(std::string(CHANNEL_MISMATCH_ERROR));

  state_store::StateStoreRepository& repository = *context.repository;
  state_store::CharacterPublishContext character =
      repository.history().character_publish_context(context.channel_login, key);
  state_store::CategoryDecisions settings =
      repository.policy().list_publish_categories(context.channel_login, key);
  std::optional<state_store::PublishSource> current =
      repository.history().publish_source(context.channel_login);
  // Stays empty when the character has no stored publish source; every row then reports
  // payload_available and addon_shared as false.
  const bj::object latest =
      character.publish_source ? character.publish_source->to_json() : bj::object();

  const bool active = as_text(lobby.if_contains("active_character_key")) == key;
  // The channel's current publish source may still belong to another character even when the lobby
  // names this one as active.
  const bool is_current = current && current->character_id == character.character_id;
  // Not approved: the outcome says what approving would give.
  const bool hypothetical = !character.approved;
  // An unapproved character that is not active gets "if_approved_and_active"; an approved one that
  // is not active gets "if_active".
  const char* basis = active ? (hypothetical ? "if_approved_now" : "current")
                             : (hypothetical ? "if_approved_and_active" : "if_active");

  // The reason that stands when no trial build is possible; a build replaces it with its own.
  std::string reason = active ? "current_state_unavailable" : "payload_unavailable";
  std::optional<bj::object> published;
  // An active character is built only when the channel's current source is its own, so a lobby
  // that is ahead of the store gives "current_state_unavailable". An inactive one needs just a
  // stored source of its own.
  if ((active && is_current) || (!active && !latest.empty())) {
    bj::value source(latest);
    // Sets the flag on the copy alone, so the build answers as if approved while the stored
    // approval stays as it is.
    if (hypothetical) source.as_object()["approved"] = true;
    watcher::PublicStateOptions options;
    options.channel_id = channel_id;
    options.channel_login = context.channel_login;
    // Hands the character's own sharing decisions to the build; a category's presence in the built
    // document is what the rows read as would_publish.
    for (const state_store::CategoryDecision& decision : settings)
      options.set_public(decision.category, decision.is_public);
    watcher::PublicStateResult built =
        watcher::build_public_state_from_publish_source(&source, options);
    reason = built.reason;
    published = std::move(built.document);
  }

  const bj::value* shared = latest.if_contains("categories");
  bj::array rows;
  for (const state_store::CategoryDecision& decision : settings) {
    const bool would_publish = published && published->contains(decision.category);
    bj::object row = decision.to_json();
    const bj::value* payload = latest.if_contains(decision.category);
    // The two flags are independent: the snapshot's categories member says whether the addon
    // shares the category, and payload_available says whether an object for it is stored.
    row["addon_shared"] = is_true(member(shared, decision.category));
    row["payload_available"] = payload && payload->is_object();
    // A blocked build gives all rows the same reason. When the build succeeds but leaves one
    // category out, that row alone says "category_not_publishable" and the others keep BLOCK_OK.
    row["outcome"] = {
        {"basis", basis},
        {"would_publish", would_publish},
        {"reason",
         reason == watcher::BLOCK_OK && !would_publish ? "category_not_publishable" : reason}};
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace velbrook::operator_service
