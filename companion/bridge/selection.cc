/*
 * Folds a log's lines, oldest first, into one SnapshotReadResult. add_lines feeds Walk::visit,
 * which asks the decode callback what a line is and then updates the counts, the newest records,
 * the last-seen times and the roster. The newest non-blank line stays behind as a copy until
 * another follows or finish runs, so a caller that skips finish loses that line. finish also
 * derives the two newest-line flags from recorded positions and moves the result out, so it is
 * called once, after the last batch.
 */
#include "companion/bridge/selection.h"

#include <algorithm>

#include "companion/bridge/log_framing.h"
#include "companion/common/unicode.h"

namespace velbrook::bridge {

namespace {

// Finds the entry by key or appends one, which keeps the roster in order of first appearance. A
// null name, server, realm, level or renown rank in the sample never wipes out a value already
// held.
void update_roster(std::vector<RosterEntry>& roster, const RosterEntry& sample,
                   const std::string& last_seen) {
  auto it = std::find_if(roster.begin(), roster.end(),
                         [&](const RosterEntry& e) { return e.key == sample.key; });
  // Placeholders are used only on first sight; a later sample with a real value replaces them
  // through take.
  auto or_default = [](const bj::value& v, bj::value fallback) {
    return v.is_null() ? fallback : v;
  };
  if (it == roster.end()) {
    RosterEntry entry;
    entry.key = sample.key;
    entry.name = or_default(sample.name, "unknown");
    entry.server = or_default(sample.server, "unknown");
    entry.realm = or_default(sample.realm, "unknown");
    entry.level = or_default(sample.level, 0);
    entry.renown_rank = or_default(sample.renown_rank, 0);
    roster.push_back(std::move(entry));
    // it was end() and push_back may have moved the vector's storage, so the iterator is taken
    // again before the shared updates below.
    it = roster.end() - 1;
  } else {
    // Most snapshots repeat what the roster holds: compare first, so a re-read allocates nothing.
    auto take = [](bj::value& held, const bj::value& seen) {
      if (!seen.is_null() && held != seen) held = seen;
    };
    take(it->name, sample.name);
    take(it->server, sample.server);
    take(it->realm, sample.realm);
    take(it->level, sample.level);
    take(it->renown_rank, sample.renown_rank);
  }
  // Unlike the fields above, these are overwritten by each sample as they stand.
  it->career_id = sample.career_id;
  it->career_name = sample.career_name;
  it->seen += 1;
  if (!last_seen.empty()) it->last_seen = last_seen;
  // The sample read last wins even when its number is lower than the one held; a negative number
  // leaves the held one alone.
  if (sample.latest_sequence >= 0) it->latest_sequence = sample.latest_sequence;
  it->session_id = sample.session_id;
}

}  // namespace

// The size test comes first, so an overlong line is never trimmed; it goes to visit and gets its
// status from decode.
bool is_blank_line(std::string_view line) {
  return line.size() <= MAX_LINE_BYTES && unicode::trim(line).empty();
}

struct Selection::Walk {
  Decode decode;
  std::string fallback_last_seen;
  SnapshotReadResult result;
  // Positions count non-blank lines only; they are compared, never shown.
  std::int64_t position = 0;
  // Each is -1 until such a line is met. newest_failure covers malformed and invalid lines,
  // newest_invalid only the latter.
  std::int64_t newest_valid = -1, newest_invalid = -1, newest_failure = -1;
  std::shared_ptr<const ParsedBridgeLine> latest;  // the line of result.snapshot
  std::string last_seen;                           // reused from line to line
  std::string held;                                // the newest non-blank line, not walked yet
  bool holding = false;

