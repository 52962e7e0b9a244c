/*
 * Decides which categories of a channel are public, and keeps the channel's publishing switch. A
 * decision has three layers: a character's exception, then the channel's baseline, then the
 * default of public. Baselines and exceptions share one table, where a NULL character_id marks the
 * baseline, so a missing character id selects the baseline throughout. Setters create the channel
 * if needed and log an operator event, while reads and deletes only look it up. The policy list
 * and the preview build on the same decisions to show how exceptions relate to a baseline.
 */
#include "companion/state/state_store/publish_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

#include "companion/bridge/publish_categories.h"
#include "companion/common/unicode.h"
#include "companion/state/state_store/connection_scopes.h"
#include "companion/state/state_store/conventions.h"
#include "companion/state/state_store/store_internal.h"

namespace velbrook::state_store {

namespace {

// Guards the reads as well as the writes here, so an empty login raises an error instead of
// passing for a channel that has only defaults.
void require_login(std::string_view channel_login) {
  if (channel_login.empty())
    throw Error(ErrorCode::invalid_argument, "channel_login must be non-empty");
}

// The match is exact, including case. Checking here keeps unknown names out of the table and gives
// the caller the list of valid ones in the message.
void require_category(std::string_view category) {
  for (std::string_view known : bridge::PUBLISH_CATEGORIES) {
    if (category == known) return;
  }
  throw Error(ErrorCode::invalid_argument,
              fmt::format("unknown publish category {}; valid categories: {}",
                          json::literal(category), fmt::join(bridge::PUBLISH_CATEGORIES, ", ")));
}

// A given key (even an empty one) must name a character, whatever the key's status.
std::optional<std::string> character_of_key(Connection& connection,
                                            std::optional<std::string_view> observed_key) {
  // No key at all means the caller is asking about the baseline, which is why an empty key must
  // not be treated the same way: it would turn a change meant for one character into a change for
  // the whole channel.
  if (!observed_key) return std::nullopt;
  Statement row = connection.query(
      "SELECT character_id FROM observed_keys WHERE observed_key = ? AND character_id IS NOT NULL",
      *observed_key);
  if (!row.step())
    throw Error(ErrorCode::invalid_argument, "observed_key must identify a known character");
  return row.text(0);
}

// The three members of a decision that a policy row shows as its baseline.
bj::object baseline_json(const CategoryDecision& decision) {
  // The category is dropped because the rows that embed this object already name it one level up.
  bj::object out = decision.to_json();
  out.erase("category");
  return out;
}

// The character's exception, else the channel's baseline, else public. A channel that does not
// exist has only defaults.
CategoryDecision effective_decision(Connection& connection,
                                    const std::optional<std::string>& channel_id,
                                    std::string_view category,
                                    const std::optional<std::string>& character_id) {
  // Starts as the default decision, so both ways of finding nothing, no channel and no matching
  // row, return it unchanged and without an updated_utc.
  CategoryDecision decision;
  decision.category = std::string(category);
  if (!channel_id) return decision;
  // With no character the second comparison is against NULL and never true, so only the baseline
  // can match. With one, up to two rows match, and sorting is_exception in descending order puts
  // the exception (1) before the baseline (0), so LIMIT 1 keeps the stronger layer.
  Statement rows = connection.query(
      "SELECT character_id IS NOT NULL AS is_exception, is_public, updated_utc FROM "
      "publish_category_settings "
      "WHERE channel_id = ? AND category = ? AND (character_id IS NULL OR character_id = ?) "
      "ORDER BY is_exception DESC LIMIT 1",
      *channel_id, category, character_id);
  if (rows.step()) {
    decision.is_public = rows.integer(1) == 1;
    decision.source = rows.integer(0) == 1 ? "character" : "channel";
    decision.updated_utc = rows.text(2);
  }
  return decision;
}

// Returns the number of categories when the name is not found, which is one past the last valid
// index. Callers must compare the result with the size before using it.
std::size_t category_index(std::string_view category) {
  for (std::size_t i = 0; i < std::size(bridge::PUBLISH_CATEGORIES); ++i) {
    if (bridge::PUBLISH_CATEGORIES[i] == category) return i;
  }
  return std::size(bridge::PUBLISH_CATEGORIES);
}

// All seven effective decisions from one statement: every baseline of the channel and every
// exception of the character, an exception taking its category over from the baseline. The
// same three layers as effective_decision, for all categories at once.
CategoryDecisions all_decisions(Connection& connection, std::string_view channel_login,
                                const std::optional<std::string>& character_id) {
  // Filled in the order of PUBLISH_CATEGORIES, so that an index from category_index addresses the
  // same category here.
  CategoryDecisions decisions;
  for (std::size_t i = 0; i < decisions.size(); ++i)
    decisions[i].category = std::string(bridge::PUBLISH_CATEGORIES[i]);
  Statement rows = connection.query(
      "SELECT p.category, p.character_id IS NOT NULL AS is_exception, p.is_public, p.updated_utc "
      "FROM publish_category_settings p JOIN channels ch ON ch.channel_id = p.channel_id "
      "WHERE ch.twitch_login = ? AND (p.character_id IS NULL OR p.character_id = ?)",
      channel_login, character_id);
  while (rows.step()) {
    std::size_t index = category_index(rows.text(0));
    // A stored row may name a category that is not in the current list; it is passed over instead
    // of failing the whole read.
    if (index >= decisions.size()) continue;
    const bool exception = rows.integer(1) == 1;
    CategoryDecision& decision = decisions[index];
    // The query sets no order, so the baseline may arrive after the exception and must not undo
    // it. With a public baseline and a private exception the result is private either way: the
    // exception overwrites the baseline, or the baseline is skipped here.
    if (!exception && decision.source == "character") continue;
    decision.is_public = rows.integer(2) == 1;
    decision.source = exception ? "character" : "channel";
    decision.updated_utc = rows.text(3);
  }
  return decisions;
}

// An empty id stands for no character and so yields the baselines. This differs from an empty
// observed key, which is an error.
std::optional<std::string> optional_character(std::string_view character_id) {
  if (character_id.empty()) return std::nullopt;
  return std::string(character_id);
}

}  // namespace

bj::object CategoryDecision::to_json() const {
  bj::object out{{"category", category}, {"is_public", is_public}, {"source", source}};
  out["updated_utc"] = updated_utc ? bj::value(*updated_utc) : bj::value(nullptr);
  return out;
}

CategoryDecision PublishPolicy::set_publish_category(std::string_view channel_login,
                                                     std::string_view category, bool is_public,
                                                     std::optional<std::string_view> observed_key) {
  // Both checks run before the write scope opens, so a bad category or login leaves nothing
  // behind.
  require_category(category);
  require_login(channel_login);
  const std::string now = scopes_.now_utc();
  return scopes_.write_scope([&](Connection& connection) {
    // The key is resolved before the channel on purpose: an unknown key throws here, before
    // resolve_channel has had the chance to create a row for a new login.
    std::optional<std::string> character_id = character_of_key(connection, observed_key);
    std::string channel_id = resolve_channel(connection, channel_login, now);
    // No conflict target: the unique index over (channel, character or '', category) turns a
    // collision with either kind of row into an update, and the row keeps its setting_id.
    connection.run(
        "INSERT INTO publish_category_settings(setting_id, channel_id, character_id, category, "
        "is_public, "
        "updated_utc) VALUES(?, ?, ?, ?, ?, ?) "
        "ON CONFLICT DO UPDATE SET is_public = excluded.is_public, updated_utc = "
        "excluded.updated_utc",
        new_id(), channel_id, character_id, category, is_public, now);
    bj::object event{{"event_type", "publish_category_changed"},
                     {"channel_id", channel_id},
                     {"category", category},
                     {"is_public", is_public}};
    // Null in the event marks a change to the channel's baseline; an id marks a change to one
    // character's exception.
    event["character_id"] = character_id ? bj::value(*character_id) : bj::value(nullptr);
    insert_operator_event(connection, channel_id, character_id, "publish_category_changed", event,
                          now);
    // Reads the decision back through the normal lookup, on the same connection, so the caller
    // gets what later reads will see. Its source is "character" when a key was given and "channel"
    // when not.
    return effective_decision(connection, channel_id, category, character_id);
  });
}

bj::object PublishPolicy::delete_publish_category(std::string_view channel_login,
                                                  std::string_view category,
                                                  std::optional<std::string_view> observed_key) {
  require_category(category);
  require_login(channel_login);
  return scopes_.write_scope([&](Connection& connection) {
    // Runs before the channel lookup, so an unknown key raises an error even for a login that has
    // no channel.
    std::optional<std::string> character_id = character_of_key(connection, observed_key);
    // Uses find_channel and not resolve_channel, as deleting from an unknown channel should report
    // found as false and not create the channel.
    std::optional<std::string> channel_id = find_channel(connection, channel_login);
    if (!channel_id) return bj::object{{"found", false}};
    // IS matches NULL to NULL only, so no key removes only the baseline.
    connection.run(
        "DELETE FROM publish_category_settings WHERE channel_id = ? AND category = ? AND "
        "character_id IS ?",
        *channel_id, category, character_id);
    // The change count belongs to the latest statement on the connection, so it has to be read
    // before anything else is run. Removing an exception uncovers the baseline, and removing the
    // baseline uncovers the default.
    return bj::object{{"found", connection.changes() > 0}};
  });
}

// The key is turned into a character inside the read scope, so both queries use one connection.
// Without a key the result holds the channel's baselines.
CategoryDecisions PublishPolicy::list_publish_categories(
    std::string_view channel_login, std::optional<std::string_view> observed_key) {
  require_login(channel_login);
  return scopes_.read_scope([&](Connection& connection) {
    return all_decisions(connection, channel_login, character_of_key(connection, observed_key));
  });
}

// Takes the character id directly and does not check that it exists: an id without exceptions
// simply gets the baselines. Use list_publish_categories when an unknown character should be an
// error.
CategoryDecisions PublishPolicy::publish_category_decisions(std::string_view channel_login,
                                                            std::string_view character_id) {
  require_login(channel_login);
  return scopes_.read_scope([&](Connection& connection) {
    return all_decisions(connection, channel_login, optional_character(character_id));
  });
}

// Reads a single category, so it avoids building the full set. Without a stored row for the
// character or the channel the answer is true, because the default is public.
bool PublishPolicy::publish_category_is_public(std::string_view channel_login,
                                               std::string_view category,
                                               std::string_view character_id) {
  require_category(category);
  require_login(channel_login);
  return scopes_.read_scope([&](Connection& connection) {
    std::optional<std::string> channel_id = find_channel(connection, channel_login);
    return effective_decision(connection, channel_id, category, optional_character(character_id))
        .is_public;
  });
}

bj::object PublishPolicy::set_channel_publishing(std::string_view channel_login, bool enabled) {
  require_login(channel_login);
  const std::string now = scopes_.now_utc();
  return scopes_.write_scope([&](Connection& connection) {
    // Creates the channel if it is new, so that switching off a login not seen before is
    // remembered. The UPDATE then sets the switch the same way for new and existing rows.
    std::string channel_id = resolve_channel(connection, channel_login, now);
    connection.run(
        "UPDATE channels SET publishing_enabled = ?, updated_utc = ? WHERE channel_id = ?", enabled,
        now, channel_id);
    bj::object event{{"enabled", enabled}, {"channel_id", channel_id}};
    insert_operator_event(connection, channel_id, std::nullopt, "publishing_toggled", event, now);
    return bj::object{{"channel_login", channel_login}, {"publishing_enabled", enabled}};
  });
}

bool PublishPolicy::channel_publishing_enabled(std::string_view channel_login) {
  require_login(channel_login);
  return scopes_.read_scope([&](Connection& connection) {
    Statement row = connection.query(
        "SELECT publishing_enabled FROM channels WHERE twitch_login = ?", channel_login);
    // A channel without a row counts as enabled, the same default that the publish sources use.
    return !row.step() || row.integer(0) == 1;
  });
}

// Gives one row per category, in the order of PUBLISH_CATEGORIES, even for a channel that does not
// exist; such a channel shows default baselines and no exceptions. Baselines, names and exceptions
// are read separately and joined in memory by character id and category index.
bj::array PublishPolicy::list_channel_policy(std::string_view channel_login) {
  require_login(channel_login);
  struct Known {
    std::string key;
    std::string name;
  };
  struct Entry {
    std::string sort_name;
    std::string key;
    bj::object fields;
  };
  return scopes_.read_scope([&](Connection& connection) {
    std::optional<std::string> channel_id = find_channel(connection, channel_login);
    CategoryDecisions baseline = all_decisions(connection, channel_login, std::nullopt);

    // Known characters: those with a key that is not deleted, each shown under its most recently
    // seen such key.
    std::map<std::string, Known> known;
    Statement characters = connection.prepare(
        "SELECT k.character_id, k.observed_key, k.name, c.primary_name, s.materialized_json "
        "FROM observed_keys k JOIN characters c ON c.character_id = k.character_id "
        "LEFT JOIN current_character_state s ON s.character_id = k.character_id "
        "WHERE k.status IS NOT 'deleted' "
        "ORDER BY k.character_id, k.last_seen_utc DESC, k.observed_key ASC");
    while (characters.step()) {
      std::string character_id = characters.text(0);
      // Rows are sorted by character and then by newest key, so the first row of a character
      // carries the key to show and its later ones are skipped.
      if (known.count(character_id)) continue;
      bj::object materialized = stored_object(characters.text(4));
      // Takes the first name that is not empty from the stored state, the key and the character,
      // in that order. A display_name that is not a string is ignored.
      std::string name;
      if (auto it = materialized.find("display_name");
          it != materialized.end() && it->value().is_string())
        name = std::string(it->value().as_string());
      if (name.empty()) name = characters.text(2);
      if (name.empty()) name = characters.text(3);
      if (name.empty()) name = "unknown";
      known.emplace(character_id, Known{characters.text(1), std::move(name)});
    }

    // One list and one counter per category, at the same indexes as the baseline decisions.
    std::vector<std::vector<Entry>> entries(std::size(bridge::PUBLISH_CATEGORIES));
    std::vector<std::int64_t> divergent(std::size(bridge::PUBLISH_CATEGORIES), 0);
    if (channel_id) {
      Statement exceptions = connection.query(
          "SELECT character_id, category, is_public FROM publish_category_settings "
          "WHERE channel_id = ? AND character_id IS NOT NULL",
          *channel_id);
      while (exceptions.step()) {
        auto who = known.find(exceptions.text(0));
        std::size_t index = category_index(exceptions.text(1));
        // A character whose keys are all deleted is not in known, so its exceptions are left out
        // of the entries and of both counts, although their rows remain in the table.
        if (who == known.end() || index >= entries.size()) continue;
        bool is_public = exceptions.integer(2) == 1;
        // Compares with the effective baseline, including the default. Where the channel has no
        // baseline row, an exception set to private is divergent and one set to public is not,
        // though both are listed.
        bool differs = is_public != baseline[index].is_public;
        if (differs) ++divergent[index];
        entries[index].push_back(Entry{unicode::casefold(who->second.name), who->second.key,
                                       bj::object{{"observed_key", who->second.key},
                                                  {"name", who->second.name},
                                                  {"is_public", is_public},
                                                  {"divergent", differs}}});
      }
    }

    bj::array rows;
    for (std::size_t i = 0; i < std::size(bridge::PUBLISH_CATEGORIES); ++i) {
      std::vector<Entry>& list = entries[i];
      // Sorting by casefolded name ignores case, and the key separates characters with equal
      // names, so the order does not depend on how the database returned the rows.
      std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.sort_name, a.key) < std::tie(b.sort_name, b.key);
      });
      bj::array shown;
      // The limit shortens only the entries shown. The total and divergent counts below still
      // cover the whole list, so a reader can tell that some were cut. Moving the fields out does
      // not change the size of the list, so the total stays right.
      for (std::size_t n = 0; n < list.size() && n < CHANNEL_POLICY_EXCEPTION_ENTRY_LIMIT; ++n)
        shown.push_back(std::move(list[n].fields));
      rows.push_back(
          bj::object{{"category", bridge::PUBLISH_CATEGORIES[i]},
                     {"baseline", baseline_json(baseline[i])},
                     {"exceptions", bj::object{{"total", static_cast<std::int64_t>(list.size())},
                                               {"divergent", divergent[i]},
                                               {"entries", std::move(shown)}}}});
    }
    return rows;
  });
}

