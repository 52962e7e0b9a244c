/*
 * Turns one set of inputs (lobby, registry, relay observation, addon feedback, event trail) into
 * the JSON record of the operator's view. build_operator_projection works out the paths and the
 * relay's observation once and hands them to the card builders, so the cards and the detail
 * section agree. The roster comes before the cards because the publish card searches it for a live
 * character. ServingTransitions stands apart: it remembers the last served character between calls
 * and reports a change of it.
 */
#include "companion/operator/projection.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/gamedata/name_map.h"
#include "companion/operator/operator_paths.h"
#include "companion/state/registry_views.h"

namespace velbrook::operator_service {

namespace {

namespace fs = std::filesystem;

using value::as_text;
using value::is_true;
using value::member;

// Serves both as shown text and as the relay observation when no status is there. relay_card and
// publish_card compare with the same spelling, so the two have to change together.
constexpr std::string_view UNKNOWN = "unknown";

// A member that is there and not null.
const bj::value* present(const bj::value* v) { return v && !v->is_null() ? v : nullptr; }

// A member that is an object.
const bj::value* object_member(const bj::value* v, std::string_view key) {
  // A member of another kind counts as missing, so callers need to test for null alone.
  const bj::value* found = member(v, key);
  return found && found->is_object() ? found : nullptr;
}
const bj::value* object_member(const bj::object& o, std::string_view key) {
  const bj::value* found = o.if_contains(key);
  return found && found->is_object() ? found : nullptr;
}

// The order of the texts is their priority: "", "s2", "unknown" gives "s2". All of them are
// evaluated before the first is tested.
std::string first_nonempty(std::initializer_list<std::string> texts) {
  for (const std::string& text : texts)
    if (!text.empty()) return text;
  return {};
}

// The states used here are "ok", "warn" and "off". The texts are copied into the object, so a
// caller may pass views of temporary strings.
bj::object card(std::string_view value, std::string_view detail, std::string_view state) {
  return {{"value", value}, {"detail", detail}, {"state", state}};
}

// Any phase other than the two handshakes becomes "none", the value session_card tests to decide
// whether to show a handshake.
std::string session_phase(const bj::object& lobby) {
  std::string phase = as_text(lobby.if_contains("session_phase"));
  return phase == "handshake" || phase == "reload_handshake" ? phase : "none";
}

// The sequence shown as what was read last: the newest bridge record's, else the latest
// snapshot's, else "unknown".
bj::value read_sequence(const bj::object& lobby) {
  // A null sequence counts as missing, so the search goes on to the latest snapshot.
  if (const bj::value* s = present(member(lobby.if_contains("latest_bridge_record"), "sequence")))
    return *s;
  if (const bj::value* s = present(member(lobby.if_contains("latest"), "sequence"))) return *s;
  return bj::value(UNKNOWN);
}

// The lobby's entry of the character being played, or nothing.
const bj::value* active_character(const bj::object& lobby) {
  const std::string key = as_text(lobby.if_contains("active_character_key"));
  // Stops here so that an empty key is not looked up as a member name.
  if (key.empty()) return nullptr;
  return object_member(lobby.if_contains("characters"), key);
}

// The order of the tests below is the priority of the states: an ended session outranks a missing
// snapshot, disabled export outranks a handshake, and stale outranks live.
bj::object session_card(const bj::object& lobby, const std::string& log_path) {
  const bj::value* latest = object_member(lobby, "latest");
  const bj::value* latest_sequence = present(member(latest, "sequence"));
  // Here the latest snapshot's own sequence comes first, while read_sequence prefers the bridge
  // record. With a snapshot at 41 and a newer record at 42 the card says 41, the sequence its
  // character data came from.
  const bj::value sequence = latest_sequence ? *latest_sequence : read_sequence(lobby);
  const bool character_read = object_member(latest, "character") != nullptr;
  const std::string detail = (character_read ? "Read seq " : "Sequence ") + as_text(&sequence);
  const std::string phase = session_phase(lobby);
  const bj::value* active = active_character(lobby);

  bj::object session;
  if (is_true(lobby.if_contains("session_ended")))
    session = card("Ended", detail, "off");
  else if (!latest)
    session = card("Waiting", log_path, "off");
  else if (!is_true(member(latest, "export_enabled")))
    session = card("Export disabled", detail, "off");
  else if (phase != "none")
    session = card("Handshake", detail, "warn");
  else if (is_true(member(active, "stale")))
    session = card("Stale", detail, "warn");
  else if (is_true(member(active, "live")))
    session = card("Exporting", detail, "ok");
  else
    session = card("Waiting", detail, "off");
  // title and detail_utc are left out altogether while there is no snapshot. The session id of the
  // newest bridge record is preferred to the snapshot's.
  if (latest) {
    session["title"] =
        first_nonempty({as_text(member(lobby.if_contains("latest_bridge_record"), "session_id")),
                        as_text(member(latest, "session_id")), std::string(UNKNOWN)});
    if (character_read) session["detail_utc"] = as_text(lobby.if_contains("latest_last_seen"));
  }
  return session;
}

// The game folder's own name, as the watcher card says what it reads: "RoR" for an empty root.
std::string install_label(std::string root) {
  // Both separators are accepted and trailing ones dropped: "C:\Games\Foo\" becomes "C:/Games/Foo"
  // and gives "Foo".
  std::replace(root.begin(), root.end(), '\\', '/');
  while (!root.empty() && root.back() == '/') root.pop_back();
  // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole text is kept.
  std::string label = root.substr(root.find_last_of('/') + 1);
  return label.empty() ? "RoR" : label;
}

// Paths compared as this system compares them: made absolute and lexically normal (names are
// case-sensitive here, so no case folding).
std::string comparable_path(const std::string& path) {
  if (path.empty()) return {};
  // The error_code overload keeps a failure from throwing and yields an empty path instead. On
  // success "/a/./b/../c" becomes "/a/c".
  std::error_code ignored;
  return fs::absolute(fs::path(path), ignored).lexically_normal().string();
}

// When the watcher last wrote the feedback file the addon reads now: the newest poll's time when
// that poll wrote it for the current log and feedback paths.
std::string last_feedback_write(const std::optional<bj::object>& poll, const std::string& log_path,
                                const std::string& feedback_path) {
  // Without a poll, or when the newest one wrote no feedback, the time stays empty; older polls
  // are not searched.
  if (!poll || !is_true(poll->if_contains("feedback_written"))) return {};
  const std::string polled_log = comparable_path(as_text(poll->if_contains("log")));
  const std::string polled_feedback = comparable_path(as_text(poll->if_contains("feedback")));
  // Both paths have to match, so a poll made for another install folder does not lend its time to
  // this one. The empty test keeps two empty log paths from passing as a match.
  if (polled_log.empty() || polled_log != comparable_path(log_path) ||
      polled_feedback != comparable_path(feedback_path))
    return {};
  return as_text(poll->if_contains("logged_utc"));
}

// The count of rejected lines the feedback file reports, as a whole number never below 0.
std::int64_t schema_rejections(const std::map<std::string, std::string>& feedback) {
  // A missing entry means 0, and a negative number is raised to 0. The template argument is needed
  // because the literal 0 is an int and std::max wants one type.
  auto found = feedback.find("snapshot_schema_invalid_count");
  if (found == feedback.end()) return 0;
  return std::max<std::int64_t>(0, value::to_int(bj::value(found->second)));
}

bj::object watcher_card(const ProjectionInputs& in, const std::string& log_path,
                        const std::string& feedback_path) {
  // A degraded watcher is reported first, even if watcher_running is set. After that come running
  // with a valid snapshot, running without one, a last error, and stopped.
  const bj::object& degraded = in.watcher_degraded;
  const std::string last_error = as_text(degraded.if_contains("last_error"));
  const bj::value* valid_snapshot = object_member(in.lobby, "latest_valid_snapshot");
  bj::object watcher;
  if (is_true(degraded.if_contains("degraded"))) {
    // With restart_attempts 2 and max_restart_attempts 5 the detail reads "Automatic restart 2 of
    // 5: " and the last error. Without a pending restart the operator is told to act.
    if (is_true(degraded.if_contains("restart_pending")))
      watcher = card(
          "Restarting",
          "Automatic restart " +
              std::to_string(value::to_int(degraded.if_contains("restart_attempts"))) + " of " +
              std::to_string(value::to_int(degraded.if_contains("max_restart_attempts"))) + ": " +
              last_error,
          "warn");
    else
      watcher = card("Game link failed",
                     "Automatic restart limit reached. Use Restart. " + last_error, "warn");
  } else if (in.watcher_running && valid_snapshot) {
    // The last_read and last_feedback members exist in this branch alone. The read time follows
    // the same preference as read_sequence: the bridge record's, then the snapshot's.
    watcher = card("Watching", "reading " + install_label(in.install_root), "ok");
    watcher["last_read_sequence"] = read_sequence(in.lobby);
    watcher["last_read_utc"] =
        first_nonempty({as_text(in.lobby.if_contains("latest_bridge_last_seen")),
                        as_text(in.lobby.if_contains("latest_last_seen"))});
    watcher["last_feedback_write_utc"] =
        last_feedback_write(in.trail.latest_poll, log_path, feedback_path);
  } else if (in.watcher_running) {
    watcher = card("Watching", log_path, "ok");
  } else if (!last_error.empty()) {
    watcher = card("Watcher error", last_error, "warn");
  } else {
    watcher = card("Stopped", "Start services to write feedback and relay uploads.", "off");
  }
  // The addon's own report that the companion rejects its lines says more than any of these.
  auto feedback_error = in.feedback.find("last_error");
  // Overwrites value, detail and state in place, so any read and feedback times set above stay on
  // the card. This applies to a stopped or degraded watcher too.
  if (feedback_error != in.feedback.end() && feedback_error->second == "snapshot_schema_invalid") {
    watcher["value"] = "Schema rejection";
    watcher["detail"] =
        std::to_string(schema_rejections(in.feedback)) + " snapshot lines rejected by schema";
    watcher["state"] = "warn";
  }
  return watcher;
}

// "unknown" is the one observation shown as offline. Any other text outside the two known ones
// counts as connected with its state unknown.
bj::object relay_card(std::string_view observation) {
  const char* detail = observation == "serving"       ? "Serving"
                       : observation == "not_serving" ? "Serving nothing"
                                                      : "State unknown";
  if (observation == "unknown") return card("Offline", detail, "off");
  return card("Connected", detail, "ok");
}

bj::object publish_card(std::string_view observation, const bj::value& served,
                        const bj::array& roster) {
  // The document is required as well as the status, since the name and sequence come from it, as
  // in "Anna / seq 57". A missing part is shown as "unknown".
  if (observation == "serving" && served.is_object()) {
    const std::string name = as_text(member(member(served, "character"), "name"));
    const bj::value* sequence = present(member(member(served, "source"), "snapshot_sequence"));
    return card("Published",
                (name.empty() ? std::string(UNKNOWN) : name) + " / seq " +
                    (sequence ? as_text(sequence) : std::string(UNKNOWN)),
                "ok");
  }
  // Decided before the roster is searched: without an observation the card cannot say that nothing
  // is visible.
  if (observation == "unknown")
    return card("Publish state unknown", "Companion could not check what viewers see.", "warn");
  // Relies on the exact status text that roster() writes. The first live row decides between
  // asking for approval and saying that nothing is published.
  auto live = std::find_if(roster.begin(), roster.end(), [](const bj::value& row) {
    return as_text(member(row, "status")) == "Live";
  });
  if (live != roster.end()) {
    if (!is_true(member(*live, "approved")))
      return card("Approval needed", "Approve the live character to publish.", "warn");
    return card("Not published", "Nothing is visible to viewers.", "warn");
  }
  return card("Nothing eligible",
              "Nothing is visible to viewers, and no live character is available.", "off");
}

bj::array roster(const ProjectionInputs& in) {
  bj::array out;
  // Without channel data there are no stored rows or merge candidates to work from, so the roster
  // is empty even if the lobby has characters.
  if (!in.channel) return out;
  const bj::value* lobby_characters = in.lobby.if_contains("characters");
  // A named value of the same const type lets the conditional below refer to either side without
  // copying the lobby's characters.
  const bj::value no_characters = bj::object();
  // Copied into a JSON value once, before the loop, and then used for the listing and for each
  // approval lookup.
  const bj::value registry(in.registry);
  std::vector<state_store::CharacterRow> rows =
      state::character_list_rows(lobby_characters ? *lobby_characters : no_characters, registry,
                                 in.channel_login, &in.channel->stored_rows);
  for (const state_store::CharacterRow& typed_row : rows) {
    const bj::value row = typed_row.to_json();
    const std::string key = as_text(member(row, "key"));
    const std::int64_t career_id = value::to_int(member(row, "career_id"));
    const std::string name = as_text(member(row, "name"));
    const std::string public_id = as_text(member(row, "public_character_id"));
    // Approval is asked of the registry by channel, key and career id together, not read from the
    // row.
    const bool approved = is_true(
        state::approval_for(registry, in.channel_login, key, career_id).if_contains("approved"));
    const bj::value* candidates = in.channel->merge_candidates.if_contains(key);
    const bool has_candidates =
        candidates && candidates->is_array() && !candidates->get_array().empty();
    // live is tested first, so a row marked both live and stale reads "Live". A row marked neither
    // way is "Stored".
    const char* status = is_true(member(row, "live"))    ? "Live"
                         : is_true(member(row, "stale")) ? "Stale"
                                                         : "Stored";
    // merge_candidate needs all three conditions: a non-empty candidate list, no approval, and no
    // public id yet. An approved character with candidates therefore gets false.
    out.push_back(bj::object{
        {"key", key},
        {"name", name.empty() ? std::string(UNKNOWN) : name},
        {"career_id", career_id},
        {"career_name",
         gamedata::career_name_for_id(career_id, as_text(member(row, "career_name")))},
        {"level", value::to_int(member(row, "level"))},
        {"renown_rank", value::to_int(member(row, "renown_rank"))},
        {"approved", approved},
        {"status", status},
        {"last_seen", as_text(member(row, "last_seen"))},
        {"public_character_id", public_id},
        {"merge_candidate", has_candidates && !approved && public_id.empty()},
    });
  }
  return out;
}

// The channel's sharing rows, each with whether the addon itself shares the category now.
bj::array sharing(const ProjectionInputs& in) {
  if (!in.channel) return {};
  return sharing_rows(in.channel->publish_categories, in.lobby);
}

// The newest rows first, blank ones left out.
bj::array trail_rows(const EventTrail& trail) {
  bj::array out;
  // The limit counts the rows kept, not the rows visited, so blank ones use up no place. With a
  // limit of 2, the rows a, b, blank, c would give c, b.
  for (auto row = trail.formatted_rows.rbegin();
       row != trail.formatted_rows.rend() && out.size() < PROJECTION_EVENT_ROWS; ++row)
    if (!row->empty()) out.emplace_back(*row);
  return out;
}

bj::value publish_status(const std::optional<bj::object>& poll) {
  // Null says that there was no poll at all, which differs from a poll whose fields are empty.
  if (!poll) return nullptr;
  // A single error is shown: the poll's general error text first, then validation, relay and clear
  // errors.
  const std::string error = first_nonempty(
      {as_text(poll->if_contains("error_text")), as_text(poll->if_contains("validation_error")),
       as_text(poll->if_contains("relay_error")), as_text(poll->if_contains("clear_error"))});
  const bj::value* blocked = poll->if_contains("blocked_reason");
  // blocked_reason keeps its JSON value and is null when missing, while the decision and error
  // become text. The error is cut to PUBLISH_STATUS_ERROR_MAX_CHARS.
  return bj::object{
      {"publish_decision", as_text(poll->if_contains("publish_decision"))},
      {"blocked_reason", blocked ? *blocked : bj::value()},
      {"needs_operator_attention", is_true(poll->if_contains("needs_operator_attention"))},
      {"error_text", unicode::truncate(error, PUBLISH_STATUS_ERROR_MAX_CHARS)},
  };
}

bj::object bridge_input_health(const bj::object& lobby) {
  // Negative counts are raised to 0, so -1 is reported as 0.
  return {
      {"recent_malformed_count",
       std::max<std::int64_t>(0, value::to_int(lobby.if_contains("malformed")))},
      {"recent_invalid_count",
       std::max<std::int64_t>(0, value::to_int(lobby.if_contains("invalid")))},
      {"valid_after_newest_failure", is_true(lobby.if_contains("valid_after_newest_failure"))},
      {"log_last_seen", as_text(lobby.if_contains("log_last_seen"))},
      {"log_recent", is_true(lobby.if_contains("log_recent"))},
  };
}

}  // namespace

bj::array sharing_rows(const bj::array& decisions, const bj::object& lobby) {
  bj::array out;
  // The addon's choices come from the latest snapshot, whereas the decisions passed in are the
  // channel's own.
  const bj::value* shared = member(lobby.if_contains("latest"), "categories");
  for (const bj::value& category : decisions) {
    // Entries that are not objects are dropped, so the result can be shorter than decisions.
    if (!category.is_object()) continue;
    // Works on a copy because decisions is const. addon_shared is added to it, replacing a member
    // of that name if there is one.
    bj::object row = category.get_object();
    row["addon_shared"] = is_true(member(shared, as_text(row.if_contains("category"))));
    out.push_back(std::move(row));
  }
  return out;
}

bj::object config_record(const std::string& install_root, const std::string& channel_login,
                         const std::string& channel_id, const std::string& state_db_path,
                         const bj::object& pairing_status) {
  // An unfinished disconnect still names the pairing as the source of the channel. Every other
  // status, a missing one included, gives "unpaired". Login and id share one source.
  const std::string pairing = as_text(pairing_status.if_contains("status"));
  const char* source = pairing == "connected" || pairing == "disconnect_failed"
                           ? "verified_twitch_pairing"
                           : "unpaired";
  return {{"install_root", install_root}, {"channel_login", channel_login},
          {"channel_id", channel_id},     {"state_db_path", state_db_path},
          {"channel_id_source", source},  {"channel_login_source", source}};
}

bj::object build_operator_projection(const ProjectionInputs& in) {
  const std::string log = bridge_log_path(in.install_root);
  const std::string feedback = feedback_file_path(in.install_root);
  // A missing status becomes "unknown", so the cards show an offline relay rather than an empty
  // state.
  const bj::value* observed = in.relay_observation.if_contains("status");
  const std::string observation = observed ? as_text(observed) : std::string(UNKNOWN);
  const bj::value* document = in.relay_observation.if_contains("document");
  // Null unless the document is an object. The same value feeds the publish card and relay_state.
  const bj::value served = document && document->is_object() ? *document : bj::value();

  bj::array characters = roster(in);
  bj::object cards = {
      {"session", session_card(in.lobby, log)},
      {"watcher", watcher_card(in, log, feedback)},
      {"relay", relay_card(observation)},
      {"publish", publish_card(observation, served, characters)},
  };
  // Taken before characters is moved into the projection below, after which its size could no
  // longer be relied on.
  const std::size_t character_count = characters.size();

  bj::object projection;
  projection["companion_version"] = in.companion_version;
  projection["config"] = config_record(in.install_root, in.channel_login, in.channel_id,
                                       in.state_db_path, in.pairing_status);
  projection["twitch_pairing"] = in.pairing_status;
  projection["bridge_input_health"] = bridge_input_health(in.lobby);
  projection["watcher_degraded"] = in.watcher_degraded;
  projection["session_phase"] = session_phase(in.lobby);
  projection["publish_status"] = publish_status(in.trail.latest_poll);
  // False as well while there is no channel data.
  projection["publishing_enabled"] = in.channel && in.channel->publishing_enabled;
  projection["cards"] = std::move(cards);
  projection["roster"] = std::move(characters);
  projection["events"] = trail_rows(in.trail);
  projection["sharing"] = sharing(in);
  // A pending clear stops being reported once the relay is seen serving nothing; while it is
  // serving or unknown, clear_pending is passed on. The state_db count is the number of roster
  // rows.
  projection["relay_details"] = {
      {"paths",
       {{"log", log},
        {"feedback", feedback},
        {"state_db", in.state_db_path},
        {"event_log", in.event_log_path}}},
      {"production_ebs", true},
      {"relay_observation", observation},
      {"relay_clear_attempted", observation != "not_serving" && in.trail.clear_pending},
      {"relay_state", served},
      {"state_db", {{"ready", true}, {"characters", character_count}}},
  };
  projection["developer_overrides"] = bj::value_from(in.developer_overrides);
  return projection;
}

std::optional<bj::object> ServingTransitions::observe(const bj::object& relay_observation) {
  const std::string status = as_text(relay_observation.if_contains("status"));
  // An unknown observation leaves served_id_ untouched, so serving A, then unknown, then A again
  // reports no change.
  if (status != "serving" && status != "not_serving") return std::nullopt;
  const bj::value* character = status == "serving"
                                   ? member(relay_observation.if_contains("document"), "character")
                                   : nullptr;
  // When nothing is served character stays null and the id is empty, so an empty id stands for
  // "serving nothing".
  const std::string served_id = as_text(member(character, "public_character_id"));
  // The first usable observation just sets the baseline and reports nothing, whatever it shows. A
  // repeated id is no change either.
  if (!served_id_ || *served_id_ == served_id) {
    served_id_ = served_id;
    return std::nullopt;
  }
  served_id_ = served_id;
  // serving follows from the id: A to B reports true with B's id and name, and A to nothing
  // reports false with an empty id.
  return bj::object{{"serving", !served_id.empty()},
                    {"public_character_id", served_id},
                    {"display_name", as_text(member(character, "name"))}};
}

}  // namespace velbrook::operator_service
