/*
 * Keeps durable characters behind the observed keys that addon snapshots report, together with
 * what operators decide about them. A snapshot updates the character, key, session, observation
 * and current state inside one write scope, so they change together. Approval, deletion and
 * merging then alter the key's status, its character link and the channel's row, which the roster
 * query joins on its next read. Each of these decisions also appends an operator event, and
 * "deleted" events are read back when a later snapshot may revive the key. Merge candidates are
 * worked out from the finished roster. The helpers run on the caller's Connection, so they belong
 * to the scope that calls them.
 */
#include "companion/state/state_store/registry.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <tuple>

#include "companion/bridge/character_identity.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/gamedata/name_map.h"
#include "companion/state/state_store/connection_scopes.h"
#include "companion/state/state_store/conventions.h"
#include "companion/state/state_store/store_internal.h"

namespace velbrook::state_store {

namespace {

using bridge::IdentityMetadata;
using value::as_text;
using value::member;
using value::to_int;

// The SQL in this code spells these two statuses as literals too, so a changed word has to be
// changed in both places.
constexpr std::string_view STATUS_ACTIVE = "active";
constexpr std::string_view STATUS_DELETED = "deleted";

// Lets absent and empty text compare as equal: a stored content_hash of "" and a snapshot without
// one are then the same hash in observe_snapshot.
std::optional<std::string> nonempty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Presence alone counts, even when the value is a JSON null. In read_detail a member that is
// present therefore blocks the fallback to the table columns.
bool has_member(const bj::object& object, std::string_view key) {
  return object.find(key) != object.end();
}

// The identity of a key the store knows nothing about beyond the key itself.
bridge::IdentityMetadata identity_of_key_alone(std::string_view key) {
  bridge::IdentityMetadata identity;
  identity.observed_key = std::string(key);
  // These texts are written to the characters and observed_keys rows, so they get UNKNOWN instead
  // of staying empty.
  identity.display_name = UNKNOWN;
  identity.server = UNKNOWN;
  identity.realm = UNKNOWN;
  identity.career_name = UNKNOWN;
  return identity;
}

// Empty text yields no value, so callers can tell a missing time from a parsed one and choose
// their own fallback.
std::optional<std::int64_t> calendar_time(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return time::parse_utc_seconds(text);
}

// The later of two seen times; equal times keep the first, an empty one yields the other.
std::string later_seen(const std::string& source, const std::string& target) {
  if (source.empty()) return target;
  if (target.empty()) return source;
  // When both parse they are compared as times, so two spellings of the same second count as equal
  // and the source is kept. If either has no parsed time, the texts themselves are compared.
  auto a = calendar_time(source), b = calendar_time(target);
  if (a && b) return *b > *a ? target : source;
  return target > source ? target : source;
}

// ---- rows read on the caller's connection ----

struct KeyRow {
  bool exists = false;
  // No value both for a key without a row and for a row without a character. Callers that create
  // characters handle the two cases alike, so their insert must cope with an existing row.
  std::optional<std::string> character_id;
  std::string name;
  std::string status;
};

KeyRow read_key(Connection& connection, std::string_view key) {
  KeyRow row;
  Statement statement = connection.query(
      "SELECT character_id, name, status FROM observed_keys WHERE observed_key = ?", key);
  if (statement.step()) {
    row.exists = true;
    row.character_id = nonempty(statement.text(0));
    row.name = statement.text(1);
    row.status = statement.text(2);
  }
  return row;
}

// A character's identity under one key, assembled from the materialized state, the key row and
// the character row, with the latest sequence from the state's observation or the session.
struct Detail {
  std::string character_id;
  bridge::IdentityMetadata identity;
  // Taken from the character's current state when that has a time, otherwise from the key row.
  std::string last_seen;
  std::string session_id;
  std::int64_t latest_sequence = 0;
  // Read from the characters row and kept apart from last_seen, because merge_observed_key picks
  // the later of the two characters' own times.
  std::string character_last_seen;
};

// The key must already be linked to a character, since both joins to that link are required ones.
// Callers create or check the link first and call this afterwards.
Detail read_detail(Connection& connection, std::string_view key) {
  // The session join prefers the state's active session. NULLIF turns an empty id into NULL so
  // that COALESCE moves on: with active_session_id '' and last_session_id 'S2', the row joined is
  // S2.
  Statement row = connection.query(
      "SELECT k.name AS key_name, k.server AS key_server, k.realm AS key_realm, "
      "       k.career_id AS key_career_id, k.last_seen_utc AS key_last_seen, "
      "       k.last_session_id AS key_session, c.character_id AS character_id, "
      "       c.career_name AS character_career_name, c.last_seen_utc AS character_last_seen, "
      "       s.active_session_id AS state_session, s.last_seen_utc AS state_last_seen, "
      "       s.materialized_json AS materialized, o.sequence AS state_sequence, "
      "       sess.last_sequence AS session_last_sequence "
      "FROM observed_keys k "
      "JOIN characters c ON c.character_id = k.character_id "
      "LEFT JOIN current_character_state s ON s.character_id = c.character_id "
      "LEFT JOIN addon_observations o ON o.observation_id = s.latest_observation_id "
      "LEFT JOIN addon_sessions sess "
      "       ON sess.session_id = COALESCE(NULLIF(s.active_session_id, ''), k.last_session_id) "
      "WHERE k.observed_key = ?",
      key);
  // Callers have established the link by now, so no row means the key points at a character that
  // is not there. That is reported as corruption, not as a bad argument.
  if (!row.step())
    throw Error(ErrorCode::corrupt,
                "character details missing for observed key " + json::literal(key));

  bj::object materialized = stored_object(row.text("materialized"));
  Detail detail;
  detail.character_id = row.text("character_id");
  bridge::IdentityMetadata& identity = detail.identity;
  identity.observed_key = std::string(key);
  // The first non-empty text wins here and in the two fields below. A state with an empty server
  // and a key row holding "A" gives "A".
  identity.display_name =
      first_nonempty({text_of(materialized, "display_name"), row.text("key_name"), UNKNOWN});
  identity.server =
      first_nonempty({text_of(materialized, "server"), row.text("key_server"), UNKNOWN});
  identity.realm = first_nonempty({text_of(materialized, "realm"), row.text("key_realm"), UNKNOWN});
  // Presence decides, not the value: a stored career_id of 0 stays 0 even if the key row says 7.
  identity.career_id = has_member(materialized, "career_id")
                           ? to_int(member_of(materialized, "career_id"))
                           : row.integer("key_career_id");
  // This is the raw name, and a present one is passed on even when empty. career_name_for_id
  // settles the final name from the id and this text.
  std::string raw_career = has_member(materialized, "career_name")
                               ? text_of(materialized, "career_name")
                               : first_nonempty({row.text("character_career_name"), UNKNOWN});
  identity.career_name = gamedata::career_name_for_id(identity.career_id, raw_career);
  // Level and renown rank have no fallback: neither the key columns nor the character columns read
  // here supply them.
  identity.level = to_int(member_of(materialized, "level"));
  identity.renown_rank = to_int(member_of(materialized, "renown_rank"));
  // The state belongs to the character and not to the key, so two keys merged into one character
  // report the same time and session from it.
  detail.last_seen = first_nonempty({row.text("state_last_seen"), row.text("key_last_seen")});
  detail.session_id = first_nonempty({row.text("state_session"), row.text("key_session")});
  // The sequence of the state's own observation wins over the session's highest one. With
  // observation 12 and a session that has reached 15 the result is 12; the session's number is
  // used when the state has no observation row.
  detail.latest_sequence = row.is_null("state_sequence") ? row.integer("session_last_sequence")
                                                         : row.integer("state_sequence");
  detail.character_last_seen = row.text("character_last_seen");
  return detail;
}

// A new character row and its key row for a key that has none yet, filled from the given
// identity, seen now and in no session.
// A new durable character named by the identity, first and last seen at seen_utc.
std::string insert_character(Connection& connection, const bridge::IdentityMetadata& identity,
                             const std::string& seen_utc) {
  // The id is made here and returned because the character is not yet reachable by any key. The
  // caller must link a key to it in the same write scope.
  std::string character_id = new_id();
  connection.run(
      "INSERT INTO characters(character_id, primary_name, server, realm, career_id, career_name, "
      "first_seen_utc, last_seen_utc) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
      character_id, identity.display_name, identity.server, identity.realm, identity.career_id,
      identity.career_name, seen_utc, seen_utc);
  return character_id;
}

// "Pending" means that no snapshot stands behind it: no session and no current state are written,
// and both seen times are the moment of the operator's action.
std::string create_pending_character(Connection& connection, std::string_view key,
                                     const bridge::IdentityMetadata& identity,
                                     const std::string& now) {
  std::string character_id = insert_character(connection, identity, now);
  // The key row may exist already with no character, hence the upsert. On conflict the listed
  // columns are replaced, while the seen times, sessions and status keep their stored values.
  connection.run(
      "INSERT INTO observed_keys(observed_key, character_id, server, realm, career_id, name, "
      "first_seen_utc, last_seen_utc) VALUES(?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(observed_key) DO UPDATE SET character_id = excluded.character_id, "
      "server = excluded.server, realm = excluded.realm, career_id = excluded.career_id, "
      "name = excluded.name",
      key, character_id, identity.server, identity.realm, identity.career_id, identity.display_name,
      now, now);
  return character_id;
}

bridge::IdentityMetadata identity_from_entry(std::string_view key, const bj::value* character) {
  // A null pointer and an entry that is not an object are both treated as no entry. The rows are
  // stored under the key passed in, whatever the entry contains.
  if (character && character->is_object()) return bridge::character_identity_metadata(*character);
  return identity_of_key_alone(key);
}

// The key's character, creating a pending one when the key has none.
std::string ensure_key_character(Connection& connection, std::string_view key,
                                 const bj::value* character, const std::string& now) {
  KeyRow row = read_key(connection, key);
  // An existing link wins and the entry is then ignored, so approving a known key with an outdated
  // entry does not overwrite its stored identity.
  if (row.character_id) return *row.character_id;
  return create_pending_character(connection, key, identity_from_entry(key, character), now);
}

// ---- observation steps ----

std::string upsert_observed_character(Connection& connection, const std::string& key,
                                      const bridge::IdentityMetadata& identity,
                                      const std::string& session_id,
                                      const std::string& observed_utc) {
  KeyRow row = read_key(connection, key);
  std::string character_id;
  if (row.character_id) {
    character_id = *row.character_id;
    // Clearing archived puts a character that is seen again back within reach of the roster query,
    // which skips archived ones. first_seen_utc is left as it was.
    connection.run(
        "UPDATE characters SET primary_name = ?, server = ?, realm = ?, career_id = ?, career_name "
        "= ?, "
        "last_seen_utc = ?, archived = 0 WHERE character_id = ?",
        identity.display_name, identity.server, identity.realm, identity.career_id,
        identity.career_name, observed_utc, character_id);
  } else {
    character_id = insert_character(connection, identity, observed_utc);
  }
  // Runs for new and known keys alike. Status is missing from the update list on purpose of order:
  // a deleted key stays deleted at this point, and reactivate_if_newer decides afterwards.
  // COALESCE keeps the first session once it is set.
  connection.run(
      "INSERT INTO observed_keys(observed_key, character_id, server, realm, career_id, name, "
      "first_session_id, last_session_id, first_seen_utc, last_seen_utc) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(observed_key) DO UPDATE SET character_id = excluded.character_id, "
      "server = excluded.server, realm = excluded.realm, career_id = excluded.career_id, "
      "name = excluded.name, last_session_id = excluded.last_session_id, "
      "last_seen_utc = excluded.last_seen_utc, "
      "first_session_id = COALESCE(observed_keys.first_session_id, excluded.first_session_id)",
      key, character_id, identity.server, identity.realm, identity.career_id, identity.display_name,
      session_id, session_id, observed_utc, observed_utc);
  return character_id;
}

// Widens the session's ranges of time and sequence, so snapshots may arrive out of order. With 5
// to 9 stored, sequence 3 gives 3 to 9 and leaves the active key alone, while 12 gives 5 to 12 and
// takes the key.
void upsert_session(Connection& connection, const std::string& session_id,
                    const std::string& server, const std::string& observed_utc,
                    std::int64_t sequence, const std::optional<std::string>& key) {
  Statement stored = connection.query(
      "SELECT first_seen_utc, last_seen_utc, first_sequence, last_sequence FROM addon_sessions "
      "WHERE session_id = ?",
      session_id);
  // For a new session this one snapshot is both ends of each range.
  if (!stored.step()) {
    connection.run(
        "INSERT INTO addon_sessions(session_id, server, first_seen_utc, last_seen_utc, "
        "first_sequence, "
        "last_sequence, active_observed_key, is_live) VALUES(?, ?, ?, ?, ?, ?, ?, 1)",
        session_id, server, observed_utc, observed_utc, sequence, sequence, key);
    return;
  }
  // These columns may be NULL, and a missing bound is filled from the current snapshot below.
  std::optional<std::string> first_seen = stored.optional_text(0),
                             last_seen = stored.optional_text(1);
  std::optional<std::int64_t> first_sequence = stored.optional_integer(2);
  std::optional<std::int64_t> last_sequence = stored.optional_integer(3);
  // All decisions compare against the values stored before this update.
  bool take_key = !last_sequence || sequence >= *last_sequence;
  // Times are compared as text, which orders them properly as long as they share one fixed UTC
  // format.
  if (!first_seen || observed_utc < *first_seen) first_seen = observed_utc;
  if (!last_seen || observed_utc > *last_seen) last_seen = observed_utc;
  if (!first_sequence || sequence < *first_sequence) first_sequence = sequence;
  if (!last_sequence || sequence > *last_sequence) last_sequence = sequence;
  // The active key is left out here and handled below. Server and is_live are written even for a
  // snapshot with a low sequence.
  Statement update = connection.prepare(
      "UPDATE addon_sessions SET server = ?, first_seen_utc = ?, last_seen_utc = ?, first_sequence "
      "= ?, "
      "last_sequence = ?, is_live = 1 WHERE session_id = ?");
  // Both sequences hold a value by now, because the tests above fill a missing one; the
  // dereferences depend on that.
  update.bind_all(server, first_seen, last_seen, *first_sequence, *last_sequence, session_id).run();
  // An equal sequence also takes the key. A snapshot that carries no key passes an empty one here,
  // so the session no longer names a character that has stopped being exported.
  if (take_key)
    connection.run("UPDATE addon_sessions SET active_observed_key = ? WHERE session_id = ?", key,
                   session_id);
}

// A deleted key comes back only on evidence newer than its deletion: another session, a higher
// sequence in the deleted session, or (for a deletion made offline) a session first seen after it.
std::string reactivate_if_newer(Connection& connection, const std::string& key,
                                const std::string& character_id, const std::string& session_id,
                                std::int64_t sequence) {
  KeyRow row = read_key(connection, key);
  // Any other status is handed back unchanged, and the event search below is skipped.
  if (row.status != STATUS_DELETED) return row.status;

  // Two finds from one pass: evidence is the newest deletion that names this key, newest is the
  // latest deletion of the character under whichever key.
  std::optional<bj::object> evidence, newest;
  std::string evidence_utc, newest_utc;
  // Events are looked up by character, since several keys can share one. rowid breaks ties between
  // events with equal times, so the last one written comes first.
  Statement events = connection.query(
      "SELECT event_json, created_utc FROM operator_events WHERE event_type = 'deleted' AND "
      "character_id = ? "
      "ORDER BY created_utc DESC, rowid DESC",
      character_id);
  while (events.step()) {
    bj::object event = stored_object(events.text(0));
    // The first row is the newest one. It is copied, because the same event may be moved into
    // evidence just below.
    if (!newest) {
      newest = event;
      newest_utc = events.text(1);
    }
    if (event_key(event) == key) {
      evidence = std::move(event);
      evidence_utc = events.text(1);
      break;
    }
  }
  // A deletion that names another key of the same character still counts when none names this key.
  if (!evidence && newest) {
    evidence = std::move(newest);
    evidence_utc = newest_utc;
  }
  // With no event there is nothing to measure the snapshot against, so the key stays deleted.
  if (!evidence) return std::string(STATUS_DELETED);

  std::string deleted_session = text_of(*evidence, "session_id");
  std::int64_t deleted_sequence = to_int(member_of(*evidence, "latest_sequence"));
  // Both sessions must be known to count as different. For a deletion in session A at sequence 40,
  // sequence 1 from session B revives the key, 41 from A revives it through the next test, and 40
  // from A does not.
  bool reactivate =
      !session_id.empty() && !deleted_session.empty() && session_id != deleted_session;
  // Zero or less stands for an unknown sequence, so such a number can neither win nor lose this
  // comparison.
  reactivate = reactivate || (sequence > 0 && deleted_sequence > 0 && sequence > deleted_sequence);
  // With neither session nor sequence in the event, the session's start is compared with the time
  // of the deletion. A session already running at that time does not revive the key. This needs
  // the session row, which observe_snapshot writes beforehand.
  if (!reactivate && deleted_session.empty() && deleted_sequence <= 0) {
    Statement first_seen = connection.query(
        "SELECT first_seen_utc FROM addon_sessions WHERE session_id = ?", session_id);
    reactivate = first_seen.step() && first_seen.text(0) > evidence_utc;
  }
  if (!reactivate) return std::string(STATUS_DELETED);
  connection.run("UPDATE observed_keys SET status = 'active' WHERE observed_key = ?", key);
  return std::string(STATUS_ACTIVE);
}

}  // namespace

// ---- recording snapshots ----

bj::object ObservationResult::to_json() const {
  return {{"observation_id", observation_id},
          {"inserted", inserted},
          {"session_id", session_id},
          {"sequence", sequence},
          {"observed_key", observed_key},
          {"character_id", character_id},
          {"status", status}};
}

// Arguments are checked and the identity is worked out before the write scope opens, so a rejected
// snapshot writes nothing. Inside, there are three outcomes: a new observation, a repeat with
// inserted false, or a conflict that changes nothing.
ObservationResult CharacterRegistry::observe_snapshot(const bj::value& snapshot,
                                                      std::string_view observed_utc_view) {
  if (!snapshot.is_object()) throw TypeError("snapshot must be a dict");
  const std::string session_id = as_text(member(snapshot, "session_id"));
  require_nonempty(session_id, "snapshot session_id");
  const std::int64_t sequence = to_int(member(snapshot, "sequence"));
  // Zero is used elsewhere in this code for an unknown sequence, so a real one has to be positive.
  if (sequence <= 0) throw Error(ErrorCode::invalid_argument, "snapshot sequence must be positive");
  const std::string observed_utc(observed_utc_view);
  require_nonempty(observed_utc, "observed_utc");

  std::optional<std::string> key;
  bridge::IdentityMetadata identity;
  // Without export_enabled the key stays empty. The session and the observation are still stored,
  // but no character, key or state is touched.
  if (value::is_true(member(snapshot, "export_enabled"))) {
    key = bridge::character_key(snapshot);
    // The dereference relies on character_key yielding a key only for a snapshot that has a
    // character member.
    if (key) identity = bridge::character_identity_metadata(*member(snapshot, "character"));
  }
  const std::string server = first_nonempty(
      {as_text(member(snapshot, "server")), key ? identity.server : std::string(), UNKNOWN});
  const std::string record_type =
      first_nonempty({as_text(member(snapshot, "record_type")), "snapshot"});
  // A missing member and a JSON null both become no value, while an empty string is kept as text.
  auto optional_member_text = [&](std::string_view name) -> std::optional<std::string> {
    const bj::value* v = member(snapshot, name);
    if (!v || v->is_null()) return std::nullopt;
    return as_text(v);
  };
  const std::optional<std::string> snapshot_reason = optional_member_text("snapshot_reason");
  const std::optional<std::string> content_hash = optional_member_text("content_hash");
  // Used if the insert goes through; a repeat or a conflict reports the id of the stored row
  // instead.
  const std::string new_observation_id = new_id();

  return scopes_.write_scope([&](Connection& connection) {
    ObservationResult result;
    result.observation_id = new_observation_id;
    result.session_id = session_id;
    result.sequence = sequence;
    result.observed_key = key.value_or("");
    {
      // The session and sequence identify an observation, and this check comes before the first
      // write. If sequence 7 is stored with hash "a" and key K, then 7 with "a" and K is a repeat,
      // while 7 with "b" or with another key is a conflict.
      Statement existing = connection.query(
          "SELECT observation_id, content_hash, observed_key FROM addon_observations "
          "WHERE session_id = ? AND sequence = ?",
          session_id, sequence);
      if (existing.step()) {
        std::optional<std::string> stored_hash = nonempty(existing.text(1));
        std::optional<std::string> stored_key = nonempty(existing.text(2));
        if (stored_hash != nonempty(content_hash.value_or("")) || stored_key != key) {
          // The caller gets the id of the row that holds the place. Returning here leaves session,
          // character and state as they were.
          result.observation_id = existing.text(0);
          result.status = "conflict";
          return result;
        }
      }
    }

    std::string character_id;
    if (key)
      character_id =
          upsert_observed_character(connection, *key, identity, session_id, observed_utc);
    // Runs for a repeat too, so receiving a stored snapshot again can still move the session's
    // last_seen_utc forward. It must precede reactivate_if_newer, which reads this row.
    upsert_session(connection, session_id, server, observed_utc, sequence, key);

    connection.run(
        "INSERT INTO addon_observations(observation_id, session_id, sequence, observed_key, "
        "record_type, "
        "snapshot_reason, content_hash, observed_utc, raw_json) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(session_id, sequence) DO NOTHING",
        new_observation_id, session_id, sequence, key, record_type, snapshot_reason, content_hash,
        observed_utc, stored_json(snapshot));
    // Read directly after the insert, before another statement can change the count. A repeat is
    // skipped by DO NOTHING and leaves it at 0.
    bool inserted = connection.changes() == 1;
    std::string observation_id = new_observation_id;
    if (!inserted) {
      Statement existing = connection.query(
          "SELECT observation_id FROM addon_observations WHERE session_id = ? AND sequence = ?",
          session_id, sequence);
      if (!existing.step())
        throw Error(ErrorCode::corrupt, "observation insert was ignored without an existing row");
      // The state written below must point at the stored row, because the id generated for this
      // call was not inserted.
      observation_id = existing.text(0);
    }
    result.observation_id = observation_id;
    result.inserted = inserted;

    if (key) {
      result.character_id = character_id;
      // Has to follow both upserts: it reads the key's status and the session's first_seen_utc
      // from their rows.
      result.status = reactivate_if_newer(connection, *key, character_id, session_id, sequence);
      // The state is refreshed even if the key stays deleted. The roster filters on status, so the
      // key remains hidden, yet a later approval finds a current identity.
      connection.run(
          "INSERT INTO current_character_state(character_id, active_session_id, "
          "latest_observation_id, "
          "last_seen_utc, materialized_json, updated_utc) VALUES(?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(character_id) DO UPDATE SET active_session_id = excluded.active_session_id, "
          "latest_observation_id = excluded.latest_observation_id, last_seen_utc = "
          "excluded.last_seen_utc, "
          "materialized_json = excluded.materialized_json, updated_utc = excluded.updated_utc",
          character_id, session_id, observation_id, observed_utc, stored_json(identity.to_json()),
          observed_utc);
    }
    return result;
  });
}

// ---- approvals and deletion ----

bj::object CharacterRegistry::set_approval(std::string_view channel_login,
                                           std::string_view observed_key, bool approved,
                                           const bj::value* character) {
  require_nonempty(channel_login, "channel_login");
  require_nonempty(observed_key, "observed_key");
  // One time is taken for the whole operation, so the rows and the event carry the same stamp.
  const std::string now = scopes_.now_utc();
  return scopes_.write_scope([&](Connection& connection) -> bj::object {
    std::string channel_id = resolve_channel(connection, channel_login, now);
    std::string character_id = ensure_key_character(connection, observed_key, character, now);
    // Runs for an approval and for its withdrawal, so either decision makes a deleted key active
    // again.
    connection.run("UPDATE observed_keys SET status = 'active' WHERE observed_key = ?",
                   observed_key);
    // Comes after the link is ensured, because read_detail throws for a key without a character.
    Detail detail = read_detail(connection, observed_key);

    std::string computed_id =
        bridge::public_character_id_for(channel_login, observed_key, detail.identity.career_id);
    // The public id is fixed when the row is created: viewers keep seeing one id for the character.
    connection.run(
        "INSERT INTO channel_characters(channel_id, character_id, public_character_id, approved, "
        "approved_utc, "
        "updated_utc) VALUES(?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(channel_id, character_id) DO UPDATE SET approved = excluded.approved, "
        "approved_utc = excluded.approved_utc, updated_utc = excluded.updated_utc",
        channel_id, character_id, computed_id, approved,
        approved ? std::optional<std::string>(now) : std::nullopt, now);
    // The id is read back because the conflict branch keeps the stored one. After a merge, for
    // instance, approving through the source key computes an id from that key, but the target's
    // existing row keeps its own.
    Statement stored = connection.query(
        "SELECT public_character_id FROM channel_characters WHERE channel_id = ? AND character_id "
        "= ?",
        channel_id, character_id);
    std::string public_id = stored.step() ? stored.text(0) : computed_id;

    const char* event_type = approved ? "approved" : "unapproved";
    // Session and sequence are stored for latest_character_action, which uses them to tell whether
    // the action belongs to the session the caller asks about.
    bj::object event{{"event_type", event_type},
                     {"channel_login", channel_login},
                     {"observed_key", observed_key},
                     {"public_character_id", public_id},
                     {"approved", approved},
                     {"display_name", detail.identity.display_name},
                     {"session_id", detail.session_id},
                     {"latest_sequence", detail.latest_sequence}};
    insert_operator_event(connection, channel_id, character_id, event_type, event, now);

    bj::object record{{"approved", approved}, {"public_character_id", public_id}};
    // emplace does not replace a member that exists, so approved and public_character_id from this
    // decision would win over identity fields of the same name. The assignments after the loop do
    // replace.
    for (auto& field : detail.identity.to_json()) record.emplace(field.key(), field.value());
    record["last_seen"] = detail.last_seen;
    record["updated_utc"] = now;
    return record;
  });
}

// Removes no rows: it marks the key, withdraws this channel's approval and records the event. The
// status sits on the key itself, so the key leaves the roster of other channels too, while their
// approval rows are not changed.
bool CharacterRegistry::delete_character(std::string_view channel_login,
                                         std::string_view observed_key,
                                         const bj::value* character) {
  if (channel_login.empty() || observed_key.empty()) return false;
  const bool have_entry = character && character->is_object();
  const std::string now = scopes_.now_utc();
  return scopes_.write_scope([&](Connection& connection) -> bool {
    KeyRow row = read_key(connection, observed_key);
    std::string character_id, display_name;
    if (!row.character_id) {
      // An unknown key without a usable entry ends here, before anything is written.
      if (!have_entry) return false;
      // A character is created just so that it can be marked deleted. The key and its event then
      // exist when a later snapshot arrives and has to be weighed against the deletion.
      character_id = create_pending_character(connection, observed_key,
                                              identity_from_entry(observed_key, character), now);
      display_name = first_nonempty({as_text(member(*character, "name")), UNKNOWN});
    } else {
      character_id = *row.character_id;
      display_name = first_nonempty({row.name, UNKNOWN});
    }
    std::string channel_id = resolve_channel(connection, channel_login, now);
    Detail detail = read_detail(connection, observed_key);
    std::string session_id = detail.session_id;
    std::int64_t latest_sequence = detail.latest_sequence;
    // The entry fills gaps and does not override stored values. What is settled here becomes the
    // evidence for reactivate_if_newer: with nothing stored and an entry at sequence 30, the event
    // says 30 and a snapshot numbered 31 brings the key back.
    if (have_entry) {
      if (session_id.empty()) session_id = as_text(member(*character, "session_id"));
      if (latest_sequence == 0) latest_sequence = to_int(member(*character, "latest_sequence"));
    }
    // Stays empty when this channel has no row for the character, and the event then carries an
    // empty id.
    std::string public_id;
    {
      Statement approval = connection.query(
          "SELECT public_character_id FROM channel_characters WHERE channel_id = ? AND "
          "character_id = ?",
          channel_id, character_id);
      if (approval.step()) public_id = approval.text(0);
    }
    // The row and its character link remain, so a later snapshot finds the same character and the
    // deletion attached to it.
    connection.run("UPDATE observed_keys SET status = 'deleted' WHERE observed_key = ?",
                   observed_key);
    connection.run(
        "UPDATE channel_characters SET approved = 0, approved_utc = NULL, updated_utc = ? "
        "WHERE channel_id = ? AND character_id = ?",
        now, channel_id, character_id);
    bj::object event{{"event_type", "deleted"},           {"channel_login", channel_login},
                     {"observed_key", observed_key},      {"public_character_id", public_id},
                     {"display_name", display_name},      {"session_id", session_id},
                     {"latest_sequence", latest_sequence}};
    insert_operator_event(connection, channel_id, character_id, "deleted", event, now);
    return true;
  });
}

// ---- merging ----

bj::object CharacterRegistry::merge_observed_key(std::string_view channel_login,
                                                 std::string_view source_observed_key,
                                                 std::string_view target_observed_key) {
  // Moves the source key onto the target's character, as after a rename: the target keeps its
  // character id and channel rows, while name and state come from the source. The checks come
  // before the first update, so a refused merge changes nothing.
  require_nonempty(channel_login, "channel_login");
  require_nonempty(source_observed_key, "source_observed_key");
  require_nonempty(target_observed_key, "target_observed_key");
  const std::string now = scopes_.now_utc();
  return scopes_.write_scope([&](Connection& connection) -> bj::object {
    // Unlike approval and deletion, a merge creates no characters; both keys must be linked
    // already.
    KeyRow source_key = read_key(connection, source_observed_key);
    if (!source_key.character_id)
      throw Error(ErrorCode::invalid_argument,
                  "source observed key must exist with a character_id");
    KeyRow target_key = read_key(connection, target_observed_key);
    if (!target_key.character_id)
      throw Error(ErrorCode::invalid_argument,
                  "target observed key must exist with a character_id");
    const std::string source_id = *source_key.character_id, target_id = *target_key.character_id;
    // Also stops a repeated merge, since after the first one both keys share a character.
    if (source_id == target_id)
      throw Error(ErrorCode::invalid_argument,
                  "source and target observed keys must map to different character_ids");

    // Both sides are read before the link moves. Afterwards the two keys would yield the same
    // character and the comparison would mean nothing.
    Detail source = read_detail(connection, source_observed_key);
    Detail target = read_detail(connection, target_observed_key);
    if (source.identity.server != target.identity.server ||
        source.identity.realm != target.identity.realm)
      throw Error(ErrorCode::invalid_argument,
                  "source and target observed keys must share server and realm");
    // An unknown career proves nothing, so it must be positive. Testing the source is enough,
    // because the target has to equal it.
    if (source.identity.career_id <= 0 || source.identity.career_id != target.identity.career_id)
      throw Error(ErrorCode::invalid_argument,
                  "source and target observed keys must have equal positive career_ids");
    // The source is taken to be the later name of one character, and its level may not have
    // dropped: 20 onto 18 passes, 17 onto 18 is refused.
    if (source.identity.level < target.identity.level)
      throw Error(ErrorCode::invalid_argument, "source level must not be lower than target level");
    // Compared when both ranks are above zero. A source with rank 0 and a target with 35 passes,
    // as 0 is treated as not known.
    if (source.identity.renown_rank > 0 && target.identity.renown_rank > 0 &&
        source.identity.renown_rank < target.identity.renown_rank)
      throw Error(ErrorCode::invalid_argument,
                  "source renown rank must not be lower than target renown rank");
    // Approval in whichever channel blocks the merge, because the source's channel rows are
    // deleted below and an approval would vanish with them.
    if (connection
            .query(
                "SELECT 1 FROM channel_characters WHERE character_id = ? AND approved = 1 LIMIT 1",
                source_id)
            .step())
      throw Error(ErrorCode::invalid_argument, "source observed key is approved for a channel");

    std::string public_id;
    {
      // Looks up the target's existing id in this channel. The merge creates no channel row for
      // the target, so the id may remain empty.
      Statement approval = connection.query(
          "SELECT cc.public_character_id FROM channels ch JOIN channel_characters cc "
          "ON cc.channel_id = ch.channel_id WHERE ch.twitch_login = ? AND cc.character_id = ?",
          channel_login, target_id);
      if (approval.step()) public_id = approval.text(0);
    }
    std::string channel_id = resolve_channel(connection, channel_login, now);

    // From here on, snapshots under the source key reach the target's character through this link.
    connection.run(
        "UPDATE observed_keys SET character_id = ?, merge_confidence = 'confirmed' WHERE "
        "observed_key = ?",
        target_id, source_observed_key);
    // The newly observed key carries the character's latest state: it replaces the target's.
    connection.run(
        "INSERT INTO current_character_state(character_id, active_session_id, "
        "latest_observation_id, "
        "last_seen_utc, materialized_json, updated_utc) "
        "SELECT ?, active_session_id, latest_observation_id, last_seen_utc, materialized_json, "
        "updated_utc "
        "FROM current_character_state WHERE character_id = ? "
        "ON CONFLICT(character_id) DO UPDATE SET active_session_id = excluded.active_session_id, "
        "latest_observation_id = excluded.latest_observation_id, last_seen_utc = "
        "excluded.last_seen_utc, "
        "materialized_json = excluded.materialized_json, updated_utc = excluded.updated_utc",
        target_id, source_id);
    // Must follow the copy, or the state would be lost. If the source has no state the copy
    // selects nothing, and the target keeps its own.
    connection.run("DELETE FROM current_character_state WHERE character_id = ?", source_id);
    // Server, realm and career_id are not written, because the checks above found them equal on
    // both sides.
    connection.run(
        "UPDATE characters SET primary_name = ?, career_name = ?, last_seen_utc = ?, archived = 0 "
        "WHERE character_id = ?",
        source.identity.display_name, source.identity.career_name,
        later_seen(source.character_last_seen, target.character_last_seen), target_id);
    // The emptied character is archived and not deleted, so events that name its id still have a
    // row to refer to.
    connection.run("UPDATE characters SET archived = 1 WHERE character_id = ?", source_id);
    // Given the approval check above, these are unapproved rows. The target's rows, with the
    // public ids viewers know, stay untouched.
    connection.run("DELETE FROM channel_characters WHERE character_id = ?", source_id);

    // Carries no session_id, which is why latest_character_action exempts merges from its rule
    // about missing sessions.
    bj::object event{{"event_type", "merged"},
                     {"channel_login", channel_login},
                     {"source_observed_key", source_observed_key},
                     {"target_observed_key", target_observed_key},
                     {"source_character_id", source_id},
                     {"target_character_id", target_id},
                     {"public_character_id", public_id}};
    insert_operator_event(connection, channel_id, target_id, "merged", event, now);
    return bj::object{{"source_observed_key", source_observed_key},
                      {"target_observed_key", target_observed_key},
                      {"target_character_id", target_id},
                      {"public_character_id", public_id},
                      {"primary_name", source.identity.display_name}};
  });
}

// ---- stored roster ----

bj::object CharacterRow::to_json() const {
  bj::object out;
  out["key"] = key;
  out["name"] = name;
  out["server"] = server;
  out["realm"] = realm;
  out["career_id"] = career_id;
  out["career_name"] = career_name;
  out["level"] = level;
  out["renown_rank"] = renown_rank;
  // Optional fields without a value are left out instead of being written as null. Rows from
  // list_character_rows lack seen, live and stale, which that method does not set.
  if (seen) out["seen"] = *seen;
  out["last_seen"] = last_seen;
  out["latest_sequence"] = latest_sequence;
  out["session_id"] = session_id;
  if (live) out["live"] = *live;
  if (stale) out["stale"] = *stale;
  if (approved) out["approved"] = *approved;
  if (public_character_id) out["public_character_id"] = *public_character_id;
  if (unapproved_stored) out["unapproved_stored"] = *unapproved_stored;
  return out;
}

// Builds one row per visible key from three layers: the character's state, the key's newest
// observation, and the key and character columns. Sorting waits until the read scope has closed.
std::vector<CharacterRow> CharacterRegistry::list_character_rows(std::string_view channel_login) {
  // Holds folded copies for sorting, so that the row itself keeps its original spelling.
  struct Sorted {
    std::string name, server, key;
    CharacterRow row;
  };
  std::vector<Sorted> rows = scopes_.read_scope([&](Connection& connection) {
    std::vector<Sorted> out;
    // Each key's fallback observation is its newest one, for keys whose character has no
    // materialized state yet (or lost fields in it).
    Statement row = connection.query(
        "SELECT k.observed_key AS key, k.name AS key_name, k.server AS key_server, k.realm AS "
        "key_realm, "
        "       k.career_id AS key_career_id, k.last_seen_utc AS key_last_seen, "
        "       c.primary_name AS primary_name, c.career_name AS character_career_name, "
        "       s.character_id IS NOT NULL AS has_state, s.last_seen_utc AS state_last_seen, "
        "       s.active_session_id AS state_session, s.materialized_json AS materialized, "
        "       lo.sequence AS state_sequence, fo.raw_json AS fallback_json, "
        "       fo.observed_utc AS fallback_seen, fo.session_id AS fallback_session, "
        "       fo.sequence AS fallback_sequence, cc.approved AS approved, "
        "       cc.public_character_id AS public_character_id "
        "FROM observed_keys k "
        "JOIN characters c ON c.character_id = k.character_id "
        "LEFT JOIN current_character_state s ON s.character_id = c.character_id "
        "LEFT JOIN addon_observations lo ON lo.observation_id = s.latest_observation_id "
        "LEFT JOIN addon_observations fo ON fo.rowid = ("
        "    SELECT rowid FROM addon_observations WHERE observed_key = k.observed_key "
        "    ORDER BY observed_utc DESC, rowid DESC LIMIT 1) "
        "LEFT JOIN channels ch ON ch.twitch_login = ? "
        "LEFT JOIN channel_characters cc ON cc.channel_id = ch.channel_id AND cc.character_id = "
        "c.character_id "
        "WHERE k.status IS NOT 'deleted' AND c.archived IS NOT 1",
        channel_login);
    // The query filters with IS NOT, which lets NULL through: a key with no status is listed,
    // whereas <> would drop it.
    while (row.step()) {
      bj::object materialized = stored_object(row.text("materialized"));
      bj::object fallback_snapshot = stored_object(row.text("fallback_json"));
      bj::object fallback;
      // If the newest snapshot has no character object, the fallback stays empty and the table
      // columns supply what is missing.
      if (const bj::value* c = member_of(fallback_snapshot, "character"); c && c->is_object())
        fallback = c->as_object();
      // Whatever member_of finds in the state wins, with no test for emptiness. The three texts
      // below differ: they skip empty values and move on to the next layer.
      auto layered = [&](std::string_view field) -> const bj::value* {
        if (const bj::value* v = member_of(materialized, field)) return v;
        return member_of(fallback, field);
      };

      // The state calls the name display_name, while a raw snapshot calls it name.
      std::string name =
          first_nonempty({text_of(materialized, "display_name"), text_of(fallback, "name"),
                          row.text("key_name"), row.text("primary_name"), UNKNOWN});
      std::string server =
          first_nonempty({text_of(materialized, "server"), text_of(fallback, "server"),
                          row.text("key_server"), UNKNOWN});
      std::string realm =
          first_nonempty({text_of(materialized, "realm"), text_of(fallback, "realm"),
                          row.text("key_realm"), UNKNOWN});
      const bj::value* career_value = layered("career_id");
      std::int64_t career_id = career_value ? to_int(career_value) : row.integer("key_career_id");
      const bj::value* career_raw = layered("career_name");
      std::string raw_career = career_raw
                                   ? as_text(career_raw)
                                   : first_nonempty({row.text("character_career_name"), UNKNOWN});
      // NULL means that the channel is unknown or has no row for the character. The outer joins
      // keep the key on the list, and it counts as unapproved.
      bool approved = !row.is_null("approved") && row.integer("approved") == 1;
      bool has_state = row.integer("has_state") == 1;

      Sorted sorted;
      sorted.name = unicode::casefold(name);
      sorted.server = unicode::casefold(server);
      sorted.key = row.text("key");
      CharacterRow& listed = sorted.row;
      listed.key = sorted.key;
      listed.name = name;
      listed.server = server;
      listed.realm = realm;
      listed.career_id = career_id;
      listed.career_name = gamedata::career_name_for_id(career_id, raw_career);
      listed.level = to_int(layered("level"));
      listed.renown_rank = to_int(layered("renown_rank"));
      listed.last_seen = first_nonempty(
          {row.text("state_last_seen"), row.text("fallback_seen"), row.text("key_last_seen")});
      // Tests for NULL so that a stored number is taken as it is. State sequence 8 with a newest
      // observation of 9 gives 8; with neither there is empty text in place of a number.
      if (!row.is_null("state_sequence"))
        listed.latest_sequence = row.integer("state_sequence");
      else if (!row.is_null("fallback_sequence"))
        listed.latest_sequence = row.integer("fallback_sequence");
      else
        listed.latest_sequence = "";
      listed.session_id = first_nonempty({row.text("state_session"), row.text("fallback_session")});
      listed.approved = approved;
      listed.public_character_id = row.text("public_character_id");
      // Marks a key known from storage alone, with neither state nor approval here, such as one
      // approved from an entry and unapproved before a snapshot arrived.
      listed.unapproved_stored = !has_state && !approved;
      out.push_back(std::move(sorted));
    }
    return out;
  });
  // The key is unique, so ending with it makes the order complete; rows with equal names and
  // servers come out the same way each time.
  std::sort(rows.begin(), rows.end(), [](const Sorted& a, const Sorted& b) {
    return std::tie(a.name, a.server, a.key) < std::tie(b.name, b.server, b.key);
  });
  std::vector<CharacterRow> result;
  result.reserve(rows.size());
  for (Sorted& sorted : rows) result.push_back(std::move(sorted.row));
  return result;
}

// ---- merge candidates ----

std::map<std::string, std::vector<CharacterRow>> CharacterRegistry::merge_candidates_by_key(
    std::string_view channel_login, const std::optional<std::vector<std::string>>& observed_keys) {
  // The result has an entry for each requested key on the roster, possibly with an empty list.
  // Keys that are not on the roster are left out.
  std::map<std::string, std::vector<CharacterRow>> result;
  if (channel_login.empty()) return result;
  std::vector<CharacterRow> rows = list_character_rows(channel_login);
  // Maps keys to positions in rows, so rows must not be reordered or resized after this point.
  std::map<std::string, std::size_t, std::less<>> row_of_key;
  for (std::size_t i = 0; i < rows.size(); ++i) row_of_key.emplace(rows[i].key, i);

  std::vector<std::string> sources;
  // Drops unknown keys and duplicates but keeps the given order: asking for A, A and Z with no Z
  // on the roster leaves just A.
  auto add_source = [&](const std::string& key) {
    if (row_of_key.count(key) && std::find(sources.begin(), sources.end(), key) == sources.end())
      sources.push_back(key);
  };
  if (observed_keys) {
    for (const std::string& key : *observed_keys) add_source(key);
  } else {
    for (const CharacterRow& row : rows) add_source(row.key);
  }
  if (sources.empty()) return result;

  struct Seen {
    std::string character_id;
    // The character's state time, or the key's own time when that is missing; no value if neither
    // can be read.
    std::optional<std::int64_t> when;
  };
  std::map<std::string, Seen> seen = scopes_.read_scope([](Connection& connection) {
    std::map<std::string, Seen> out;
    Statement row = connection.prepare(
        "SELECT k.observed_key, k.character_id, s.last_seen_utc, k.last_seen_utc FROM "
        "observed_keys k "
        "LEFT JOIN current_character_state s ON s.character_id = k.character_id "
        "WHERE k.status IS NOT 'deleted' AND k.character_id IS NOT NULL");
    while (row.step()) {
      Seen entry{row.text(1), calendar_time(row.text(2))};
      if (!entry.when) entry.when = calendar_time(row.text(3));
      out.emplace(row.text(0), std::move(entry));
    }
    return out;
  });

  // The rename test reads rows as the registry does: the existing row under its observed_key.
  std::vector<bj::object> as_existing;
  as_existing.reserve(rows.size());
  for (const CharacterRow& row : rows) {
    bj::object existing = row.to_json();
    existing["observed_key"] = row.key;
    as_existing.push_back(std::move(existing));
  }

  for (const std::string& source_key : sources) {
    // Creates the entry before the skips below, so a source without candidates still appears with
    // an empty list.
    std::vector<CharacterRow>& candidates = result[source_key];
    auto source_seen = seen.find(source_key);
    // The roster and these times come from two separate read scopes, so a key listed in the first
    // may be gone from the second.
    if (source_seen == seen.end()) continue;
    const bj::value source_row = rows[row_of_key.find(source_key)->second].to_json();
    std::vector<std::pair<std::optional<std::int64_t>, std::size_t>> picked;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string& key = rows[i].key;
      if (key == source_key) continue;
      auto other = seen.find(key);
      // Keys that already share a character have nothing left to merge.
      if (other != seen.end() && other->second.character_id == source_seen->second.character_id)
        continue;
      // The order of arguments matters: the existing row comes first, then the source as its
      // possible new name.
      if (!bridge::possible_rename_candidate(as_existing[i], source_row)) continue;
      picked.emplace_back(other == seen.end() ? std::nullopt : other->second.when, i);
    }
    // Newest first; keys never seen sort last; equal times keep roster order.
    std::stable_sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) {
      // Times of 50, none and 80 come out as 80, 50, none. Two missing times compare as equal.
      if (a.first && b.first) return *a.first > *b.first;
      return a.first.has_value() && !b.first.has_value();
    });
    for (const auto& [when, index] : picked) candidates.push_back(rows[index]);
  }
  return result;
}