// Reports what set_publish_category would do to the baseline and how many characters it would
// reach, without writing anything.
bj::object PublishPolicy::preview_channel_policy_change(std::string_view channel_login,
                                                        std::string_view category,
                                                        const bj::value& proposed_is_public) {
  require_category(category);
  require_login(channel_login);
  // The value arrives as JSON and must be a real boolean; 1 or "true" is refused, not converted.
  if (!proposed_is_public.is_bool())
    throw Error(ErrorCode::invalid_argument, "proposed_is_public must be a boolean");
  const bool proposed = proposed_is_public.as_bool();

  CategoryDecision current = scopes_.read_scope([&](Connection& connection) {
    return effective_decision(connection, find_channel(connection, channel_login), category,
                              std::nullopt);
  });

  struct Counts {
    std::int64_t approved_followers = 0, unapproved_followers = 0, exceptions = 0;
  };
  Counts counts = scopes_.read_scope([&](Connection& connection) {
    Counts out;
    // DISTINCT makes a character with several keys count once, and ?1 is used twice so that the
    // login is bound only once. The approval is NULL when the channel or the approval row does not
    // exist.
    Statement rows = connection.query(
        "SELECT (SELECT cc.approved FROM channel_characters cc JOIN channels ch ON ch.channel_id = "
        "cc.channel_id "
        "        WHERE ch.twitch_login = ?1 AND cc.character_id = c.character_id) AS approved, "
        "       EXISTS(SELECT 1 FROM publish_category_settings p JOIN channels ch ON ch.channel_id "
        "= p.channel_id "
        "              WHERE ch.twitch_login = ?1 AND p.character_id = c.character_id AND "
        "p.category = ?2) "
        "         AS has_exception "
        "FROM (SELECT DISTINCT character_id FROM observed_keys "
        "      WHERE character_id IS NOT NULL AND status IS NOT 'deleted') c",
        channel_login, category);
    while (rows.step()) {
      // The exception is tested first because such a character keeps its own value whatever the
      // baseline does, approved or not. Each character lands in exactly one count: of 10
      // characters, with 2 exceptions and 5 of the others approved, the counts are 5 approved
      // followers, 3 unapproved and 2 exceptions.
      if (rows.integer(1) == 1)
        ++out.exceptions;
      else if (!rows.is_null(0) && rows.integer(0) == 1)
        ++out.approved_followers;
      else
        ++out.unapproved_followers;
    }
    return out;
  });

  // The two flags differ by direction. Private to public sets both, public to private sets only
  // changes_value, and proposing the current value sets neither. The current value includes the
  // default, so proposing public for a channel without a baseline row counts as no change.
  return bj::object{{"category", category},
                    {"current", baseline_json(current)},
                    {"proposed_is_public", proposed},
                    {"changes_value", proposed != current.is_public},
                    {"publicizing", !current.is_public && proposed},
                    {"counts", bj::object{{"approved_followers", counts.approved_followers},
                                          {"unapproved_followers", counts.unapproved_followers},
                                          {"character_exceptions_unchanged", counts.exceptions}}}};
}

}  // namespace velbrook::state_store
