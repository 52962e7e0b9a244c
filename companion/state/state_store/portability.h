// Carrying the state store beyond one file: verified online backups and their restore, and the
// portable export of the streamer's own content (channels, characters, observed keys, approvals,
// category settings) with its import. Runtime evidence (sessions, observations, public states,
// publish and operator events) stays behind.
//
// These are free functions: backup and restore work on database files (a restore must run while
// no connection of any repository is open on the live file), export and import run inside the
// connection scopes of a repository. Backup and restore do their own file steps (status,
// folders, name reservation, the final rename) through an Env; the copies are SQLite's own I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "companion/common/json.h"
#include "companion/common/time.h"
#include "companion/platform/env.h"
#include "companion/state/state_store/repository.h"
#include "companion/state/state_store/sqlite.h"

namespace velbrook::state_store {

namespace bj = boost::json;

inline constexpr std::int64_t EXPORT_FORMAT = 2;
inline constexpr std::string_view PRE_RESTORE_LABEL = "pre-restore";
// The exported tables, which is also the order of an import.
inline constexpr std::string_view EXPORTED_TABLES[5] = {
    "channels", "characters", "observed_keys", "channel_characters", "publish_category_settings"};

struct BackupResult {
  std::string backup_path;
  std::uint64_t bytes = 0;
  std::int64_t schema_version = 0;
  std::string integrity;  // "ok"

  bj::object to_json() const;
};

struct RestoreResult {
  std::string restored_from;
  std::int64_t schema_version = 0;
  std::optional<std::string> pre_restore_backup;  // nothing when there was no live database

  bj::object to_json() const;
};

// Raises a corrupt Error unless integrity_check answers exactly one "ok" and
// foreign_key_check answers nothing; path is the name shown in the message.
void require_database_integrity(Connection& connection, const std::string& path);

// Creates path exclusively, or the first free name with -1, -2, ... inserted before its
// extension; returns the name taken. Raises FileError.
std::string reserve_unique_file(const std::string& path,
                                platform::Env& env = platform::Env::system());

// The backup file name for a time and an optional label:
// companion-state-YYYYMMDD-HHMMSSffffffZ[-label].sqlite3.
std::string backup_file_name(time::SystemTime when, const std::optional<std::string>& label);

// A verified copy of the database taken with the online backup, in backup_dir (default: "backups"
// beside the database, created when missing). A label holds only a-z, 0-9 and "-". A failure
// leaves no backup file behind.
BackupResult backup_database(const std::string& db_path,
                             const std::optional<std::string>& backup_dir = std::nullopt,
                             const std::optional<std::string>& label = std::nullopt,
                             const time::Clock& clock = time::system_clock(),
                             platform::Env& env = platform::Env::system());

// Verifies the backup, backs up the live database (label "pre-restore") when there is one, copies
// the backup to a staging file beside it, verifies that, and renames it over the live file; the
// live file's -wal and -shm go with it. Any failure before the rename leaves the live database
// untouched.
RestoreResult restore_database(const std::string& db_path, const std::string& backup_path,
                               const time::Clock& clock = time::system_clock(),
                               platform::Env& env = platform::Env::system());

// export_format, exported_utc, schema_version and the five tables, rows ordered by primary key,
// all read from one snapshot of the database.
bj::object export_streamer_content(StateStoreRepository& repository);

// Upserts every row of an export document in one write transaction and records a
// content_imported operator event; returns tables ({name: {upserted}}) and export_format. A
// malformed document, a document of another format or a row the schema refuses is rejected
// whole: an invalid argument for the document's shape, corrupt for a constraint.
bj::object import_streamer_content(StateStoreRepository& repository, const bj::value& document);

}  // namespace velbrook::state_store
