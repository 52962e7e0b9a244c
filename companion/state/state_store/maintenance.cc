/*
 * Keeps the store from growing without limit by deleting old rows and, once in a database's life,
 * rewriting a file that has become large. A housekeeping run checks its limits, trims observations
 * and publish events in one write scope, measures the file, and then decides about the shrink. The
 * shrink is governed by a marker row in schema_meta, which goes from absent to "started:" to
 * "completed:" and is shared by everything that opens the same database. Trimming recurs on each
 * run, while the marker lets the rewrite begin once.
 */
#include "companion/state/state_store/maintenance.h"

#include <chrono>
#include <stdexcept>

#include "companion/common/files.h"
#include "companion/state/state_store/connection_scopes.h"

namespace velbrook::state_store {

namespace {

// A row goes only when it is both beyond the group's row limit and older than the cutoff. With 200
// rows and 48 hours, a group of 250 rows from today loses nothing, and neither does a group of 150
// very old rows. Rows that a snapshot or a current state points to stay, but still take up a rank.
// The times are compared as text, so the cutoff must have the format of the stored ones.
std::int64_t trim_observations(Connection& connection, std::int64_t rows_per_group,
                               const std::string& cutoff) {
  // A retention group is the key's character, else the key, else all keyless observations; the
  // prefixes keep a key from ever landing in a character's group.
  connection.run(
      "DELETE FROM addon_observations WHERE rowid IN ("
      "  SELECT ranked.rowid FROM ("
      "    SELECT o.rowid AS rowid, o.observation_id AS observation_id, o.observed_utc AS "
      "observed_utc, "
      "           ROW_NUMBER() OVER ("
      "             PARTITION BY CASE WHEN k.character_id IS NOT NULL THEN 'c:' || k.character_id "
      "                               WHEN o.observed_key IS NOT NULL THEN 'k:' || o.observed_key "
      "                               ELSE '' END "
      "             ORDER BY o.observed_utc DESC, o.sequence DESC, o.rowid DESC) AS rank "
      "    FROM addon_observations o LEFT JOIN observed_keys k ON k.observed_key = o.observed_key"
      "  ) ranked "
      "  WHERE ranked.rank > ? AND ranked.observed_utc < ? "
      "    AND NOT EXISTS (SELECT 1 FROM public_state_snapshots p "
      "                    WHERE p.source_observation_id = ranked.observation_id) "
      "    AND NOT EXISTS (SELECT 1 FROM current_character_state s "
      "                    WHERE s.latest_observation_id = ranked.observation_id))",
      rows_per_group, cutoff);
  return connection.changes();
}

// SQLite takes an OFFSET only after a LIMIT, and -1 means no limit, so the subquery yields
// everything after the newest keep rows. With 5003 events and keep at 5000, the 3 oldest are
// deleted; rowid settles equal times.
std::int64_t trim_publish_events(Connection& connection, std::int64_t keep) {
  connection.run(
      "DELETE FROM publish_events WHERE rowid IN ("
      "  SELECT rowid FROM publish_events ORDER BY created_utc DESC, rowid DESC LIMIT -1 OFFSET ?)",
      keep);
  return connection.changes();
}

// The write-ahead log counts too, because recent pages may still be there and not in the main
// file. A file that does not exist adds nothing.
std::int64_t database_size(const std::string& path) {
  std::int64_t size = 0;
  for (const std::string& file : {path, path + "-wal"}) {
    files::FileStatus status = files::status(file);
    if (status.exists) size += static_cast<std::int64_t>(status.size);
  }
  return size;
}

}  // namespace

std::int64_t Maintenance::purge_publish_events(std::int64_t max_rows) {
  if (max_rows < 1) throw Error(ErrorCode::invalid_argument, "max_rows must be positive");
  return scopes_.write_scope(
      [&](Connection& connection) { return trim_publish_events(connection, max_rows); });
}

bj::object Maintenance::run_housekeeping(std::optional<time::SystemTime> now,
                                         std::int64_t observation_rows_per_character,
                                         std::int64_t observation_hours,
                                         std::int64_t publish_event_rows,
                                         std::int64_t vacuum_threshold_bytes) {
  // The limits are checked before the lock and the first write, so a refused call changes nothing.
  if (observation_rows_per_character < 1)
    throw Error(ErrorCode::invalid_argument, "observation_rows_per_character must be positive");
  if (observation_hours < 0)
    throw Error(ErrorCode::invalid_argument, "observation_hours must be non-negative");
  if (publish_event_rows < 1)
    throw Error(ErrorCode::invalid_argument, "publish_event_rows must be positive");
  if (vacuum_threshold_bytes < 0)
    throw Error(ErrorCode::invalid_argument, "vacuum_threshold_bytes must be non-negative");
  // One reference time serves the cutoff and both marker texts. At noon on Wednesday, 48 hours put
  // the cutoff at noon on Monday; 0 hours leave only the row limit to protect older rows.
  const time::SystemTime reference = now.value_or(scopes_.clock().now());
  const std::string reference_text = time::utc_text(reference);
  const std::string cutoff = time::utc_text(reference - std::chrono::hours(observation_hours));

  // Held until the function returns, so a second run on this object waits for the shrink as well.
  std::lock_guard<std::mutex> lock(housekeeping_lock_);
  auto [observations_deleted, events_deleted] = scopes_.write_scope([&](Connection& connection) {
    std::int64_t observations =
        trim_observations(connection, observation_rows_per_character, cutoff);
    return std::pair(observations, trim_publish_events(connection, publish_event_rows));
  });

  // Measured after the trim and before the shrink, and this is the figure returned even when the
  // shrink then makes the file smaller.
  const std::int64_t size = database_size(scopes_.database_path());
  bool attempted = false, completed = false;
  if (size >= vacuum_threshold_bytes) {
    // The marker is written before the shrink: a shrink that fails is never tried again, so a
    // database that cannot be rewritten does not pay for a failed rewrite on every run.
    attempted = scopes_.write_scope([&](Connection& connection) {
      if (connection.query("SELECT 1 FROM schema_meta WHERE key = ?", RETENTION_VACUUM_MARKER)
              .step())
        return false;
      connection.run("INSERT INTO schema_meta(key, value) VALUES(?, ?)", RETENTION_VACUUM_MARKER,
                     "started:" + reference_text);
      return true;
    });
  }
  if (attempted) {
    {
      // VACUUM cannot run inside a transaction, so it gets a connection of its own instead of a
      // write scope. With write-ahead logging the rewritten pages land in the log first; the
      // checkpoint moves them to the main file and cuts the log to zero length.
      Connection connection = scopes_.open_connection();
      connection.run("VACUUM");
      Statement checkpoint = connection.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      while (checkpoint.step()) {
      }
    }
    // Reached only when the shrink raised nothing, so a marker that still begins with "started:"
    // means the rewrite did not get this far.
    scopes_.write_scope([&](Connection& connection) {
      connection.run("UPDATE schema_meta SET value = ? WHERE key = ?",
                     "completed:" + reference_text, RETENTION_VACUUM_MARKER);
    });
    completed = true;
  }
  return bj::object{{"addon_observations_deleted", observations_deleted},
                    {"publish_events_deleted", events_deleted},
                    {"database_size_bytes", size},
                    {"vacuum_attempted", attempted},
                    {"vacuum_completed", completed}};
}

}  // namespace velbrook::state_store