  // One non-blank line; last: no non-blank line follows it.
  void visit(std::string_view line, bool last) {
    const std::int64_t i = position++;
    textlog_last_seen_into(line, last_seen);
    // Only the last line may take the fallback: Reader passes the file's modification time, which
    // says nothing about when earlier lines were written.
    if (last_seen.empty() && last) last_seen = fallback_last_seen;
    if (!last_seen.empty()) result.log_last_seen = last_seen;

    auto parsed = decode(line);
    if (parsed->is_bridge_record) {
      // Set before the status is examined, so a bridge record that failed validation still becomes
      // the newest one. Its time replaces the older one even when empty.
      result.latest_bridge_record = parsed->decoded;
      result.latest_bridge_last_seen = last_seen;
      if (parsed->is_goodbye) result.latest_goodbye_record = parsed->decoded;
    }
    switch (parsed->snapshot_status) {
      case LineStatus::valid: {
        result.snapshot = parsed->snapshot;
        ++result.valid_count;
        newest_valid = i;
        latest = parsed;
        if (!last_seen.empty()) result.latest_last_seen = last_seen;
        if (parsed->roster_sample)
          update_roster(result.characters, *parsed->roster_sample, last_seen);
        break;
      }
      case LineStatus::malformed:
        ++result.malformed_count;
        newest_failure = i;
        break;
      case LineStatus::invalid:
        ++result.invalid_count;
        newest_invalid = i;
        newest_failure = i;
        break;
      case LineStatus::ignored: {
        ++result.ignored_count;
        // A keepalive of the shown snapshot's session moves its last-seen time on.
        if (!parsed->is_keepalive || !latest || parsed->session_id != latest->session_id ||
            last_seen.empty())
          break;
        result.latest_last_seen = last_seen;
        if (latest->character_key) {
          for (auto& entry : result.characters)
            if (entry.key == *latest->character_key) entry.last_seen = last_seen;
        }
        break;
      }
    }
  }
};

Selection::Selection(Decode decode, std::string fallback_last_seen)
    : walk_(std::make_unique<Walk>()) {
  walk_->decode = std::move(decode);
  walk_->fallback_last_seen = std::move(fallback_last_seen);
}

Selection::~Selection() = default;

// Blank lines at the end are cut off first, so a batch of blanks leaves the held line waiting. For
// batches {a, b} and {blank, c}, the first call visits a and holds b, the second visits b and
// holds c, and finish visits c as the last line.
void Selection::add_lines(std::span<const std::string_view> lines) {
  Walk& w = *walk_;
  std::size_t end = lines.size();
  while (end > 0 && is_blank_line(lines[end - 1])) --end;
  if (end == 0) return;
  if (w.holding) w.visit(w.held, false);
  for (std::size_t i = 0; i + 1 < end; ++i)
    if (!is_blank_line(lines[i])) w.visit(lines[i], false);
  // Copied, because the caller's views may be gone before the next batch arrives.
  w.held.assign(lines[end - 1]);
  w.holding = true;
}

SnapshotReadResult Selection::finish() {
  Walk& w = *walk_;
  if (w.holding) w.visit(w.held, true);
  w.holding = false;
  // With a valid line at 0 and an invalid one at 1, 1 > 0 gives true. A malformed line does not
  // count here, and with neither kind -1 > -1 gives false.
  w.result.newest_line_is_invalid = w.newest_invalid > w.newest_valid;
  // A log without any failure gives false, hence the test against 0.
  w.result.valid_after_newest_failure = w.newest_failure >= 0 && w.newest_valid > w.newest_failure;
  return std::move(w.result);
}

// The pointer leads into characters, so it lasts only while that vector is unchanged; an unknown
// key gives null.
const RosterEntry* SnapshotReadResult::character(std::string_view key) const {
  for (const auto& entry : characters)
    if (entry.key == key) return &entry;
  return nullptr;
}

bj::object SnapshotReadResult::to_json() const {
  auto record = [](const Record& r) {
    // Naming the default storage makes the copy independent of the memory resource that holds the
    // record.
    return r ? bj::value(*r, bj::storage_ptr()) : bj::value(nullptr);
  };
  bj::object out;
  out["snapshot"] = record(snapshot);
  out["valid_count"] = valid_count;
  out["malformed_count"] = malformed_count;
  out["invalid_count"] = invalid_count;
  out["ignored_count"] = ignored_count;
  out["newest_line_is_invalid"] = newest_line_is_invalid;
  out["valid_after_newest_failure"] = valid_after_newest_failure;
  out["latest_bridge_record"] = record(latest_bridge_record);
  out["latest_goodbye_record"] = record(latest_goodbye_record);
  out["latest_last_seen"] = latest_last_seen;
  out["log_last_seen"] = log_last_seen;
  out["latest_bridge_last_seen"] = latest_bridge_last_seen;
  bj::object roster;
  for (const auto& entry : characters) roster[entry.key] = entry.to_json();
  out["characters"] = std::move(roster);
  return out;
}

}  // namespace velbrook::bridge
