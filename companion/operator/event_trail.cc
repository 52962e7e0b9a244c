/*
 * Walks the event log's text once, oldest line first, and builds the display rows, the latest poll
 * record and the pending-clear flag together. project_event_trail parses each line, updates the
 * two facts, and then compares a small signature of the record with that of the last poll or
 * failed clear to decide whether it is a repeat. Records that are not repeats go through
 * format_row, which joins short_time and event_text. The facts are taken before a repeat is
 * dropped, so collapsed lines still count towards them.
 */
#include "companion/operator/event_trail.h"

#include <utf8proc.h>

#include <array>

#include "companion/bridge/log_framing.h"
#include "companion/bridge/selection.h"
#include "companion/common/time.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/state/lobby.h"

namespace velbrook::operator_service {

namespace {

// These names are shared by the wording, the clear tracking and the collapsing of repeats below,
// which have to agree on the spelling.
constexpr std::string_view POLL = "companion_poll";
constexpr std::string_view BLOCK_CLEAR = "public_state_cleared_due_to_block";
constexpr std::string_view OPERATOR_CLEAR = "operator_clear_public_state";
constexpr std::string_view SERVING_CHANGED = "relay_serving_changed";
constexpr std::string_view GOODBYE_CLOSED = "addon_session_goodbye_closed";

// A missing member is passed on as a null pointer, and callers read an empty result as "not
// there".
std::string text_of(const bj::object& record, std::string_view key) {
  return value::as_text(record.if_contains(key));
}

bool is_true(const bj::object& record, std::string_view key) {
  return value::is_true(record.if_contains(key));
}

// Null counts as missing but an empty string does not, unlike in shown. A publish_decision of null
// therefore reads "blocked" in a poll line, while an empty one reads "-".
bool is_missing(const bj::object& record, std::string_view key) {
  const bj::value* v = record.if_contains(key);
  return !v || v->is_null();
}

// A member as shown in a line: "-" for a missing or empty value.
std::string shown(const bj::object& record, std::string_view key) {
  std::string text = text_of(record, key);
  return text.empty() ? "-" : text;
}

// Counters where zero means "none yet".
std::string shown_count(const bj::object& record, std::string_view key) {
  const bj::value* v = record.if_contains(key);
  // Only an integer zero is hidden; a text "0" would be shown as it is.
  if (value::is_integer(v) && value::integer_of(*v) == 0) return "-";
  return shown(record, key);
}

// Only an explicit false reads as failed: a record with no ok member, or one that is not a
// boolean, reads "ok". Failed clears are recognised by the stricter is_true test instead.
std::string ok_or_failed(const bj::object& record) {
  const bj::value* ok = record.if_contains("ok");
  return ok && ok->is_bool() && !ok->get_bool() ? "failed" : "ok";
}

// count code points of text from the code point at index from.
std::string code_points(std::string_view text, std::size_t from, std::size_t count) {
  // Cuts the end first and then drops the front: for "abcdef" from 2, count 3, the head is
  // "abcde", its first two code points are removed and "cde" remains. Text that is too short gives
  // a shorter or empty result.
  std::string head = unicode::truncate(text, from + count);
  return head.substr(unicode::truncate(head, from).size());
}

// Hours, minutes and seconds of a record's time: a UTC time in the computer's local time, a
// local wall-clock text as written.
std::string short_time(const std::string& value) {
  // Counted in code points, as code_points does, so the positions below stay right in text that is
  // not ASCII. Nineteen is the length of a date, a separator and a time down to the seconds.
  const std::size_t chars = unicode::length(value);
  if (value.find('T') != std::string::npos && chars >= 19) {
    // Years past what the system clock holds keep their text as written.
    constexpr std::int64_t CLOCK_LIMIT_SECONDS =
        std::chrono::duration_cast<std::chrono::seconds>(time::SystemTime::max().time_since_epoch())
            .count();
    // The limit is tested before a SystemTime is built, because larger values would overflow the
    // clock's finer ticks. The first 11 characters of the local text are the date and its
    // separator. A time that fails to parse or lies past the limit falls through and has its
    // written clock digits cut out.
    if (value.ends_with('Z'))
      if (auto seconds = time::parse_utc_seconds(value); seconds && *seconds < CLOCK_LIMIT_SECONDS)
        return time::local_text(time::SystemTime(std::chrono::seconds(*seconds))).substr(11);
    return code_points(value, 11, 8);
  }
  // With a space at index 10 the clock part follows it; otherwise the layout is unknown and the
  // first 19 code points are shown. Anything shorter gets the placeholder.
  if (chars >= 19)
    return code_points(value, 10, 1) == " " ? code_points(value, 11, 8) : code_points(value, 0, 19);
  return "--:--:--";
}

std::string capitalised(std::string_view word) {
  std::string out;
  std::size_t pos = 0;
  for (bool first = true; pos < word.size(); first = false) {
    // next_code_point moves pos forward itself, which is why the loop header does not. Working by
    // code point keeps a multi-byte first letter whole, so "ANNA" and "anna" both give "Anna".
    auto cp = static_cast<utf8proc_int32_t>(unicode::next_code_point(word, pos));
    unicode::append_utf8(
        out, static_cast<char32_t>(first ? utf8proc_toupper(cp) : utf8proc_tolower(cp)));
  }
  return out;
}

// The record's character as a streamer would name it: its name when it carries one, else a name
// read from the observed key ("server:anna-maria-f" reads "Anna Maria").
std::string short_character(const bj::object& record) {
  // The names are tried in this order, and an empty one is passed over rather than shown.
  for (std::string_view key : {"display_name", "character_name", "name"})
    if (const bj::value* v = record.if_contains(key); value::is_nonempty_text(v))
      return std::string(v->get_string());
  std::string key = text_of(record, "character_key");
  // The dash holds no word, so the loop below finds nothing and the final fallback returns the
  // dash itself.
  if (key.empty()) key = "-";
  std::string_view part = key;
  if (auto colon = part.rfind(':'); colon != std::string_view::npos) part.remove_prefix(colon + 1);
  // One suffix at most is removed, and only after the part up to the last colon is gone.
  if (part.ends_with("-m") || part.ends_with("-f")) part.remove_suffix(2);
  std::string out;
  while (!part.empty()) {
    std::size_t end = part.find_first_of("- ");
    // When no separator is left, end is npos and substr takes the whole rest. Doubled separators
    // give empty words, which are skipped so that no double space appears.
    std::string_view word = part.substr(0, end);
    if (!word.empty()) out += (out.empty() ? "" : " ") + capitalised(word);
    part.remove_prefix(end == std::string_view::npos ? part.size() : end + 1);
  }
  // A key with nothing but separators after its colon yields no words and is shown whole.
  return out.empty() ? key : out;
}

// A missing list or a value that is not an array gives an empty string, which callers use to leave
// the field out or show "-".
std::string joined_texts(const bj::value* list, std::string_view separator) {
  std::string out;
  if (!list || !list->is_array()) return out;
  for (const bj::value& entry : list->get_array()) {
    std::string text = value::as_text(&entry);
    if (text.empty()) continue;
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

// The fixed fields come first and optional ones are added only when they say something. Key
// "server:anna-f" with sequence 7, approved and without a publish_decision reads "poll Anna seq=7
// approved publish=blocked".
std::string poll_line(const bj::object& record) {
  std::string line =
      "poll " + short_character(record) + " seq=" + shown(record, "latest_sequence") +
      (is_true(record, "approved") ? " approved" : " not-approved") + " publish=" +
      (is_missing(record, "publish_decision") ? "blocked" : shown(record, "publish_decision"));
  if (std::string block = text_of(record, "blocked_reason"); !block.empty())
    line += " block=" + block;
  if (is_true(record, "relay_uploaded")) line += " relay=upload";
  if (std::string reasons = joined_texts(record.if_contains("watch_reasons"), ",");
      !reasons.empty())
    line += " reasons=" + reasons;
  return line;
}

// The fallback stands in only for a missing or null action; an empty one is shown as "-".
std::string action_or(const bj::object& record, const char* fallback) {
  return is_missing(record, "action") ? fallback : shown(record, "action");
}

std::string event_text(const bj::object& record) {
  const std::string event = text_of(record, "event");
  if (event == POLL) return poll_line(record);
  if (event == "addon_session_goodbye_pending")
    return "Game session closing; waiting 20s for reload";
  if (event == "addon_session_goodbye_cancelled")
    return "Game session continued; pending close cancelled";
  if (event == GOODBYE_CLOSED) return "Game session ended; viewer state cleared";
  if (event == BLOCK_CLEAR) {
    // Only a failed clear after a goodbye gets this wording; a successful one takes the general
    // clear line below.
    if (text_of(record, "blocked_reason") == "addon_session_goodbye" && !is_true(record, "ok"))
      return "Game session ended; viewer clear failed";
    return "clear public-state " + short_character(record) +
           " block=" + shown(record, "blocked_reason") + " " + ok_or_failed(record);
  }
  if (event == "operator_service_action")
    return "service " + action_or(record, "service") + " " + ok_or_failed(record) +
           " companion_pid=" + shown_count(record, "companion_pid");
  if (event == "operator_character_action")
    return "character " + action_or(record, "action") + " " + short_character(record) +
           " seq=" + shown_count(record, "snapshot_sequence");
  if (event == OPERATOR_CLEAR)
    return "clear after " + action_or(record, "clear") + " " + short_character(record) + " " +
           ok_or_failed(record);
  if (event == "operator_settings_changed") {
    std::string fields = joined_texts(record.if_contains("changed_fields"), ",");
    return "settings changed " + (fields.empty() ? "-" : fields) +
           (is_true(record, "services_restarted") ? " services=restarted" : "");
  }
  if (event == "addon_categories_changed") {
    std::string changes;
    if (const bj::value* all = record.if_contains("changes"); all && all->is_object())
      for (const auto& [category, on] : all->get_object()) {
        // Entries that are not booleans are left out. With gear true and bags false the text
        // becomes "gear on, bags off", in the order the object holds them.
        if (!on.is_bool()) continue;
        if (!changes.empty()) changes += ", ";
        changes += std::string(category) + (on.get_bool() ? " on" : " off");
      }
    return "addon sharing changed: " + (changes.empty() ? "-" : changes);
  }
  if (event == SERVING_CHANGED) {
    if (!is_true(record, "serving")) return "relay stopped serving (cleared or expired)";
    std::string who = text_of(record, "display_name");
    if (who.empty()) who = shown(record, "public_character_id");
    return "relay now serving " + who;
  }
  if (event == "snapshot_schema_rejection_changed") {
    if (!is_true(record, "rejecting")) return "snapshot schema accepting new lines again";
    return "snapshot schema rejected " +
           (is_missing(record, "invalid_records") ? "0" : shown(record, "invalid_records")) +
           " line(s)";
  }
  if (event == "operator_publishing_action")
    return (is_true(record, "enabled") ? "went live (" : "publishing paused (") +
           shown(record, "channel_login") + ")";
  if (event == "operator_app_start") return "app started";
  if (event == "operator_app_close")
    return std::string("app closed stopped_companion=") +
           (is_true(record, "stopped_companion") ? "yes" : "no");
  // Events without wording of their own are still listed, under their raw name; a record with no
  // event name reads "event ok" unless its ok is false.
  return (event.empty() ? "event" : event) + " " + ok_or_failed(record);
}

std::string format_row(const bj::object& record) {
  // The time of logging wins over the time of generation; with neither, short_time gives its
  // placeholder.
  std::string when = text_of(record, "logged_utc");
  if (when.empty()) when = text_of(record, "generated_utc");
  return short_time(when) + "  " + event_text(record);
}

using Signature = std::vector<std::string>;

// Sequence number, time and watch reasons are left out on purpose of comparison: polls that differ
// only in those collapse, and the row shown is the first of the run.
Signature poll_signature(const bj::object& record) {
  return {text_of(record, "character_key"), is_true(record, "approved") ? "1" : "0",
          text_of(record, "publish_decision"), text_of(record, "blocked_reason"),
          is_true(record, "relay_uploaded") ? "1" : "0"};
}

// A clear without a true ok counts as failed. Since the retry generation and the relay error are
// part of the signature, a retry that changes either gets a row of its own.
std::optional<Signature> failed_clear_signature(const bj::object& record) {
  if (text_of(record, "event") != BLOCK_CLEAR || is_true(record, "ok")) return std::nullopt;
  return Signature{text_of(record, "channel_login"), text_of(record, "session_id"),
                   text_of(record, "character_key"), text_of(record, "blocked_reason"),
                   text_of(record, "relay_error"),   text_of(record, "retry_generation")};
}

// How a record of this channel moves the pending clear.
void follow_clear_intent(const bj::object& record, bool& pending) {
  // Called in log order, so the last matching record decides. Records that match no branch leave
  // the flag as it was.
  const std::string event = text_of(record, "event");
  if (event == POLL) {
    if (is_true(record, "relay_uploaded")) {
      // An upload settles an earlier clear, because the relay has received newer state since.
      pending = false;
    } else if (const bj::value* clear = record.if_contains("public_state_clear");
               clear && clear->is_object() && !value::is_true(value::member(*clear, "ok"))) {
      pending = true;
    }
  } else if (event == BLOCK_CLEAR) {
    // A clear that reports ok does not lower the flag by itself; that takes an upload or a report
    // that the relay no longer serves.
    if (!is_true(record, "ok")) pending = true;
  } else if (event == OPERATOR_CLEAR) {
    // Set whatever the record's ok says. A record naming a skipped published character leaves the
    // flag unchanged.
    if (!value::is_nonempty_text(record.if_contains("skipped_published_public_character_id")))
      pending = true;
  } else if (event == SERVING_CHANGED && !is_true(record, "serving")) {
    pending = false;
  }
}

// Whether a record without a failed-clear signature ends a run of repeated failed clears.
bool ends_failed_clears(const bj::object& record) {
  // A poll without an upload is not in this list, so the same failed clear repeated between such
  // polls still shows only once.
  const std::string event = text_of(record, "event");
  return event == SERVING_CHANGED || event == OPERATOR_CLEAR || event == GOODBYE_CLOSED ||
         is_true(record, "relay_uploaded") || (event == BLOCK_CLEAR && is_true(record, "ok"));
}

}  // namespace

EventTrail project_event_trail(std::string_view text, std::string_view channel_login) {
  EventTrail trail;
  // Two independent runs are tracked, so failed clears and polls that alternate can both collapse.
  std::optional<Signature> last_failed_clear;
  std::optional<Signature> last_poll;
  for (std::string_view raw : bridge::split_lines(text)) {
    std::string_view line = unicode::trim(raw);
    if (line.empty()) continue;
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) {
      // A line that is not an object skips the signature steps too, so it interrupts neither run.
      trail.formatted_rows.emplace_back(line);
      continue;
    }
    const bj::object& record = parsed->get_object();
    const bool is_poll = text_of(record, "event") == POLL;
    // Copied because parsed ends with this pass of the loop, and taken here so that a poll dropped
    // as a repeat still becomes the latest one.
    if (is_poll) trail.latest_poll = record;

    // A record without a channel login is taken to concern the channel asked for.
    if (std::string login = text_of(record, "channel_login");
        login.empty() || login == channel_login)
      follow_clear_intent(record, trail.clear_pending);

    std::optional<Signature> failed_clear = failed_clear_signature(record);
    // Noted before the signature is moved away, since the poll check below still needs the answer.
    const bool is_failed_clear = failed_clear.has_value();
    if (is_failed_clear) {
      if (failed_clear == last_failed_clear) continue;
      last_failed_clear = std::move(failed_clear);
    } else if (ends_failed_clears(record)) {
      last_failed_clear.reset();
    }

    if (is_poll) {
      Signature signature = poll_signature(record);
      // Take equal polls A and a first failed clear F: A, A, F, A gives the rows A and F. With
      // some other event B in place of F, the last A is shown again, because B resets last_poll.
      if (signature == last_poll) continue;
      last_poll = std::move(signature);
    } else if (!is_failed_clear) {
      // A failed clear between polls leaves the run of polls intact.
      last_poll.reset();
    }
    trail.formatted_rows.push_back(format_row(record));
  }
  return trail;
}

// The pending flag starts at false on each read, so a clear that has scrolled out of the tail no
// longer counts.
EventTrail read_event_trail(const std::string& event_log_path, std::string_view channel_login) {
  return project_event_trail(state::tail_text(event_log_path, EVENT_TRAIL_TAIL_LINES),
                             channel_login);
}

}  // namespace velbrook::operator_service
