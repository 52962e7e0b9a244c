/*
 * Condenses one read of the bridge log into a JSON document that tells whether a session is
 * starting, running or over and which character is live or stale. scan_lobby obtains the read
 * result and the local time, and lobby_from_read_result derives everything from those two, so
 * equal inputs give an equal document. Its steps depend on their order: the latest snapshot is
 * settled first, then the phase and the end of the session, then the active character, and last
 * the flags of each row. Log times are local wall-clock texts, which is why local_now and
 * parse_last_seen both yield LocalTime. The tail functions at the end are separate and serve plain
 * text files.
 */
#include "companion/state/lobby.h"

#include <algorithm>
#include <ctime>

#include "companion/bridge/reader.h"
#include "companion/common/files.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/platform/platform.h"

namespace velbrook::state {

namespace {

using value::as_text;
using value::is_true;
using value::member;

// Makes an absent record an explicit JSON null, so the key stays in the document; a present one is
// copied, so the document does not depend on the read result's lifetime.
bj::value copy_or_null(const bridge::Record& record) {
  return record ? bj::value(*record) : bj::value(nullptr);
}

bool is_text(const bj::value* v, std::string_view expected) {
  return v && v->is_string() && v->get_string() == expected;
}

// Digits only, so that a sign or a blank never passes for part of a time.
std::optional<int> digits(std::string_view text) {
  // No overflow guard is needed, as the callers pass slices of two or four characters; "08" gives
  // 0, then 0 * 10 + 8 = 8.
  int out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    out = out * 10 + (c - '0');
  }
  return out;
}

// Seconds from time to now; nothing when the text is no time.
std::optional<std::int64_t> age_seconds(std::string_view value, std::optional<LocalTime> now) {
  std::optional<LocalTime> when = parse_last_seen(value);
  if (!when) return std::nullopt;
  // The clock is read only when the caller gave no time. The age is positive for a past time and
  // negative for one ahead of the reference.
  LocalTime reference = now ? *now : local_now();
  return (reference - *when).count();
}

}  // namespace

