/*
 * Builds the records a channel publishes from, logs public states and relay calls, and projects
 * the approvals of every channel into one document. Sources come either from the live session's
 * newest observation or from one character's latest observation, and both routes end in
 * build_publish_source. An event refers to its public state by id, so the state is recorded first.
 * Both writes can prune old states, and pruning asks the event log what the relay serves. The same
 * lookup answers latest_served_public_character_id, so one ordering of events decides what is kept
 * and what is reported.
 */
#include "companion/state/state_store/publish_history.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <stdexcept>

#include "companion/bridge/publish_categories.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/gamedata/name_map.h"
#include "companion/state/state_store/connection_scopes.h"
#include "companion/state/state_store/conventions.h"
#include "companion/state/state_store/store_internal.h"

namespace velbrook::state_store {

namespace {

using value::as_text;
using value::member;
using value::to_int;

// The longest public character id the relay is told to serve; anything longer is not ours.
constexpr std::size_t PUBLIC_CHARACTER_ID_MAX_CHARS = 128;

// Turns empty text into a missing value, so that an id the caller did not give is bound as NULL.
// Stored as empty text it would look like a reference to a row whose id is empty.
std::optional<std::string> optional_id(std::string_view id) {
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// The columns every publish source is built from, named alike in each query.
constexpr std::string_view SOURCE_COLUMNS =
    "o.observation_id AS observation_id, o.session_id AS session_id, o.sequence AS sequence, "
    "o.observed_key AS observation_key, o.snapshot_reason AS snapshot_reason, o.content_hash AS "
    "content_hash, "
    "o.raw_json AS raw_json, s.materialized_json AS materialized, ch.channel_id IS NOT NULL AS "
    "has_channel, "
    "ch.publishing_enabled AS publishing_enabled, cc.approved AS approved, "
    "cc.public_character_id AS public_character_id";

// The approval comes from a LEFT JOIN, so the column is NULL when the channel or its approval row
// does not exist. NULL counts as not approved; nothing but a stored 1 approves.
bool approved_of(const Statement& row) {
  return !row.is_null("approved") && row.integer("approved") == 1;
}
// Defaults the opposite way to the approval: a login without a channel row has never been switched
// off, so it counts as on. With a row, a stored 1 gives true and a stored 0 gives false. The
// has_channel test has to come first, because publishing_enabled means nothing when the join found
// no channel.
bool switch_of(const Statement& row) {
  return row.integer("has_channel") != 1 || row.integer("publishing_enabled") == 1;
}

// A character's identity as the store keeps it in current_character_state, read leniently: a
// member that is missing reads as empty text or 0.
bridge::IdentityMetadata stored_identity(const bj::object& materialized) {
  bridge::IdentityMetadata identity;
  identity.observed_key = text_of(materialized, "observed_key");
  identity.display_name = text_of(materialized, "display_name");
  identity.server = text_of(materialized, "server");
  identity.realm = text_of(materialized, "realm");
  identity.career_id = to_int(member_of(materialized, "career_id"));
  identity.career_name = text_of(materialized, "career_name");
  identity.level = to_int(member_of(materialized, "level"));
  identity.renown_rank = to_int(member_of(materialized, "renown_rank"));
  return identity;
}

// The character's identity, then the observation, the approval and switch, and the addon's own
// consent flags from the stored snapshot.
PublishSource build_publish_source(const Statement& row, std::string_view character_id,
                                   bool with_payloads) {
  // The snapshot is parsed once here, and the consent flags, fallbacks and payloads below are all
  // read from this copy. The row must carry the SOURCE_COLUMNS aliases, since the columns are
  // looked up by name.
  bj::object snapshot = stored_object(row.text("raw_json"));
  PublishSource record;
  record.identity = stored_identity(stored_object(row.text("materialized")));
  // The materialized state belongs to the character, which can have several keys, so its own
  // observed_key may differ from that of this observation. The row's key replaces it to keep the
  // identity pinned to the snapshot the rest of the record describes.
  record.identity.observed_key = row.text("observation_key");
  record.source_observation_id = row.text("observation_id");
  record.character_id = std::string(character_id);
  record.approved = approved_of(row);
  record.publishing_enabled = switch_of(row);
  record.public_character_id = row.text("public_character_id");
  record.export_enabled = value::is_true(member_of(snapshot, "export_enabled"));
  // Anything but an object leaves the default empty object in place, so a reader of the record
  // finds no consent flags rather than a value of the wrong type.
  if (const bj::value* categories = member_of(snapshot, "categories");
      categories && categories->is_object())
    record.categories = categories->as_object();
  const bj::value* character = member_of(snapshot, "character");
  record.character_present = character && character->is_object();
  record.origin.snapshot_sequence = row.integer("sequence");
  record.origin.session_id = row.text("session_id");
  // The column recorded with the observation wins, and the snapshot's own member is used only when
  // the column is empty. The content hash follows the same order.
  record.origin.snapshot_reason =
      first_nonempty({row.text("snapshot_reason"), text_of(snapshot, "snapshot_reason")});
  record.origin.content_hash =
      first_nonempty({row.text("content_hash"), text_of(snapshot, "content_hash")});
  record.origin.addon_version = text_of(snapshot, "addon_version");
  // Payloads are the bulky part of a snapshot, so they are copied only on request. A category the
  // snapshot does not carry gets no member at all, which keeps it distinct from one stored with an
  // empty value.
  if (with_payloads) {
    for (std::string_view category : bridge::PUBLISH_CATEGORIES) {
      if (const bj::value* payload = member_of(snapshot, category))
        record.payloads[category] = *payload;
    }
  }
  return record;
}

// ---- public state pruning ----

struct LastRelayCall {
  // Either "upload" or "delete", since the query that fills this lets no other action through.
  std::string action;
  // Missing when the event was recorded without a state, or when pruning has since cleared the
  // reference. Callers have to test it even after an upload.
  std::optional<std::string> public_state_id;
};

// The channel's newest successful upload or delete: what the relay serves now.
std::optional<LastRelayCall> last_relay_call(Connection& connection,
                                             const std::string& channel_id) {
  // Failed calls are left out because they did not change what the relay holds: after a good
  // upload and then a failed delete, the upload is still the answer. The rowid settles events that
  // share a created_utc, in favour of the one inserted later.
  Statement row = connection.query(
      "SELECT action, public_state_id FROM publish_events "
      "WHERE channel_id = ? AND ok = 1 AND action IN ('upload', 'delete') "
      "ORDER BY created_utc DESC, rowid DESC LIMIT 1",
      channel_id);
  if (!row.step()) return std::nullopt;
  return LastRelayCall{row.text(0), row.optional_text(1)};
}

// Keeps the newest public states of a channel, and always the one the relay serves, so the
// history can show what viewers see however many newer states failed to upload.
std::int64_t prune_public_states(Connection& connection, const std::string& channel_id) {
  // Stays empty when the last successful call was a delete, or when the channel has none. In that
  // case no state is exempt from pruning.
  std::optional<std::string> protected_id;
  if (std::optional<LastRelayCall> last = last_relay_call(connection, channel_id);
      last && last->action == "upload")
    protected_id = last->public_state_id;
  std::vector<std::string> doomed;
  {
    // SQLite reads LIMIT -1 as no limit, so this skips the 50 newest states and returns the rest.
    // With 53 states it returns 3; if the served one is among them, 2 are deleted and 51 remain.
    // The ids are collected before anything is deleted, so the loop never changes the table it is
    // still reading.
    Statement rows = connection.query(
        "SELECT public_state_id FROM public_state_snapshots WHERE channel_id = ? "
        "ORDER BY generated_utc DESC, rowid DESC LIMIT -1 OFFSET ?",
        channel_id, PublishHistory::PUBLIC_STATES_KEPT_PER_CHANNEL);
    while (rows.step()) {
      std::string id = rows.text(0);
      // An empty optional compares unequal to every string, so without a protected state each row
      // returned is doomed and no separate test is needed.
      if (id != protected_id) doomed.push_back(std::move(id));
    }
  }
  for (const std::string& id : doomed) {
    // Events outlive the state they refer to; the reference goes first so the key holds.
    connection.run("UPDATE publish_events SET public_state_id = NULL WHERE public_state_id = ?",
                   id);
    connection.run("DELETE FROM public_state_snapshots WHERE public_state_id = ?", id);
  }
  // Counts the states deleted, not the rows found past the limit: a served state that was spared
  // is not included.
  return static_cast<std::int64_t>(doomed.size());
}

}  // namespace

// ---- publish sources ----

bj::object PublishSource::to_json() const {
  // The identity members form the base object and the rest is added to it. A member name used
  // twice would silently replace the earlier value, so new fields need names that the identity
  // does not use.
  bj::object out = identity.to_json();
  out["source_observation_id"] = source_observation_id;
  out["character_id"] = character_id;
  out["approved"] = approved;
  out["publishing_enabled"] = publishing_enabled;
  out["public_character_id"] = public_character_id;
  out["export_enabled"] = export_enabled;
  out["categories"] = categories;
  out["character_present"] = character_present;
  out["source"] = bj::object{{"snapshot_sequence", origin.snapshot_sequence},
                             {"session_id", origin.session_id},
                             {"snapshot_reason", origin.snapshot_reason},
                             {"content_hash", origin.content_hash},
                             {"addon_version", origin.addon_version}};
  // Payloads sit at the top level beside the other members, each under its category name. They are
  // written last, so a category that shared its name with a member above would overwrite it.
  for (const auto& [category, payload] : payloads) out[category] = payload;
  return out;
}

bj::object CharacterPublishContext::to_json() const {
  bj::object out{{"observed_key", observed_key},
                 {"character_id", character_id},
                 {"approved", approved},
                 {"publishing_enabled", publishing_enabled}};
  // The member is written in both cases, so a reader can tell "no observation yet" from a missing
  // field by testing for null.
  out["publish_source"] =
      publish_source ? bj::value(publish_source->to_json()) : bj::value(nullptr);
  return out;
}

// Works in two steps: find the active key of the newest live session, then find that session's
// newest observation of the key. The login plays no part in choosing the session; it only selects
// the approval, the public id and the switch that are joined on.
std::optional<PublishSource> PublishHistory::publish_source(std::string_view channel_login) {
  return scopes_.read_scope([&](Connection& connection) -> std::optional<PublishSource> {
    // The newest live session; one whose latest snapshot named no character has no active key
    // and so no source.
    Statement live = connection.prepare(
        "SELECT session_id, active_observed_key FROM addon_sessions WHERE is_live = 1 "
        "ORDER BY last_seen_utc DESC, rowid DESC LIMIT 1");
    // Does not fall back to an older live session when the newest one has no active key. Falling
    // back would publish a character that the player is no longer showing.
    if (!live.step() || live.is_null(1)) return std::nullopt;
    // The session's newest observation of that key. Sequences are unique within a session, so
    // walking the (session, sequence) index backwards finds it without sorting; the unary plus
    // keeps the planner off the key index, whose rows span every session of the character.
    Statement row = connection.query(
        fmt::format("SELECT {}, k.character_id AS character_id "
                    "FROM addon_observations o "
                    "JOIN observed_keys k ON k.observed_key = o.observed_key "
                    "JOIN current_character_state s ON s.character_id = k.character_id "
                    "LEFT JOIN channels ch ON ch.twitch_login = ? "
                    "LEFT JOIN channel_characters cc ON cc.channel_id = ch.channel_id "
                    "                                AND cc.character_id = k.character_id "
                    "WHERE o.session_id = ? AND +o.observed_key = ? "
                    "ORDER BY o.sequence DESC LIMIT 1",
                    SOURCE_COLUMNS),
        channel_login, live.text(0), live.text(1));
    // The joins to observed_keys and current_character_state are inner, so a key without a
    // character, or a character without a stored state, yields no source. The channel joins are
    // outer, so an unknown login still gets one, unapproved and with the switch on.
    if (!row.step()) return std::nullopt;
    return build_publish_source(row, row.text("character_id"), false);
  });
}

// Starts from the character, not from a session, so it also works for characters that are offline.
// The source is pinned to the latest observation of the character, which may have been made under
// a different key from the one requested.
CharacterPublishContext PublishHistory::character_publish_context(std::string_view channel_login,
                                                                  std::string_view observed_key) {
  require_nonempty(channel_login, "channel_login");
  require_nonempty(observed_key, "observed_key");
  return scopes_.read_scope([&](Connection& connection) {
    // State, observation, channel and approval are all outer joins, so a known character always
    // gives a row and the fields that are missing read as NULL. IS NOT 'deleted' also lets through
    // a key whose status is NULL, which a plain <> would drop.
    Statement row = connection.query(
        fmt::format("SELECT {}, c.character_id AS character_id "
                    "FROM observed_keys k "
                    "JOIN characters c ON c.character_id = k.character_id "
                    "LEFT JOIN current_character_state s ON s.character_id = c.character_id "
                    "LEFT JOIN addon_observations o ON o.observation_id = s.latest_observation_id "
                    "LEFT JOIN channels ch ON ch.twitch_login = ? "
                    "LEFT JOIN channel_characters cc ON cc.channel_id = ch.channel_id "
                    "                                AND cc.character_id = c.character_id "
                    "WHERE k.observed_key = ? AND k.status IS NOT 'deleted'",
                    SOURCE_COLUMNS),
        channel_login, observed_key);
    // An unknown key, a key without a character and a deleted key all end here with the same
    // error.
    if (!row.step())
      throw Error(ErrorCode::invalid_argument, "observed_key must identify a known character");
    CharacterPublishContext context;
    context.observed_key = std::string(observed_key);
    context.character_id = row.text("character_id");
    context.approved = approved_of(row);
    context.publishing_enabled = switch_of(row);
    // The observation id is NULL when the character has no stored state or no observation behind
    // it. The approval and the switch are already filled in by then, so the context is still
    // useful without a source.
    if (!row.is_null("observation_id"))
      context.publish_source = build_publish_source(row, context.character_id, true);
    return context;
  });
}

// Looks only at approved characters whose latest observation was made under a key that is not
// deleted. The channel switch is not consulted, so a result does not mean that publishing is on.
std::optional<bj::object> PublishHistory::latest_publish_candidate(std::string_view channel_login) {
  return scopes_.read_scope([&](Connection& connection) -> std::optional<bj::object> {
    Statement row = connection.query(
        "SELECT s.materialized_json, cc.public_character_id "
        "FROM channels ch "
        "JOIN channel_characters cc ON cc.channel_id = ch.channel_id AND cc.approved = 1 "
        "JOIN current_character_state s ON s.character_id = cc.character_id "
        "JOIN addon_observations o ON o.observation_id = s.latest_observation_id "
        "JOIN observed_keys k ON k.observed_key = o.observed_key AND k.status IS NOT 'deleted' "
        "WHERE ch.twitch_login = ? "
        "ORDER BY s.last_seen_utc DESC, o.sequence DESC LIMIT 1",
        channel_login);
    if (!row.step()) return std::nullopt;
    // The stored state is returned as it stands, with the public id of this channel's approval
    // written over any member of that name. The id comes from the approval row because each
    // channel has its own.
    bj::object identity = stored_object(row.text(0));
    identity["public_character_id"] = row.text(1);
    return identity;
  });
}

// ---- publish history ----

bj::object PublishHistory::record_public_state_snapshot(std::string_view channel_login,
                                                        std::string_view character_id,
                                                        const bj::value& public_state,
                                                        std::string_view source_observation_id) {
  // The arguments are checked before the write scope opens, so a refused call adds neither a
  // channel nor a state.
  if (!public_state.is_object()) throw TypeError("public_state must be a dict");
  // A channel row under an empty login would be a channel nobody can address again.
  require_nonempty(channel_login, "channel_login");
  const bj::object& document = public_state.as_object();
  // Stays empty when the document has no source object or its hash is missing or null. The state
  // is stored all the same; the hash is copied into a column and is not a condition.
  std::string content_hash;
  if (const bj::value* source = member_of(document, "source"); source && source->is_object()) {
    if (const bj::value* hash = member(*source, "content_hash"); hash && !hash->is_null())
      content_hash = as_text(hash);
  }
  const std::string now = scopes_.now_utc();
  return scopes_.write_scope([&](Connection& connection) {
    std::string channel_id = resolve_channel(connection, channel_login, now);
    // The id is made here so that it can be returned for later events to refer to. The state's
    // place in the pruning order comes from the document's own generated_utc, not from the time of
    // this call.
    std::string public_state_id = new_id();
    connection.run(
        "INSERT INTO public_state_snapshots(public_state_id, channel_id, character_id, "
        "generated_utc, "
        "expires_utc, source_observation_id, content_hash, public_state_json) VALUES(?, ?, ?, ?, "
        "?, ?, ?, ?)",
        public_state_id, channel_id, optional_id(character_id), text_of(document, "generated_utc"),
        text_of(document, "expires_utc"), optional_id(source_observation_id), content_hash,
        stored_json(public_state));
    // Runs after the insert so that the new state counts towards the 50. When a channel already
    // holds 50 and none is protected beyond them, storing one more gives a pruned_count of 1.
    std::int64_t pruned = prune_public_states(connection, channel_id);
    return bj::object{{"public_state_id", public_state_id}, {"pruned_count", pruned}};
  });
}

bj::object PublishHistory::record_publish_event(std::string_view channel_login,
                                                std::string_view action, bool ok,
                                                std::string_view public_state_id,
                                                std::string_view relay_url,
                                                const bj::value* response, std::string_view error) {
  if (response && !response->is_null() && !response->is_object())
    throw TypeError("response must be a dict or None");
  require_nonempty(channel_login, "channel_login");
  // An absent response and a JSON null are treated alike: both are stored as NULL and returned as
  // null.
  const bool has_response = response && response->is_object();
  const std::string now = scopes_.now_utc();
  return scopes_.write_scope([&](Connection& connection) {
    std::string channel_id = resolve_channel(connection, channel_login, now);
    std::string event_id = new_id();
    // The event has to be inserted before the pruning below, which looks up the newest successful
    // call. If state A was served and this event uploads B, B is now protected, and A is deleted
    // if it lies beyond the 50 newest.
    connection.run(
        "INSERT INTO publish_events(publish_event_id, public_state_id, channel_id, action, "
        "relay_url, ok, "
        "response_json, error, created_utc) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
        event_id, optional_id(public_state_id), channel_id, action, relay_url, ok,
        has_response ? std::optional<std::string>(stored_json(*response)) : std::nullopt, error,
        now);
    // A successful upload or delete changes which state is protected from pruning.
    if (ok && (action == "upload" || action == "delete"))
      prune_public_states(connection, channel_id);
    // The record repeats the arguments rather than reading the row back. An empty public_state_id
    // is therefore returned as empty text, although the row holds NULL.
    bj::object record{{"publish_event_id", event_id},   {"public_state_id", public_state_id},
                      {"channel_login", channel_login}, {"action", action},
                      {"relay_url", relay_url},         {"ok", ok}};
    record["response"] = has_response ? *response : bj::value(nullptr);
    record["error"] = error;
    record["created_utc"] = now;
    return record;
  });
}

// Follows a chain from the channel to its last successful relay call, to the stored state, to the
// id inside that document. Wherever the chain breaks the answer is empty text, so callers have one
// case to handle instead of several errors.
std::string PublishHistory::latest_served_public_character_id(std::string_view channel_login) {
  return scopes_.read_scope([&](Connection& connection) -> std::string {
    // Looks the channel up without creating it, since a read must not add a row for a login that
    // is unknown.
    std::optional<std::string> channel_id = find_channel(connection, channel_login);
    if (!channel_id) return {};
    std::optional<LastRelayCall> last = last_relay_call(connection, *channel_id);
    if (!last || last->action != "upload" || !last->public_state_id) return {};
    Statement row = connection.query(
        "SELECT public_state_json FROM public_state_snapshots WHERE public_state_id = ?",
        *last->public_state_id);
    if (!row.step()) return {};
    bj::object document = stored_object(row.text(0));
    const bj::value* id = member(member_of(document, "character"), "public_character_id");
    // An id stored as a number or null is not converted to text; only a string counts.
    if (!id || !id->is_string()) return {};
    std::string text(id->as_string());
    // The length is taken by the unicode helper and not from the size of the string, as the limit
    // is in characters and one character can take several bytes of UTF-8. A length of 128 passes
    // and 129 gives empty text.
    std::size_t length = unicode::length(text);
    if (length < 1 || length > PUBLIC_CHARACTER_ID_MAX_CHARS) return {};
    return text;
  });
}

// ---- registry projection and fingerprint ----

bj::object PublishHistory::export_registry_projection() {
  return scopes_.read_scope([&](Connection& connection) {
    bj::object channels;
    std::map<std::string, std::string> login_of_channel;
    {
      // Gives every channel an entry with both objects empty, so a channel without approvals still
      // appears. The loops below rely on this, because they open "characters" and
      // "deleted_observations" without checking that they exist.
      Statement rows =
          connection.prepare("SELECT channel_id, twitch_login FROM channels ORDER BY twitch_login");
      while (rows.step()) {
        login_of_channel[rows.text(0)] = rows.text(1);
        channels[rows.text(1)] =
            bj::object{{"characters", bj::object()}, {"deleted_observations", bj::object()}};
      }
    }
    // The login must already be a member of channels: for a new one, operator[] would insert a
    // null and as_object would throw. Every login passed in comes from a join with the channels
    // table, inside the same read scope as the seeding loop.
    auto entry_of = [&](const std::string& login) -> bj::object& {
      return channels[login].as_object();
    };

    // Gives one row for each pair of approval and undeleted key, so an approved character with two
    // such keys appears twice, once under each key, with the same approval and state. Unapproved
    // rows are included too, with approved set to false.
    Statement characters = connection.prepare(
        "SELECT ch.twitch_login AS login, cc.approved AS approved, cc.public_character_id AS "
        "public_character_id, "
        "       cc.updated_utc AS approval_updated, k.observed_key AS key, k.name AS key_name, "
        "       k.server AS key_server, k.realm AS key_realm, k.career_id AS key_career_id, "
        "       k.last_seen_utc AS key_last_seen, c.primary_name AS primary_name, "
        "       c.career_name AS character_career_name, s.materialized_json AS materialized, "
        "       s.last_seen_utc AS state_last_seen "
        "FROM channel_characters cc "
        "JOIN channels ch ON ch.channel_id = cc.channel_id "
        "JOIN characters c ON c.character_id = cc.character_id "
        "JOIN observed_keys k ON k.character_id = c.character_id AND k.status IS NOT 'deleted' "
        "LEFT JOIN current_character_state s ON s.character_id = c.character_id "
        "ORDER BY ch.twitch_login, k.observed_key");
    while (characters.step()) {
      bj::object materialized = stored_object(characters.text("materialized"));
      // Tests for the member and not for its value, so a stored career_id of 0 is kept and is not
      // replaced by the key's. The key row is used only when the state has no such member.
      std::int64_t career_id = materialized.contains("career_id")
                                   ? to_int(member_of(materialized, "career_id"))
                                   : characters.integer("key_career_id");
      // Used as the input to career_name_for_id below, together with the id. As with the id, a
      // stored name wins because it is present, even when it is empty.
      std::string raw_career =
          materialized.contains("career_name")
              ? text_of(materialized, "career_name")
              : first_nonempty({characters.text("character_career_name"), UNKNOWN});
      std::string key = characters.text("key");
      entry_of(characters.text("login"))["characters"].as_object()[key] = bj::object{
          {"approved", approved_of(characters)},
          {"public_character_id", characters.text("public_character_id")},
          {"observed_key", key},
          {"display_name",
           first_nonempty({text_of(materialized, "display_name"), characters.text("key_name"),
                           characters.text("primary_name"), UNKNOWN})},
          {"server", first_nonempty({text_of(materialized, "server"), characters.text("key_server"),
                                     UNKNOWN})},
          {"realm",
           first_nonempty({text_of(materialized, "realm"), characters.text("key_realm"), UNKNOWN})},
          {"career_id", career_id},
          {"career_name", gamedata::career_name_for_id(career_id, raw_career)},
          {"level", to_int(member_of(materialized, "level"))},
          {"renown_rank", to_int(member_of(materialized, "renown_rank"))},
          {"last_seen",
           first_nonempty({characters.text("state_last_seen"), characters.text("key_last_seen")})},
          {"updated_utc", characters.text("approval_updated")}};
    }

    // Holds the keys that are deleted now. A deletion event alone is not enough, because the key's
    // status may have changed since the event was written.
    std::set<std::string> deleted_keys;
    {
      Statement rows =
          connection.prepare("SELECT observed_key FROM observed_keys WHERE status = 'deleted'");
      while (rows.step()) deleted_keys.insert(rows.text(0));
    }
    // Newest first per channel: the first event seen per channel (and key) is the one shown.
    Statement events = connection.prepare(
        "SELECT ch.twitch_login, e.event_type, e.event_json, e.created_utc FROM operator_events e "
        "JOIN channels ch ON ch.channel_id = e.channel_id "
        "WHERE e.event_type IN ('approved', 'unapproved', 'deleted') "
        "ORDER BY ch.twitch_login, e.created_utc DESC, e.rowid DESC");
    while (events.step()) {
      std::string login = events.text(0), type = events.text(1), created = events.text(3);
      bj::object event = stored_object(events.text(2));
      // This reference stays valid for the whole pass, because the loop adds members inside the
      // entry and never to channels itself.
      bj::object& entry = entry_of(login);
      std::string key = event_key(event);
      if (!entry.contains("last_character_action")) {
        // An approval action points at the snapshot it was taken on, so snapshot_sequence is
        // preferred here, while the deletion record below prefers latest_sequence. An event with
        // snapshot_sequence 7 and latest_sequence 9 shows 7 here and 9 there.
        std::int64_t sequence = event.contains("snapshot_sequence")
                                    ? to_int(member_of(event, "snapshot_sequence"))
                                    : to_int(member_of(event, "latest_sequence"));
        entry["last_character_action"] =
            bj::object{{"action", type},
                       {"character_key", key},
                       {"public_character_id", text_of(event, "public_character_id")},
                       {"display_name", first_nonempty({text_of(event, "display_name"), UNKNOWN})},
                       {"session_id", text_of(event, "session_id")},
                       {"snapshot_sequence", sequence},
                       {"action_utc", created}};
      }
      if (type != "deleted" || key.empty() || !deleted_keys.count(key)) continue;
      // Taken only after last_character_action has been inserted, because adding a member can make
      // the entry reallocate and would leave an earlier reference dangling.
      bj::object& deleted = entry["deleted_observations"].as_object();
      // Events arrive newest first, so an entry that is already there comes from a later deletion
      // and must not be overwritten by this older one.
      if (deleted.contains(key)) continue;
      std::int64_t sequence = event.contains("latest_sequence")
                                  ? to_int(member_of(event, "latest_sequence"))
                                  : to_int(member_of(event, "snapshot_sequence"));
      deleted[key] =
          bj::object{{"observed_key", key},
                     {"display_name", first_nonempty({text_of(event, "display_name"), UNKNOWN})},
                     {"session_id", text_of(event, "session_id")},
                     {"latest_sequence", sequence},
                     {"deleted_utc", created}};
    }
    return bj::object{{"schema_version", APPROVALS_SCHEMA_VERSION},
                      {"channels", std::move(channels)}};
  });
}

// Callers compare the text with the previous one and need not parse it. Counts and sums stand
// beside the newest times because removing a row need not move the maximum: dropping the older of
// two category settings leaves MAX unchanged but takes the count from 2 to 1.
std::string PublishHistory::approvals_fingerprint() {
  return scopes_.read_scope([](Connection& connection) {
    Statement row = connection.prepare(
        "SELECT (SELECT COUNT(*) FROM channels), (SELECT IFNULL(SUM(publishing_enabled), 0) FROM "
        "channels), "
        "       (SELECT IFNULL(MAX(updated_utc), '') FROM channel_characters), "
        "       (SELECT COUNT(*) FROM channel_characters), "
        "       (SELECT IFNULL(SUM(approved), 0) FROM channel_characters), "
        "       (SELECT IFNULL(MAX(updated_utc), '') FROM publish_category_settings), "
        "       (SELECT COUNT(*) FROM publish_category_settings), "
        "       (SELECT IFNULL(SUM(is_public), 0) FROM publish_category_settings)");
    // A SELECT of scalar subqueries without a FROM returns exactly one row, and IFNULL covers the
    // MAX and SUM of an empty table. With all three tables empty the result is "0|0||0|0||0|0".
    row.step();
    std::string out;
    // The bound has to match the number of subqueries above. A column added there without raising
    // it would be left out of the text, and changes to it would go unnoticed.
    for (int i = 0; i < 8; ++i) {
      if (i) out += '|';
      out += row.text(i);
    }
    return out;
  });
}

}  // namespace velbrook::state_store
