/*
 * Checks the logic behind a published character document: inferring a corporeal resistance bonus
 * from successive snapshots, bridging categories that go missing, building the context retained
 * values belong to, and marking a source stale by the age of a log. Inference depends on earlier
 * snapshots, so its tests feed them in order to one object. Retention works in two steps:
 * prepare() yields a cycle with a generation, and promote_current() takes that cycle's data back
 * once a document counts as accepted, which makes its categories retainable later. Time comes from
 * a ManualClock, so limits are tested to the second without waiting.
 */
#include "companion/watcher/retention.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "companion/common/files.h"
#include "tests/support/fixtures.h"
#include "tests/watcher/manual_clock.h"

namespace velbrook::watcher {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::TempFolder;

// The defaults form a usable baseline: a first snapshot built from an unchanged Resist publishes
// its corporeal value, 80. Tests override just the fields whose effect they examine.
struct Resist {
  std::string session = "s1";
  std::int64_t sequence = 1;
  std::int64_t spiritual = 100, corporeal = 80, elemental = 120;
  std::string gear = "g1";
  std::int64_t battle_level = 40;
  bool stats_shared = true;
};

// The content hash is built from sequence and gear alone, for example "h1g1", so snapshots that
// agree in those two carry the same hash even when their resistances differ.
bj::value resist_snapshot(const Resist& r) {
  bj::object stats{{"battle_level", r.battle_level},
                   {"spiritual_resistance", {{"value", r.spiritual}, {"base", 10}}},
                   {"corporeal_resistance", {{"value", r.corporeal}, {"base", 10}}},
                   {"elemental_resistance", {{"value", r.elemental}, {"base", 10}}}};
  return bj::object{{"session_id", r.session},
                    {"sequence", r.sequence},
                    {"content_hash", "h" + std::to_string(r.sequence) + r.gear},
                    {"export_enabled", true},
                    {"categories", {{"stats", r.stats_shared}, {"equipped_gear", true}}},
                    {"character", {{"key", "k1"}}},
                    {"stats", stats},
                    {"equipped_gear", {{"main_hand", r.gear}}}};
}

// The first usable snapshot sets a baseline. When spiritual and elemental then rise by the same
// amount while corporeal, gear, battle level and session stay put, that rise is added to
// corporeal: 100 to 130 and 120 to 150 give 80 + 30 = 110. A change that breaks the pattern
// publishes the raw corporeal value again.
TEST(CorporealResistanceInference, Sequences) {
  struct Step {
    Resist snapshot;
    // std::nullopt means that observe() gives no value at all, as opposed to the raw corporeal
    // one.
    std::optional<std::int64_t> published;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  auto R = [](std::int64_t seq, std::int64_t sp, std::int64_t co, std::int64_t el) {
    Resist r;
    r.sequence = seq, r.spiritual = sp, r.corporeal = co, r.elemental = el;
    return r;
  };
  // Takes the Resist by value, so the change lands on a copy and can be written inside the table.
  auto with = [](Resist r, auto change) {
    change(r);
    return r;
  };
  // In the uneven case the second rise is 30 against 20, which also drops the bonus already
  // gained. When sequence 4 follows 6, its values become the new baseline, so the next rise of 30
  // gives 110 and not 140. In the last two cases the values do rise evenly by 30 over the last
  // good snapshot, and the 80 shows that the old baseline is gone.
  const Case cases[] = {
      {"worked example",
       {{R(1, 100, 80, 120), 80},
        {R(2, 130, 80, 150), 110},
        {R(3, 130, 80, 150), 110},
        {with(R(4, 130, 80, 150), [](Resist& r) { r.gear = "g2"; }), 80}}},
      {"the same snapshot again keeps the bonus",
       {{R(1, 100, 80, 120), 80}, {R(2, 130, 80, 150), 110}, {R(2, 130, 80, 150), 110}}},
      {"uneven rise resets",
       {{R(1, 100, 80, 120), 80}, {R(2, 130, 80, 150), 110}, {R(3, 160, 80, 170), 80}}},
      {"corporeal moving too resets", {{R(1, 100, 80, 120), 80}, {R(2, 130, 90, 150), 90}}},
      {"battle level change resets",
       {{R(1, 100, 80, 120), 80},
        {R(2, 130, 80, 150), 110},
        {with(R(3, 130, 80, 150), [](Resist& r) { r.battle_level = 39; }), 80}}},
      {"lower sequence restarts the baseline",
       {{R(5, 100, 80, 120), 80},
        {R(6, 130, 80, 150), 110},
        {R(4, 130, 80, 150), 80},
        {R(5, 160, 80, 180), 110}}},
      {"stats switched off forgets everything",
       {{R(1, 100, 80, 120), 80},
        {R(2, 130, 80, 150), 110},
        {with(R(3, 130, 80, 150), [](Resist& r) { r.stats_shared = false; }), std::nullopt},
        {R(4, 160, 80, 180), 80}}},
      {"a new session starts over",
       {{R(1, 100, 80, 120), 80},
        {R(2, 130, 80, 150), 110},
        {with(R(3, 160, 80, 180), [](Resist& r) { r.session = "s2"; }), 80}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object per case keeps a baseline or bonus from leaking into the next one, while the
    // steps within a case must share it.
    CorporealResistanceInference inference;
    int index = 0;
    for (const Step& step : c.steps) {
      bj::value snapshot = resist_snapshot(step.snapshot);
      EXPECT_EQ(inference.observe(&snapshot), step.published) << "step " << index++;
    }
  }
}

// One unusable field is enough to give nothing, even when the corporeal value itself is intact.
// Types are strict: the number 1 does not stand for true, nor true for a number.
TEST(CorporealResistanceInference, UnusableSnapshotsGiveNothing) {
  std::vector<std::pair<const char*, std::function<void(bj::object&)>>> mutations = {
      {"export flag 1", [](bj::object& s) { s["export_enabled"] = 1; }},
      {"negative value",
       [](bj::object& s) {
         s["stats"].as_object()["spiritual_resistance"].as_object()["value"] = -1;
       }},
      {"boolean value",
       [](bj::object& s) {
         s["stats"].as_object()["elemental_resistance"].as_object()["value"] = true;
       }},
      {"battle level 0", [](bj::object& s) { s["stats"].as_object()["battle_level"] = 0; }},
      {"missing base",
       [](bj::object& s) {
         s["stats"].as_object()["corporeal_resistance"].as_object().erase("base");
       }},
      {"no character key", [](bj::object& s) { s.erase("character"); }},
      {"no sequence", [](bj::object& s) { s.erase("sequence"); }},
  };
  for (auto& [name, mutate] : mutations) {
    SCOPED_TRACE(name);
    CorporealResistanceInference inference;
    bj::value first = resist_snapshot(Resist{});
    // Shows that the unmodified snapshot is usable, so the empty result below comes from the
    // mutation. It also leaves 80 as the last result, and the broken snapshot repeats the same
    // content hash, so an earlier answer must not be reused for it.
    ASSERT_EQ(inference.observe(&first), 80);
    bj::value broken = resist_snapshot(Resist{});
    mutate(broken.as_object());
    EXPECT_EQ(inference.observe(&broken), std::nullopt);
    EXPECT_EQ(inference.observe(nullptr), std::nullopt);
  }
}

TEST(CorporealResistanceInference, WorkaroundCorrectsACopyOfTheSource) {
  CorporealResistanceInference inference;
  bj::value source = bj::object{
      {"approved", true}, {"stats", {{"corporeal_resistance", {{"value", 80}, {"base", 10}}}}}};
  // This observation sets the baseline. If a null source skipped it, s2 would be the first
  // snapshot and no rise could be found.
  bj::value s1 = resist_snapshot(Resist{});
  // Without a source the snapshot is still observed.
  EXPECT_TRUE(
      publish_source_with_corporeal_resistance_workaround(nullptr, &s1, inference).is_null());

  Resist second;
  second.sequence = 2, second.spiritual = 130, second.elemental = 150;
  bj::value s2 = resist_snapshot(second);
  bj::value corrected = publish_source_with_corporeal_resistance_workaround(source, &s2, inference);
  EXPECT_EQ(corrected.at("stats").at("corporeal_resistance").at("value"), 110);
  EXPECT_EQ(corrected.at("stats").at("corporeal_resistance").at("base"), 10);
  // The caller's source keeps its observed 80, so the correction has to be made on a copy.
  EXPECT_EQ(source.at("stats").at("corporeal_resistance").at("value"), 80);

  // Observing s2 a second time keeps the 110. This source already holds that value, so it comes
  // back equal, with no fields added.
  bj::value already = bj::object{{"stats", {{"corporeal_resistance", {{"value", 110}}}}}};
  EXPECT_EQ(publish_source_with_corporeal_resistance_workaround(already, &s2, inference), already);
}

// Retention: a source whose categories are all shared, with the given payloads present.
bj::value retention_source(std::initializer_list<std::pair<const char*, int>> present,
                           const char* observation_id = "obs-1") {
  bj::object categories;
  // Consent is separate from payload: a category not listed in `present` is still true here, so
  // retention sees it as missing and not as withdrawn. retention_source({}) thus means everything
  // shared, nothing delivered.
  for (std::string_view c : bridge::PUBLISH_CATEGORIES) categories[c] = true;
  bj::object source{{"approved", true},
                    {"categories", categories},
                    {"source_observation_id", observation_id},
                    {"source", {{"session_id", "s1"}}}};
  // The number tells payloads of different observations apart, so a test can see whether an old or
  // a new value was published.
  for (const auto& [category, v] : present) source[category] = bj::object{{"v", v}};
  return source;
}

// The session id matches the "s1" that retention_source() writes. Values retained under this
// context are dropped when the session or paired channel differs.
const RetentionContext CONTEXT{"streamer", "1234", "k1", "s1", "velbrook-char:abc"};
// A second permission next to the source's own categories. Invalidation turns off each of the two
// for stats, and either one ends retention.
const CategoryGates ALL_PUBLIC = {
    {"progression", true},   {"stats", true}, {"activity", true},   {"currencies", true},
    {"equipped_gear", true}, {"build", true}, {"live_events", true}};

class RetentionTest : public ::testing::Test {
 public:
  CategoryRetentionCycle prepare(const bj::value& source, const CategoryGates& gates = ALL_PUBLIC,
                                 const RetentionContext& context = CONTEXT) {
    return retention.prepare(source, context, gates, clock.monotonic(), clock.now());
  }
  // Prepares and, as if the relay accepted the document built from it, promotes.
  CategoryRetentionCycle publish(const bj::value& source) {
    auto cycle = prepare(source);
    // The generation has to come from this same cycle, since a wipe in between makes promotion
    // fail. The accepted document is cycle.publish_source, because its contents decide what can be
    // retained.
    EXPECT_TRUE(retention.promote_current(cycle.generation, source, cycle.current_categories,
                                          cycle.publish_source, time::utc_text(clock.now())));
    return cycle;
  }
  ManualClock clock;  // 2025-06-15T15:06:40Z
  CategoryRetention retention;
};

// Stats is published at 15:06:40 and first found missing at 15:06:50. The 300 seconds count from
// the second moment, so it is bridged at 15:11:49 and gone at 15:11:50.
TEST_F(RetentionTest, BridgesAMissingCategoryForTheRetentionTime) {
  publish(retention_source({{"stats", 1}, {"progression", 1}}));
  clock.advance(10s);
  auto cycle = prepare(retention_source({{"progression", 2}}));
  EXPECT_EQ(cycle.current_categories, std::vector<std::string>{"progression"});
  ASSERT_EQ(cycle.retained_categories.size(), 1u);
  EXPECT_EQ(cycle.retained_categories[0].first, "stats");
  EXPECT_EQ(
      json::sorted_line(cycle.retained_json()),
      R"({"stats": {"last_good_utc": "2025-06-15T15:06:40Z", "missing_since_utc": "2025-06-15T15:06:50Z", )"
      R"("source_observation_id": "obs-1"}})");
  EXPECT_EQ(cycle.publish_source.at("stats"), (bj::object{{"v", 1}}));

  const std::pair<std::chrono::seconds, bool> checks[] = {{299s, true}, {300s, false}};
  for (const auto& [since_missing, still_retained] : checks) {
    SCOPED_TRACE(since_missing.count());
    // Advancing a copy leaves the fixture's clock at the moment stats went missing, from which the
    // steps below count.
    ManualClock at = clock;
    at.advance(since_missing);
    EXPECT_EQ(retention.deadline_due(at.monotonic()), !still_retained);
  }
  clock.advance(299s);
  // Preparing again while stats is still missing does not extend the deadline: one second later it
  // expires.
  EXPECT_EQ(prepare(retention_source({{"progression", 3}})).retained_categories.size(), 1u);
  clock.advance(1s);
  auto before = retention.generation();
  auto expired = prepare(retention_source({{"progression", 4}}));
  EXPECT_TRUE(expired.retained_categories.empty());
  EXPECT_FALSE(expired.publish_source.as_object().contains("stats"));
  EXPECT_GT(expired.generation, before);
  // Once the expired category is dropped, the deadline must clear too, or a caller polling it
  // would keep being told to act.
  EXPECT_FALSE(retention.deadline_due(clock.monotonic()));
}

TEST_F(RetentionTest, RetainsOnlyWhatTheRelayAccepted) {
  publish(retention_source({{"stats", 1}}));
  // A newer value that never reached the relay is not retained.
  prepare(retention_source({{"stats", 2}}, "obs-2"));
  auto cycle = prepare(retention_source({}));
  EXPECT_EQ(cycle.publish_source.at("stats"), (bj::object{{"v", 1}}));

  // A document that left a category out does not make it retainable.
  CategoryRetention other;
  bj::value source = retention_source({{"stats", 1}, {"build", 1}});
  auto c1 = other.prepare(source, CONTEXT, ALL_PUBLIC, clock.monotonic(), clock.now());
  // Both categories are passed as current, but the accepted document holds just stats, so build
  // does not become retainable.
  EXPECT_TRUE(other.promote_current(c1.generation, source, c1.current_categories,
                                    bj::object{{"stats", {{"v", 1}}}}, "t"));
  EXPECT_EQ(other.retained_category_names(), std::vector<std::string>{"stats"});
}

TEST_F(RetentionTest, Invalidation) {
  struct Case {
    const char* name;
    std::function<CategoryRetentionCycle(RetentionTest&)> next_cycle;
  };
  const Case cases[] = {
      {"category made private",
       [](RetentionTest& t) {
         CategoryGates gates = ALL_PUBLIC;
         gates["stats"] = false;
         return t.prepare(retention_source({}), gates);
       }},
      {"addon consent withdrawn",
       [](RetentionTest& t) {
         bj::value source = retention_source({});
         // The number 1 is not the boolean true, so it counts as withdrawn consent.
         source.as_object()["categories"].as_object()["stats"] = 1;
         return t.prepare(source);
       }},
      {"another session",
       [](RetentionTest& t) {
         RetentionContext context = CONTEXT;
         context.session_id = "s2";
         return t.prepare(retention_source({}), ALL_PUBLIC, context);
       }},
      {"another paired channel",
       [](RetentionTest& t) {
         RetentionContext context = CONTEXT;
         context.paired_channel_id = "999";
         return t.prepare(retention_source({}), ALL_PUBLIC, context);
       }},
      {"wiped",
       [](RetentionTest& t) {
         t.retention.wipe();
         return t.prepare(retention_source({}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's retention, so this clears what the previous one left. The
    // generation is read after publishing, so a later rise must come from the case's own step.
    retention.wipe();
    publish(retention_source({{"stats", 1}}));
    auto before = retention.generation();
    auto cycle = c.next_cycle(*this);
    EXPECT_TRUE(cycle.retained_categories.empty());
    EXPECT_GT(cycle.generation, before);
    // Dropped for good: sharing it again while it is missing brings nothing back.
    EXPECT_TRUE(prepare(retention_source({})).retained_categories.empty());
  }
}

TEST_F(RetentionTest, PromotionAfterAWipeFails) {
  bj::value source = retention_source({{"stats", 1}});
  auto cycle = prepare(source);
  // The wipe makes the generation held in `cycle` outdated, so a late acceptance cannot bring back
  // what was wiped.
  retention.wipe();
  EXPECT_FALSE(
      retention.promote_current(cycle.generation, source, cycle.current_categories, source, "t"));
  EXPECT_TRUE(retention.retained_category_names().empty());
}

// Run under the thread sanitizer (tsan preset), this shows a missing or partial lock.
TEST(CategoryRetentionThreads, WipesFromAnotherThreadAreSafe) {
  CategoryRetention retention;
  ManualClock clock;
  std::atomic<bool> stop{false};
  std::thread wiper([&] {
    while (!stop) retention.wipe();
  });
  for (int i = 0; i < 2000; ++i) {
    bj::value source = retention_source({{"stats", i}});
    auto cycle = retention.prepare(source, CONTEXT, ALL_PUBLIC, clock.monotonic(), clock.now());
    // The result is ignored because a wipe may land between prepare() and this call, and promotion
    // may then rightly fail.
    retention.promote_current(cycle.generation, source, cycle.current_categories, source, "t");
    retention.retained_category_names();
  }
  stop = true;
  // Joining before the last wipe leaves one thread, so the final check cannot race. The loop must
  // not return early either: destroying a joinable std::thread ends the process.
  wiper.join();
  retention.wipe();
  EXPECT_TRUE(retention.retained_category_names().empty());
}

// The live snapshot's character key wins over the stored observed_key, which is the fallback
// without a snapshot. An empty channel stays empty, and a null source with empty names gives a
// default context.
TEST(CategoryRetentionContext, PrefersTheSnapshotKey) {
  bj::value source = bj::object{{"observed_key", "stored"},
                                {"public_character_id", "velbrook-char:1"},
                                {"source", {{"session_id", "s7"}}}};
  bj::value snapshot = bj::object{{"character", {{"key", "live"}}}};
  EXPECT_EQ(category_retention_context("streamer", "42", source, &snapshot),
            (RetentionContext{"streamer", "42", "live", "s7", "velbrook-char:1"}));
  EXPECT_EQ(category_retention_context("streamer", "", source, nullptr),
            (RetentionContext{"streamer", "", "stored", "s7", "velbrook-char:1"}));
  EXPECT_EQ(category_retention_context("", "", bj::value(), nullptr), RetentionContext{});
}

// A missing flag, or one that is not a boolean, reads as not stale.
bool value_is_stale(const bj::value& source) {
  const bj::value* flag =
      source.is_object() ? source.as_object().if_contains("stale_log") : nullptr;
  return flag && flag->is_bool() && flag->get_bool();
}

TEST(Staleness, MarksApprovedSourcesOfAnOldLog) {
  TempFolder folder;
  std::string log = folder.write("Velbrook.log", "x\n");
  // Takes the file's real modification time as the origin, so the ages in the table are exact
  // whenever the test runs.
  auto mtime = time::SystemTime(std::chrono::duration_cast<time::SystemTime::duration>(
      std::chrono::nanoseconds(files::status(log).mtime_ns)));
  struct Case {
    const char* name;
    const char* source;
    bool log_exists;
    std::chrono::seconds since_write;
    double max_age;
    bool stale;
  };
  // A log is stale when its age exceeds the limit, so exactly 180 seconds still passes, and so
  // does a negative age. The unapproved cases use a missing log, which would be stale for an
  // approved source, to show that approval is decided first.
  const Case cases[] = {
      {"180 seconds is fresh", R"({"approved":true})", true, 180s, 180, false},
      {"181 seconds is stale", R"({"approved":true})", true, 181s, 180, true},
      {"a clock behind the file is fresh", R"({"approved":true})", true, -30s, 180, false},
      {"a log that cannot be examined is stale", R"({"approved":true})", false, 0s, 180, true},
      {"the limit is a setting", R"({"approved":true})", true, 31s, 30, true},
      {"an unapproved source is never examined", R"({"approved":false})", false, 0s, 180, false},
      {"approval as text is not approval", R"({"approved":"true"})", false, 0s, 180, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(mtime + c.since_write);
    bj::value source = *json::parse(c.source);
    bj::value marked = mark_stale_publish_source(
        source, c.log_exists ? log : folder.file("missing.log"), c.max_age, clock);
    EXPECT_EQ(value_is_stale(marked), c.stale);
    // A source that is not stale must come back unchanged, without even a false flag added.
    if (!c.stale) {
      EXPECT_EQ(marked, source);
    }
  }
}

}  // namespace
}  // namespace velbrook::watcher