std::vector<CharacterRow> CharacterRegistry::merge_candidates(std::string_view channel_login,
                                                              std::string_view observed_key) {
  // Asks for a single source, but the roster is still read in full because each other row may be a
  // candidate.
  std::map<std::string, std::vector<CharacterRow>> by_key =
      merge_candidates_by_key(channel_login, std::vector<std::string>{std::string(observed_key)});
  auto it = by_key.find(std::string(observed_key));
  // An unknown key and a key without candidates both give an empty list, so the caller cannot tell
  // them apart here.
  return it == by_key.end() ? std::vector<CharacterRow>() : std::move(it->second);
}

// ---- operator events ----

bj::object CharacterRegistry::latest_character_action(std::string_view channel_login,
                                                      std::string_view observed_key,
                                                      std::string_view session_id) {
  // Has the same members as a real answer, with empty texts, so callers can read either one in the
  // same way.
  bj::object none{{"action", "none"}, {"character_key", ""}, {"public_character_id", ""},
                  {"action_utc", ""}, {"session_id", ""},    {"snapshot_sequence", ""}};
  if (observed_key.empty()) return none;
  // The query fetches just the channel's newest action. If that one concerns another key the
  // answer is "none"; older actions are not searched.
  return scopes_.read_scope([&](Connection& connection) -> bj::object {
    Statement row = connection.query(
        "SELECT e.event_type, e.event_json, e.created_utc FROM operator_events e "
        "JOIN channels ch ON ch.channel_id = e.channel_id "
        "WHERE ch.twitch_login = ? AND e.event_type IN ('approved', 'unapproved', 'deleted', "
        "'merged') "
        "ORDER BY e.created_utc DESC, e.rowid DESC LIMIT 1",
        channel_login);
    if (!row.step()) return none;
    std::string type = row.text(0);
    bj::object event = stored_object(row.text(1));
    bool names_key = false;
    // Events name their key under different members. A merge names two, so it answers for the
    // source as well as for the target.
    for (std::string_view field :
         {"observed_key", "character_key", "key", "source_observed_key", "target_observed_key"}) {
      std::string key = text_of(event, field);
      if (!key.empty() && key == observed_key) names_key = true;
    }
    if (!names_key) return none;
    // An action from an earlier addon session is old news to the addon's current session.
    std::string event_session = text_of(event, "session_id");
    // Without a session the action cannot be placed in time, so it is not reported. Merges pass,
    // as their events are written without one.
    if (type != "merged" && event_session.empty()) return none;
    // A caller that gives no session skips this comparison and gets the action whatever session it
    // came from.
    if (!session_id.empty() && !event_session.empty() && session_id != event_session) return none;
    std::int64_t sequence = to_int(member_of(event, "latest_sequence"));
    return bj::object{
        {"action", type},
        {"character_key", observed_key},
        {"public_character_id", text_of(event, "public_character_id")},
        {"action_utc", row.text(2)},
        {"session_id", event_session},
        {"snapshot_sequence", sequence == 0 ? std::string() : std::to_string(sequence)}};
  });
}

