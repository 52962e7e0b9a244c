#include "companion/state/state_store/database.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <system_error>

#include "companion/common/files.h"
#include "companion/common/json.h"
#include "companion/common/resources.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/platform/env.h"

namespace velbrook::state_store {

namespace fs = std::filesystem;

namespace {

struct VersionMarkers {
  std::vector<std::string> tables;
  std::int64_t user = 0;
  std::int64_t schema = 0;
};

std::string database_label(Connection& connection, const std::optional<std::string>& state_file) {
  if (state_file) return *state_file;
  std::string name = connection.filename();
  return name.empty() ? ":memory:" : name;
}

[[noreturn]] void raise_reset_required(const std::string& file, std::int64_t user,
                                       std::optional<std::int64_t> schema) {
  if (schema) {
    throw MigrationError(fmt::format(
        "State database '{}' uses user_version {} and schema_version {}; expected {}. A "
        "pre-release state reset is required.",
        file, user, *schema, CURRENT_SCHEMA_VERSION));
  }
  throw MigrationError(
      fmt::format("State database '{}' uses user_version {}; expected {}. A pre-release state "
                  "reset is required.",
                  file, user, CURRENT_SCHEMA_VERSION));
}

// The three markers from one snapshot of the file. Read statement by statement, another process
// could commit its migration between them, and a half-old, half-new reading looks like a
// database that needs a reset.
VersionMarkers read_markers(Connection& connection, bool with_schema = true) {
  std::optional<Transaction> snapshot;
  if (!connection.in_transaction()) snapshot.emplace(connection, Transaction::Mode::deferred);
  VersionMarkers markers;
  markers.tables = user_table_names(connection);
  markers.user = user_version(connection);
  if (with_schema) markers.schema = schema_version(connection);
  if (snapshot) snapshot->commit();
  return markers;
}

// name matches ^\d{4}_.+\.sql$ as a whole.
std::optional<int> migration_version(const std::string& name) {
  constexpr std::string_view suffix = ".sql";
  if (name.size() < 4 + 1 + 1 + suffix.size()) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  }
  if (name[4] != '_') return std::nullopt;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
  if (name.find('\n') != std::string::npos) return std::nullopt;
  return std::stoi(name.substr(0, 4));
}

std::string four_digits(int version) { return fmt::format("{:04d}", version); }

void apply_migration(Connection& connection, const Migration& migration) {
  const std::string name = migration.path.filename().string();
  std::string script;
  try {
    script = files::read_bytes(migration.path.string());
  } catch (const std::exception&) {
    throw MigrationError("cannot read migration " + name);
  }
  if (!unicode::is_valid_utf8(script)) throw MigrationError("cannot read migration " + name);

  auto fail = [&](const std::string& reason) -> void {
    throw MigrationError(fmt::format("failed to apply migration {}: {}", name, reason));
  };

  // A statement ends at the first semicolon after which SQLite itself considers the text a
  // complete statement, so semicolons inside strings, comments and trigger bodies do not split it.
  std::string pending;
  for (char c : script) {
    pending.push_back(c);
    if (c != ';' || !sqlite3_complete(pending.c_str())) continue;
    char* error = nullptr;
    int rc = sqlite3_exec(connection.handle(), pending.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
      std::string reason = error ? error : sqlite3_errstr(rc);
      sqlite3_free(error);
      fail(reason);
    }
    pending.clear();
  }
  if (!unicode::trim(pending).empty()) fail("incomplete SQL statement");
  try {
    connection.run(
        "INSERT INTO schema_meta(key, value) VALUES('schema_version', ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        std::to_string(migration.version));
  } catch (const DatabaseError& e) {
    fail(e.what());
  }
}

// Switching a file that is not yet in write-ahead mode needs an exclusive lock, and SQLite
// answers "database is locked" at once instead of calling the busy handler when another
// connection holds any lock, which is what happens when two processes open a brand-new file at
// the same moment. Wait for it here as the busy timeout would.
void enable_write_ahead_log(Connection& connection, int timeout_ms) {
  static constexpr int DELAYS_MS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  int waited = 0;
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      connection.run("PRAGMA journal_mode = WAL");
      return;
    } catch (const DatabaseError& e) {
      if (e.primary_code() != SQLITE_BUSY || waited >= timeout_ms) throw;
      int delay = DELAYS_MS[std::min(attempt, std::size(DELAYS_MS) - 1)];
      delay = std::min(delay, timeout_ms - waited);
      sqlite3_sleep(delay);
      waited += delay;
    }
  }
}

}  // namespace

Connection connect_database(const std::string& database, std::int64_t busy_timeout_ms) {
  if (busy_timeout_ms < 0)
    throw Error(ErrorCode::invalid_argument, "busy_timeout_ms must be non-negative");
  const int timeout = static_cast<int>(std::min<std::int64_t>(busy_timeout_ms, INT32_MAX));
  // The busy wait is in place from the first statement on (the C call is what the busy_timeout
  // pragma does, without building SQL text from a number).
  Connection connection = Connection::open(database, timeout);
  connection.run("PRAGMA foreign_keys = ON");
  connection.set_busy_timeout(timeout);

  // The gate only reads. It runs before the switch to write-ahead logging, which rewrites the
  // file header, so that a refused database (or a file that is no database) stays as it was.
  VersionMarkers markers = read_markers(connection, false);
  bool refused = markers.tables.empty()
                     ? (markers.user != 0 && markers.user != CURRENT_SCHEMA_VERSION)
                     : markers.user != CURRENT_SCHEMA_VERSION;
  if (refused)
    raise_reset_required(database_label(connection, std::nullopt), markers.user, std::nullopt);
  enable_write_ahead_log(connection, timeout);
  return connection;
}

