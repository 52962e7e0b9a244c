/*
 * Checks how the choice to publish a category is stored and resolved: a character's exception wins
 * over the channel's baseline, which wins over the default of public. The tests write through the
 * repository's policy and registry objects, read decisions back through the policy, and query the
 * database file directly where stored rows or events matter. Observed keys stand for characters
 * when writing, while the direct decision queries take character ids. The clock is moved between
 * writes so that a timestamp shows which row a decision came from. Reading or deleting must not
 * create a channel as a side effect.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>

#include "companion/bridge/publish_categories.h"
#include "companion/common/value.h"
#include "companion/state/state_store/conventions.h"
#include "state_test_support.h"

namespace velbrook::state_store {
namespace {

using testing::scalar;
using testing::snapshot;

constexpr const char* LOGIN = "streamer";

class PublishCategories : public testing::StateDir {
 protected:
  void SetUp() override {
    StateDir::SetUp();
    repository_ = std::make_unique<StateStoreRepository>(path(), clock_);
  }
  StateStoreRepository& repo() { return *repository_; }
  // Queries the database file directly, so a check on stored rows does not depend on the
  // repository code being tested.
  std::string sql(const std::string& query) { return scalar(path(), query); }
  // Each key gets a session of its own, so sequence 1 is always the start of that session and the
  // calls may come in any order. The result is the character id, which the decision queries take
  // in place of the key.
  std::string observe(const std::string& key, const std::string& name = "Brakka") {
    return repo()
        .registry()
        .observe_snapshot(snapshot("s-" + key, 1, {.key = key, .name = name}),
                          "2026-03-01T12:00:00Z")
        .character_id;
  }
  // The seven decisions as "category:is_public:source" texts, in listing order.
  static std::vector<std::string> texts_of(const CategoryDecisions& all) {
    std::vector<std::string> out;
    for (const CategoryDecision& d : all)
      out.push_back(fmt::format("{}:{}:{}", d.category, d.is_public ? "True" : "False", d.source));
    return out;
  }
  // Without a key this is the channel's own view; with a key it is the view of the character
  // behind that key, exceptions included.
  std::vector<std::string> decisions(std::optional<std::string_view> key = std::nullopt) {
    return texts_of(repo().policy().list_publish_categories(LOGIN, key));
  }
  // The result refers into the given array, which must outlive it. Passing a temporary works only
  // while the value is used within the same full expression. A missing category throws and so
  // fails the test.
  const bj::object& policy_row(const bj::array& policy, std::string_view category) {
    for (const bj::value& row : policy) {
      if (row.at("category") == bj::value(category)) return row.as_object();
    }
    throw std::runtime_error("no policy row");
  }

  testing::SettableClock clock_;
  std::unique_ptr<StateStoreRepository> repository_;
};

TEST_F(PublishCategories, WithoutRowsEverythingIsPublicByDefault) {
  observe("k1");
  std::vector<std::string> expected;
  for (std::string_view category : bridge::PUBLISH_CATEGORIES)
    expected.push_back(std::string(category) + ":True:default");
  EXPECT_EQ(decisions(), expected);
  EXPECT_EQ(decisions("k1"), expected);
  // A default decision has no stored row behind it, so it has no time; the JSON form shows that as
  // null.
  EXPECT_EQ(repo().policy().list_publish_categories(LOGIN)[0].to_json().at("updated_utc"), nullptr);
  EXPECT_TRUE(repo().policy().channel_publishing_enabled(LOGIN));
  // An unknown character id is no error here and gets the channel's answer, in contrast to an
  // unknown observed key, which the setters refuse.
  EXPECT_TRUE(repo().policy().publish_category_is_public(LOGIN, "build", "no-such-character"));
  // Reads never create the channel.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM channels"), "0");
}

TEST_F(PublishCategories, ExceptionThenBaselineThenDefault) {
  std::string k1 = observe("k1"), k2 = observe("k2");
  // Baseline and exception are written one minute apart, so the two returned timestamps show that
  // each call reports its own row.
  clock_.set("2026-03-01T12:01:00Z");
  bj::object baseline = repo().policy().set_publish_category(LOGIN, "stats", false).to_json();
  clock_.set("2026-03-01T12:02:00Z");
  bj::object exception = repo().policy().set_publish_category(LOGIN, "stats", true, "k1").to_json();
  EXPECT_EQ(baseline, (bj::object{{"category", "stats"},
                                  {"is_public", false},
                                  {"source", "channel"},
                                  {"updated_utc", "2026-03-01T12:01:00Z"}}));
  EXPECT_EQ(exception, (bj::object{{"category", "stats"},
                                   {"is_public", true},
                                   {"source", "character"},
                                   {"updated_utc", "2026-03-01T12:02:00Z"}}));

  struct Case {
    std::string character_id;
    bool is_public;
  };
  // k1 has the exception, k2 falls back to the private baseline, and the empty id stands for no
  // character and gets the baseline too.
  for (const Case& c : {Case{k1, true}, Case{k2, false}, Case{"", false}}) {
    SCOPED_TRACE(c.character_id);
    EXPECT_EQ(repo().policy().publish_category_is_public(LOGIN, "stats", c.character_id),
              c.is_public);
    // The stats rows must not leak into another category or another channel; both still give the
    // public default.
    EXPECT_TRUE(repo().policy().publish_category_is_public(LOGIN, "build", c.character_id));
    EXPECT_TRUE(
        repo().policy().publish_category_is_public("other-channel", "stats", c.character_id));
  }
  // The lists are in the fixed category order, in which progression is at index 0 and stats at
  // index 1.
  EXPECT_EQ(decisions("k1")[1], "stats:True:character");
  EXPECT_EQ(decisions("k2")[1], "stats:False:channel");
  EXPECT_EQ(decisions()[1], "stats:False:channel");
  EXPECT_EQ(decisions()[0], "progression:True:default");

  // Removing the exception lets the baseline apply again; removing that, the default.
  EXPECT_EQ(repo().policy().delete_publish_category(LOGIN, "stats", "k1").at("found"), true);
  EXPECT_EQ(decisions("k1")[1], "stats:False:channel");
  EXPECT_EQ(repo().policy().delete_publish_category(LOGIN, "stats").at("found"), true);
  EXPECT_EQ(decisions("k1")[1], "stats:True:default");
}

// The watcher reads all seven decisions in one query; each must be what the three layers give
// that category on its own, whatever the other categories and channels hold.
TEST_F(PublishCategories, TheSevenDecisionsAtOnce) {
  std::string k1 = observe("k1"), k2 = observe("k2");
  // The rows are chosen to cover the combinations: stats has a baseline that k1 overrides,
  // activity has one that k2 overrides, currencies has an exception without a baseline, and build
  // is set for a different channel.
  repo().policy().set_publish_category(LOGIN, "stats", false);
  repo().policy().set_publish_category(LOGIN, "activity", false);
  clock_.set("2026-03-01T12:03:00Z");
  repo().policy().set_publish_category(LOGIN, "stats", true, "k1");
  repo().policy().set_publish_category(LOGIN, "currencies", false, "k1");  // no baseline
  repo().policy().set_publish_category(LOGIN, "activity", true, "k2");
  repo().policy().set_publish_category("other", "build", false);

  // Builds the expected list from the defaults, replacing the entry whose category matches. rfind
  // with position 0 is a prefix test, and the colon makes the whole category name match:
  // "stats:False:channel" replaces "stats:True:default" and nothing else.
  auto all_but = [](std::vector<std::string> changed) {
    std::vector<std::string> out;
    for (std::string_view category : bridge::PUBLISH_CATEGORIES) {
      std::string text = std::string(category) + ":True:default";
      for (const std::string& c : changed)
        if (c.rfind(std::string(category) + ":", 0) == 0) text = c;
      out.push_back(text);
    }
    return out;
  };
  struct Case {
    std::string login, character_id;
    std::vector<std::string> expected;
  };
  // k1 and k2 each see their own exceptions over the shared baselines. For "other", the exceptions
  // that k1 has on the streamer's channel do not count, although it is the same character.
  const Case cases[] = {
      {LOGIN, k1,
       all_but({"stats:True:character", "activity:False:channel", "currencies:False:character"})},
      {LOGIN, k2, all_but({"stats:False:channel", "activity:True:character"})},
      {LOGIN, "", all_but({"stats:False:channel", "activity:False:channel"})},
      {LOGIN, "no-such-character", all_but({"stats:False:channel", "activity:False:channel"})},
      {"other", k1, all_but({"build:False:channel"})},
      {"never-seen", k1, all_but({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login + " " + c.character_id);
    CategoryDecisions all = repo().policy().publish_category_decisions(c.login, c.character_id);
    EXPECT_EQ(texts_of(all), c.expected);
    for (const CategoryDecision& d : all) {
      // The combined query and the single lookup are separate calls that have to agree, so a
      // change to the precedence in one must be made in the other.
      EXPECT_EQ(d.is_public,
                repo().policy().publish_category_is_public(c.login, d.category, c.character_id))
          << d.category;
      // A time is present exactly when a stored row decided, whether from the channel or the
      // character.
      EXPECT_EQ(d.updated_utc.has_value(), d.source != "default") << d.category;
    }
  }
  // The baseline was written before the clock moved to 12:03, so this time can only be that of the
  // exception for k1.
  EXPECT_EQ(repo().policy().publish_category_decisions(LOGIN, k1)[1].updated_utc,
            "2026-03-01T12:03:00Z");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM channels WHERE twitch_login = 'never-seen'"), "0");
}

TEST_F(PublishCategories, RewritingAndDeletingOneRow) {
  std::string k1 = observe("k1");
  repo().policy().set_publish_category(LOGIN, "build", false);
  repo().policy().set_publish_category(LOGIN, "build", false, "k1");
  // A null character_id marks the baseline row; the exception for k1 is the other row in the
  // table.
  std::string setting_id =
      sql("SELECT setting_id FROM publish_category_settings WHERE character_id IS NULL");
  clock_.set("2026-03-01T13:00:00Z");
  repo().policy().set_publish_category(LOGIN, "build", true);
  // Setting an existing baseline again must update its row. A second baseline would raise the
  // count to 3, which is easy to cause because SQL does not treat two nulls as equal in a unique
  // constraint.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM publish_category_settings"), "2");
  // The row keeps its id while the value and time change, so the setting stays the same record.
  EXPECT_EQ(sql("SELECT setting_id || ' ' || is_public || ' ' || updated_utc FROM "
                "publish_category_settings "
                "WHERE character_id IS NULL"),
            setting_id + " 1 2026-03-01T13:00:00Z");

  EXPECT_EQ(repo().policy().delete_publish_category(LOGIN, "build").at("found"), true);
  // Deleting a row that is already gone is not an error; it reports found as false.
  EXPECT_EQ(repo().policy().delete_publish_category(LOGIN, "build").at("found"), false);
  // The exception was not the baseline's to take along.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM publish_category_settings WHERE character_id = '" + k1 + "'"),
            "1");
  EXPECT_EQ(repo().policy().delete_publish_category("never-seen", "build").at("found"), false);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM channels WHERE twitch_login = 'never-seen'"), "0");

  std::string channel_id = sql("SELECT channel_id FROM channels");
  // Three events for the three set calls: the private baseline, the exception and the public
  // baseline. The deletions add none of this type.
  EXPECT_EQ(
      sql("SELECT COUNT(*) FROM operator_events WHERE event_type = 'publish_category_changed'"),
      "3");
  // Ordered by rowid, offset 1 is the second write, the exception for k1. The event before it
  // belongs to the baseline and carries a null character_id.
  EXPECT_EQ(
      stored_object(sql("SELECT event_json FROM operator_events ORDER BY rowid LIMIT 1 OFFSET 1")),
      (bj::object{{"event_type", "publish_category_changed"},
                  {"channel_id", channel_id},
                  {"character_id", k1},
                  {"category", "build"},
                  {"is_public", false}}));
  EXPECT_EQ(sql("SELECT character_id FROM operator_events ORDER BY rowid LIMIT 1 OFFSET 1"), k1);
  EXPECT_EQ(stored_object(sql("SELECT event_json FROM operator_events ORDER BY rowid LIMIT 1"))
                .at("character_id"),
            nullptr);
}

TEST_F(PublishCategories, ChannelSwitch) {
  EXPECT_EQ(repo().policy().set_channel_publishing(LOGIN, false),
            (bj::object{{"channel_login", LOGIN}, {"publishing_enabled", false}}));
  EXPECT_FALSE(repo().policy().channel_publishing_enabled(LOGIN));
  EXPECT_TRUE(repo().policy().channel_publishing_enabled("other"));
  repo().policy().set_channel_publishing(LOGIN, true);
  EXPECT_TRUE(repo().policy().channel_publishing_enabled(LOGIN));
  std::string channel_id = sql("SELECT channel_id FROM channels");
  // The first toggle is picked out, so enabled is false although the channel has since been
  // switched on again. This event's JSON holds two members; its type is kept in the column alone.
  EXPECT_EQ(stored_object(sql(
                "SELECT event_json FROM operator_events WHERE event_type = 'publishing_toggled' "
                "ORDER BY rowid LIMIT 1")),
            (bj::object{{"enabled", false}, {"channel_id", channel_id}}));
}

TEST_F(PublishCategories, ArgumentErrors) {
  observe("k1");
  repo().registry().delete_character(LOGIN, "k1");  // a deleted key still names its character here
  const std::string unknown_gear =
      "unknown publish category 'gear'; valid categories: progression, stats, activity, "
      "currencies, "
      "equipped_gear, build, live_events";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  // Some cases have two faults to fix the order of the checks: a bad category is reported before
  // an empty login and before a proposed value that is no boolean. An empty key is refused and not
  // taken as "no key", which would delete the baseline instead of an exception.
  const Case cases[] = {
      {"unknown category", [&] { repo().policy().set_publish_category(LOGIN, "gear", true); },
       unknown_gear},
      {"category before login", [&] { repo().policy().publish_category_is_public("", "gear"); },
       unknown_gear},
      {"empty login", [&] { repo().policy().list_publish_categories(""); },
       "channel_login must be non-empty"},
      {"empty login decisions", [&] { repo().policy().publish_category_decisions(""); },
       "channel_login must be non-empty"},
      {"empty login switch", [&] { repo().policy().set_channel_publishing("", true); },
       "channel_login must be non-empty"},
      {"unknown key", [&] { repo().policy().set_publish_category(LOGIN, "stats", true, "nobody"); },
       "observed_key must identify a known character"},
      {"empty key", [&] { repo().policy().delete_publish_category(LOGIN, "stats", ""); },
       "observed_key must identify a known character"},
      {"number for a boolean",
       [&] { repo().policy().preview_channel_policy_change(LOGIN, "stats", bj::value(1)); },
       "proposed_is_public must be a boolean"},
      {"preview category",
       [&] { repo().policy().preview_channel_policy_change(LOGIN, "x", bj::value(1)); },
       "unknown publish category 'x'; valid categories: progression, stats, activity, currencies, "
       "equipped_gear, build, live_events"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // ADD_FAILURE records the failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // None of the refused calls may have stored anything, so k1 still sees the default.
  EXPECT_EQ(decisions("k1")[1], "stats:True:default");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM publish_category_settings"), "0");
}

TEST_F(PublishCategories, PolicyListingCountsEveryExceptionAndShowsFifty) {
  repo().policy().set_publish_category(LOGIN, "stats", false);
  // Names run against the keys and alternate in case: key59 is "Aname00", key58 "aname01", key57
  // "Aname02". Sorting by key or with regard to case would give a different list; case-sensitive
  // order would put key57 second.
  for (int i = 0; i < 60; ++i) {
    std::string key = fmt::format("key{:02}", i);
    observe(key, fmt::format("{}name{:02}", i % 2 ? "A" : "a", 59 - i));
    repo().policy().set_publish_category(LOGIN, "stats", true, key);
  }
  // Same value as the baseline: counted, not divergent.
  std::string same = observe("same", "Zed");
  repo().policy().set_publish_category(LOGIN, "stats", false, "same");
  // Only key deleted: hidden from the listing, kept in store.
  observe("gone", "Gone");
  repo().policy().set_publish_category(LOGIN, "stats", true, "gone");
  repo().registry().delete_character(LOGIN, "gone");

  bj::array policy = repo().policy().list_channel_policy(LOGIN);
  ASSERT_EQ(policy.size(), 7u);
  EXPECT_EQ(policy[0].at("category"), "progression");
  const bj::object& stats = policy_row(policy, "stats");
  EXPECT_EQ(stats.at("baseline").at("is_public"), false);
  EXPECT_EQ(stats.at("baseline").at("source"), "channel");
  const bj::value& exceptions = stats.at("exceptions");
  // The 60 loop keys and "same" make 61; "gone" is left out because its only key is deleted. Of
  // these, "same" repeats the private baseline, which leaves 60 divergent.
  EXPECT_EQ(exceptions.at("total"), 61);
  EXPECT_EQ(exceptions.at("divergent"), 60);
  const bj::array& entries = exceptions.at("entries").as_array();
  // The totals above count all the exceptions, while the list of entries stops at the limit.
  ASSERT_EQ(entries.size(), PublishPolicy::CHANNEL_POLICY_EXCEPTION_ENTRY_LIMIT);
  // Sorted by name without regard to case: name00 belongs to key59, name01 to key58...
  EXPECT_EQ(entries[0], (bj::object{{"observed_key", "key59"},
                                    {"name", "Aname00"},
                                    {"is_public", true},
                                    {"divergent", true}}));
  EXPECT_EQ(entries[1].at("observed_key"), "key58");
  // Entry n holds the name numbered n, which belongs to key 59 - n, so the last one shown, entry
  // 49, is key10.
  EXPECT_EQ(entries[49].at("observed_key"), "key10");
  EXPECT_EQ(policy_row(policy, "build").at("exceptions").at("total"), 0);
  EXPECT_EQ(policy_row(policy, "build").at("baseline").at("source"), "default");
  // The deleted key's exception comes back with the key.
  repo().registry().set_approval(LOGIN, "gone", false);
  EXPECT_EQ(
      policy_row(repo().policy().list_channel_policy(LOGIN), "stats").at("exceptions").at("total"),
      62);
  EXPECT_EQ(policy_row(repo().policy().list_channel_policy("other"), "stats")
                .at("exceptions")
                .at("total"),
            0);
}

TEST_F(PublishCategories, PolicyListingNamesACharacterByItsNewestKey) {
  std::string character = observe("old-key", "Oldname");
  // Observed a day later than old-key, which makes new-key the newest key once the merge puts both
  // on one character.
  repo().registry().observe_snapshot(snapshot("s-new", 1, {.key = "new-key", .name = "Newname"}),
                                     "2026-03-02T12:00:00Z");
  repo().registry().merge_observed_key(LOGIN, "new-key", "old-key");
  // The exception is set through the older key, yet the listing must show the newer one. It
  // belongs to the character and not to the key, so there is one entry and not two.
  repo().policy().set_publish_category(LOGIN, "build", false, "old-key");
  bj::array policy = repo().policy().list_channel_policy(LOGIN);
  const bj::array& entries = policy_row(policy, "build").at("exceptions").at("entries").as_array();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("observed_key"), "new-key");
  EXPECT_EQ(entries[0].at("name"), "Newname");
}

TEST_F(PublishCategories, PreviewCountsWhoFollowsTheBaseline) {
  // Five characters for the counts: two approved followers, "plain" as the unapproved one,
  // "excepted" with its own activity row, and "deleted", which must not be counted at all.
  observe("approved1");
  observe("approved2");
  observe("plain");
  observe("excepted");
  observe("deleted");
  repo().registry().set_approval(LOGIN, "approved1", true);
  repo().registry().set_approval(LOGIN, "approved2", true);
  repo().registry().set_approval("other", "plain", true);  // approved elsewhere only
  repo().policy().set_publish_category(LOGIN, "activity", true, "excepted");
  repo().policy().set_publish_category(LOGIN, "stats", true, "plain");  // another category
  repo().registry().delete_character(LOGIN, "deleted");
  clock_.set("2026-03-01T12:30:00Z");
  repo().policy().set_publish_category(LOGIN, "activity", false);

  struct Case {
    bool proposed;
    bool changes_value;
  };
  // With the baseline private, proposing true changes the value and makes it public, while
  // proposing false changes nothing. The follower counts are the same for both, since they depend
  // on the stored rows and not on the proposal.
  for (const Case& c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.proposed);
    bj::object preview =
        repo().policy().preview_channel_policy_change(LOGIN, "activity", bj::value(c.proposed));
    EXPECT_EQ(preview, (bj::object{{"category", "activity"},
                                   {"current", bj::object{{"is_public", false},
                                                          {"source", "channel"},
                                                          {"updated_utc", "2026-03-01T12:30:00Z"}}},
                                   {"proposed_is_public", c.proposed},
                                   {"changes_value", c.changes_value},
                                   {"publicizing", c.proposed},
                                   {"counts", bj::object{{"approved_followers", 2},
                                                         {"unapproved_followers", 1},
                                                         {"character_exceptions_unchanged", 1}}}}));
  }
  bj::object fresh =
      repo().policy().preview_channel_policy_change("new-channel", "build", bj::value(false));
  EXPECT_EQ(fresh.at("current").at("source"), "default");
  EXPECT_EQ(fresh.at("publicizing"), false);
  // Characters are not tied to a channel, so a channel never seen before has all four that are not
  // deleted as followers. The streamer's approvals and exceptions do not apply to it, so none of
  // the four is approved or excepted here.
  EXPECT_EQ(fresh.at("counts").at("unapproved_followers"), 4);
}

}  // namespace
}  // namespace velbrook::state_store