bj::object CharacterRegistry::record_operator_event(const bj::value& event_value) {
  if (!event_value.is_object()) throw TypeError("event must be a dict");
  const bj::object& event = event_value.as_object();
  // The first non-empty of the three members names the type, so an event with only "action":
  // "note" is stored as "note".
  const std::string event_type = first_nonempty(
      {text_of(event, "event_type"), text_of(event, "event"), text_of(event, "action")});
  if (event_type.empty())
    throw Error(ErrorCode::invalid_argument, "event must include event_type, event, or action");
  const std::string now = scopes_.now_utc();
  return scopes_.write_scope([&](Connection& connection) {
    // Only rows that exist are referenced: an event never creates a channel or a character.
    auto lookup = [&](std::string_view sql,
                      const std::string& value) -> std::optional<std::string> {
      // An absent field ends here without a query, and a value that matches no row gives the same
      // result. The event is then stored without that link.
      if (value.empty()) return std::nullopt;
      Statement row = connection.query(sql, value);
      if (!row.step() || row.is_null(0)) return std::nullopt;
      return row.text(0);
    };
    std::optional<std::string> channel_id = lookup(
        "SELECT channel_id FROM channels WHERE channel_id = ?", text_of(event, "channel_id"));
    // The id is tried first and the login second. An event left without a channel is not found by
    // latest_character_action, which joins on channel_id.
    if (!channel_id)
      channel_id = lookup("SELECT channel_id FROM channels WHERE twitch_login = ?",
                          text_of(event, "channel_login"));
    std::optional<std::string> character_id =
        lookup("SELECT character_id FROM characters WHERE character_id = ?",
               text_of(event, "character_id"));
    // An event without a usable character id can still be linked through the key it names.
    if (!character_id)
      character_id =
          lookup("SELECT character_id FROM observed_keys WHERE observed_key = ?", event_key(event));
    std::string event_id =
        insert_operator_event(connection, channel_id, character_id, event_type, event, now);
    // Starts from the caller's members and overwrites those assigned below, so stored values win
    // over fields of the same name in the event.
    bj::object out = event;
    out["operator_event_id"] = event_id;
    out["event_type"] = event_type;
    // Nests the event as it was given, without the members added here.
    out["event_json"] = event;
    out["created_utc"] = now;
    return out;
  });
}

}  // namespace velbrook::state_store