std::int64_t user_version(Connection& connection) {
  Statement statement = connection.prepare("PRAGMA user_version");
  return statement.step() ? statement.integer(0) : 0;
}

std::vector<std::string> user_table_names(Connection& connection) {
  Statement statement = connection.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND substr(name, 1, 7) <> 'sqlite_' "
      "ORDER BY name");
  std::vector<std::string> names;
  while (statement.step()) names.push_back(statement.text(0));
  return names;
}

std::int64_t schema_version(Connection& connection) {
  {
    Statement exists = connection.prepare(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_meta'");
    if (!exists.step()) return 0;
  }
  boost::json::value stored;
  try {
    Statement statement =
        connection.prepare("SELECT value FROM schema_meta WHERE key = 'schema_version'");
    if (!statement.step()) return 0;
    switch (statement.type(0)) {
      case SQLITE_NULL:
        stored = nullptr;
        break;
      case SQLITE_INTEGER:
        stored = statement.integer(0);
        break;
      case SQLITE_FLOAT:
        stored = statement.real(0);
        break;
      default:
        stored = statement.text(0);
        break;
    }
  } catch (const DatabaseError&) {
    throw MigrationError("schema_meta exists but cannot be read");
  }
  // Lenient reading tells an unconvertible value apart by giving two different fallbacks.
  std::int64_t low = value::to_int(stored, -1);
  std::int64_t high = value::to_int(stored, -2);
  if (stored.is_null() || low != high || low < 0)
    throw MigrationError("invalid schema_version value: " + json::literal(stored));
  return low;
}

std::vector<Migration> ordered_migrations(const fs::path& migrations_dir) {
  platform::Env& env = platform::Env::system();
  // A path that cannot be examined counts as missing, a folder that cannot be listed as empty.
  auto status = [&](const fs::path& path) {
    try {
      return env.file_status(path.string());
    } catch (const std::system_error&) {
      return platform::FileStatus{};
    }
  };
  if (!status(migrations_dir).is_folder)
    throw MigrationError("migrations directory does not exist: " + migrations_dir.string());
  std::vector<std::string> names;
  try {
    names = env.list_folder(migrations_dir.string());
  } catch (const std::system_error&) {
  }
  std::vector<fs::path> candidates;
  for (const std::string& name : names) {
    if (migration_version(name) && status(migrations_dir / name).is_regular)
      candidates.push_back(migrations_dir / name);
  }
  std::sort(candidates.begin(), candidates.end());

  std::map<int, fs::path> by_version;
  for (const auto& path : candidates) {
    std::string name = path.filename().string();
    int version = *migration_version(name);
    if (version == 0) throw MigrationError("migration versions must start at 0001: " + name);
    auto [it, inserted] = by_version.emplace(version, path);
    if (!inserted) {
      throw MigrationError(fmt::format("duplicate migration version {}: {}, {}",
                                       four_digits(version), it->second.filename().string(), name));
    }
  }
  if (by_version.empty())
    throw MigrationError("no NNNN_*.sql migrations found in " + migrations_dir.string());
  std::vector<std::string> missing;
  for (int version = 1; version <= by_version.rbegin()->first; ++version) {
    if (!by_version.count(version)) missing.push_back(four_digits(version));
  }
  if (!missing.empty())
    throw MigrationError(fmt::format("missing migration version(s): {}", fmt::join(missing, ", ")));
  std::vector<Migration> ordered;
  for (const auto& [version, path] : by_version) ordered.push_back({version, path});
  return ordered;
}

int run_migrations(Connection& connection, const fs::path& migrations_dir) {
  std::vector<Migration> migrations = ordered_migrations(migrations_dir);
  const int highest = migrations.back().version;
  if (highest != CURRENT_SCHEMA_VERSION)
    throw MigrationError(
        fmt::format("migration inventory must end at {}, got {}", CURRENT_SCHEMA_VERSION, highest));

  // Returns the version when the markers allow no migration, or nothing when the database is
  // empty and at user version 0.
  auto judge = [&](const VersionMarkers& markers) -> std::optional<int> {
    if (!markers.tables.empty()) {
      if (markers.user == highest && markers.schema == highest) return highest;
      raise_reset_required(database_label(connection, std::nullopt), markers.user, markers.schema);
    }
    if (markers.user != 0)
      raise_reset_required(database_label(connection, std::nullopt), markers.user, markers.schema);
    return std::nullopt;
  };

  if (auto current = judge(read_markers(connection))) return *current;

  Transaction transaction(connection, Transaction::Mode::immediate);
  // Judge again under the write lock: another process may have migrated the same new file
  // between the first look and the lock, and running the first script twice would fail.
  if (auto current = judge(read_markers(connection))) {
    transaction.commit();
    return *current;
  }
  for (const Migration& migration : migrations) apply_migration(connection, migration);
  transaction.commit();
  return highest;
}

void require_current_database(Connection& connection,
                              const std::optional<std::string>& state_file) {
  VersionMarkers markers = read_markers(connection);
  if (markers.tables.empty() || markers.user != CURRENT_SCHEMA_VERSION ||
      markers.schema != CURRENT_SCHEMA_VERSION)
    raise_reset_required(database_label(connection, state_file), markers.user, markers.schema);
}

fs::path migrations_directory() {
  return resources::resource_path("companion/state/state_store/migrations");
}

}  // namespace velbrook::state_store