LocalTime local_now(const time::Clock& clock) {
  using namespace std::chrono;
  std::time_t seconds =
      system_clock::to_time_t(time_point_cast<system_clock::duration>(clock.now()));
  std::tm local = platform::local_time(seconds);
  // std::tm counts years from 1900 and months from 0, so tm_year 100 with tm_mon 0 is January
  // 2000.
  local_days day{year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                 std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  return day + hours{local.tm_hour} + minutes{local.tm_min} + std::chrono::seconds{local.tm_sec};
}

std::optional<LocalTime> parse_last_seen(std::string_view value) {
  using namespace std::chrono;
  // YYYY-MM-DD HH:MM:SS
  if (value.size() != 19 || value[4] != '-' || value[7] != '-' || value[10] != ' ' ||
      value[13] != ':' || value[16] != ':')
    return std::nullopt;
  // The length test above makes these fixed positions valid.
  auto y = digits(value.substr(0, 4)), mo = digits(value.substr(5, 2)),
       d = digits(value.substr(8, 2));
  auto h = digits(value.substr(11, 2)), mi = digits(value.substr(14, 2)),
       s = digits(value.substr(17, 2));
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Must come before the conversion to local_days, which would turn 30 February into a day in
  // March instead of failing. Year 0 is refused separately because chrono accepts it, and so is a
  // leap second written as 60.
  if (*y < 1 || !date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  return local_days{date} + hours{*h} + minutes{*mi} + seconds{*s};
}

// The limit is inclusive: an age of 180 passes, 181 does not, and -5 passes.
bool last_seen_within_live_timeout(std::string_view value, std::optional<LocalTime> now) {
  std::optional<std::int64_t> age = age_seconds(value, now);
  return age && *age <= LIVE_CHARACTER_TIMEOUT_SECONDS;
}

// A goodbye whose time does not parse, or lies ahead of now, has not elapsed, so it does not end a
// session.
bool goodbye_grace_elapsed(std::string_view value, std::optional<LocalTime> now) {
  std::optional<std::int64_t> age = age_seconds(value, now);
  return age && *age >= bridge::GOODBYE_CLOSE_GRACE_SECONDS;
}

bj::object lobby_from_read_result(const bridge::SnapshotReadResult& result, LocalTime now) {
  // A bad newest line leaves no latest snapshot to judge, so phase, end and active character all
  // fall back to none. The older valid snapshot is still reported below as latest_valid_snapshot.
  // The pointer is borrowed from result and must not outlive it.
  const bj::value* latest = result.newest_line_is_invalid ? nullptr : result.snapshot.get();
  if (latest && !latest->is_object()) latest = nullptr;

  // The addon's start-up hello comes before any character is exported; after a goodbye of an
  // older session it is the hello of a UI reload.
  std::string phase = "none";
  if (latest && is_true(member(latest, "export_enabled")) &&
      is_text(member(latest, "snapshot_reason"), "hello")) {
    // A character of any type but object counts as not exported yet.
    const bj::value* character = member(latest, "character");
    if (!character || !character->is_object()) {
      const bj::value* goodbye = bridge::goodbye_record(result.latest_goodbye_record.get());
      bool reload =
          goodbye && bridge::is_new_session_hello(latest, as_text(member(goodbye, "session_id")));
      // Without a goodbye, or when the hello does not count as a new session against the goodbye's
      // session id, this is a plain handshake.
      phase = reload ? "reload_handshake" : "handshake";
    }
  }

  // A goodbye ends the session only once its grace has passed: a reload says goodbye and hello
  // within moments, and the character must not flicker off meanwhile.
  bool ended = false;
  if (latest) {
    // Tests latest_bridge_record, not latest_goodbye_record as the phase does, and pairs it with
    // that record's own time. The session ids must match too, so a goodbye from session A cannot
    // end a latest snapshot from session B. A matching goodbye 10 seconds old leaves ended false;
    // at 20 seconds it becomes true.
    const bj::value* goodbye = bridge::goodbye_record(result.latest_bridge_record.get());
    ended = goodbye &&
            as_text(member(goodbye, "session_id")) == as_text(member(latest, "session_id")) &&
            goodbye_grace_elapsed(result.latest_bridge_last_seen, now);
  }

  // An empty key stands for no active character, which is why a snapshot with an empty key
  // activates nothing.
  std::string active_key;
  std::string active_session;
  if (!ended && latest && is_true(member(latest, "export_enabled"))) {
    const bj::value* character = member(latest, "character");
    if (character && character->is_object()) {
      std::string key = as_text(member(character, "key"));
      if (!key.empty()) {
        active_key = std::move(key);
        // Kept with the key because a roster row from an earlier session can carry the same
        // character key.
        active_session = as_text(member(latest, "session_id"));
      }
    }
  }
  const bool active_recent = last_seen_within_live_timeout(result.latest_last_seen, now);

  bj::object characters;
  for (const bridge::RosterEntry& entry : result.characters) {
    bj::object row = entry.to_json();
    bool active =
        !active_key.empty() && entry.key == active_key && entry.session_id == active_session;
    // live and stale exclude each other, and both are false for a row that is not active. With the
    // latest snapshot 200 seconds old, the active row has live false and stale true; at 90 seconds
    // it is the reverse.
    row["live"] = active && active_recent;
    row["stale"] = active && !active_recent;
    // Rows are stored by key, so a later entry with the same key replaces an earlier one.
    characters[entry.key] = std::move(row);
  }

  bj::object lobby;
  // Depends on the count of valid lines alone, not on their age; log_recent below is the value
  // that uses the time.
  lobby["alive"] = result.valid_count > 0;
  lobby["valid"] = result.valid_count;
  lobby["malformed"] = result.malformed_count;
  lobby["invalid"] = result.invalid_count;
  lobby["ignored"] = result.ignored_count;
  lobby["latest"] = latest ? bj::value(*latest) : bj::value(nullptr);
  lobby["latest_valid_snapshot"] = copy_or_null(result.snapshot);
  lobby["latest_last_seen"] = result.latest_last_seen;
  lobby["log_last_seen"] = result.log_last_seen;
  // Judged from the log's own last-seen time, so it can be true while the active character is
  // stale.
  lobby["log_recent"] =
      !result.log_last_seen.empty() && last_seen_within_live_timeout(result.log_last_seen, now);
  lobby["valid_after_newest_failure"] = result.valid_after_newest_failure;
  lobby["latest_bridge_record"] = copy_or_null(result.latest_bridge_record);
  lobby["latest_bridge_last_seen"] = result.latest_bridge_last_seen;
  lobby["latest_goodbye_record"] = copy_or_null(result.latest_goodbye_record);
  lobby["session_phase"] = phase;
  lobby["session_ended"] = ended;
  lobby["active_character_key"] = active_key;
  lobby["characters"] = std::move(characters);
  return lobby;
}

bj::object scan_lobby(const std::string& log_path,
                      const bridge::SnapshotReadResult* snapshot_result, const time::Clock& clock) {
  if (snapshot_result) return lobby_from_read_result(*snapshot_result, local_now(clock));
  bridge::Reader reader;
  bridge::SnapshotReadResult result =
      reader.load_latest_snapshot_recent(log_path, MAX_LOBBY_LOG_BYTES);
  // The clock is read after the log, so the time spent reading counts towards the ages.
  return lobby_from_read_result(result, local_now(clock));
}

std::string tail_bytes(const std::string& path, std::uint64_t max_bytes) {
  std::optional<files::OpenFile> file = files::OpenFile::open(path);
  if (!file) return {};
  const std::uint64_t window = std::max<std::uint64_t>(max_bytes, 1024);
  const std::uint64_t size = file->status().size;
  // The comparison keeps the unsigned subtraction from wrapping on a short file. With 5000 bytes
  // and a window of 1024, reading starts at 3976.
  const std::uint64_t start = size > window ? size - window : 0;
  return file->read_at(start, window);
}

std::string tail_text(const std::string& path, std::size_t max_lines) {
  // The window can begin in the middle of a UTF-8 sequence, so decoding has to tolerate broken
  // leading bytes. The text must outlive lines, which holds views rather than copies.
  const std::string text = unicode::decode_utf8(tail_bytes(path, MAX_TEXT_TAIL_BYTES));
  std::vector<std::string_view> lines = bridge::split_lines(text);
  // With 100 lines and a maximum of 80, output starts at index 20; a maximum of 0 gives an empty
  // text.
  const std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    // The break goes before each line but the first, so the result gains no trailing newline.
    if (i > first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace velbrook::state
