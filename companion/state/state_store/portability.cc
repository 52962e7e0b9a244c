/*
 * Copies the whole store between files and moves the streamer's own tables in and out as a JSON
 * document. Backup and restore share one pattern: reserve a new file name, fill the file with an
 * online copy, check it, and remove it if anything fails. Restore adds a staging file that
 * replaces the live one by a rename, after backing up what was there. Export and import take their
 * column lists from the database schema, so both follow the tables as they are. Import checks the
 * entire document before its first write, and the later steps depend on those checks.
 */
#include "companion/state/state_store/portability.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "companion/base/errors.h"
#include "companion/bridge/publish_categories.h"
#include "companion/common/files.h"
#include "companion/common/value.h"
#include "companion/platform/env.h"
#include "companion/platform/platform.h"
#include "companion/state/state_store/conventions.h"
#include "companion/state/state_store/database.h"
#include "companion/state/state_store/store_internal.h"

namespace velbrook::state_store {

namespace fs = std::filesystem;

namespace {

// Far more than two backups in one microsecond will ever need, yet a bound: a folder that
// refuses every name must fail instead of looping.
constexpr int MAX_RESERVATION_ATTEMPTS = 10000;
// Reserved files are then written by SQLite: they get what any new file gets under the umask.
constexpr unsigned RESERVED_FILE_MODE = 0666;

// The label becomes part of a file name, so this narrow set keeps out path separators, dots and
// spaces. An empty label is refused because the name would end in a bare hyphen.
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Files left behind after a failure are removed where possible; the failure is what counts.
void remove_quietly(const std::string& path, platform::Env& env) noexcept {
  try {
    env.remove_file(path);
  } catch (const std::system_error&) {
  }
}

// The database file's companions: SQLite keeps them beside it under the same name.
void remove_with_companions(const std::string& path, platform::Env& env) noexcept {
  for (const char* suffix : {"", "-wal", "-shm"}) remove_quietly(path + suffix, env);
}

// A path without a folder part has an empty parent, which means the working directory and needs no
// creating.
void create_folders(const fs::path& folder, platform::Env& env) {
  if (folder.empty()) return;
  try {
    env.create_folders(folder.string());
  } catch (const std::system_error& e) {
    throw FileError(fmt::format("cannot create {}: {}", folder.string(), e.code().message()));
  }
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A quote inside the name is doubled, as SQL requires: a"b becomes "a""b".
std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

struct TableColumns {
  std::vector<std::string> names;  // in the table's column order
  std::vector<std::string> key;    // primary-key columns in key order
};

// Column names come from the database's own schema, never from a document, so the statements
// built from them below cannot be steered by what is imported.
TableColumns table_columns(Connection& connection, std::string_view table) {
  // The pk column is 0 outside the primary key and otherwise the column's place in it, counted
  // from 1. For columns a (pk 2), b (pk 1) and c (pk 0), names is a, b, c while key is b, a. The
  // sort on the position is what produces key order.
  Statement statement =
      connection.query("SELECT name, pk FROM pragma_table_info(?) ORDER BY cid", table);
  TableColumns columns;
  std::vector<std::pair<std::int64_t, std::string>> key;
  while (statement.step()) {
    columns.names.push_back(statement.text(0));
    if (std::int64_t position = statement.integer(1); position > 0)
      key.emplace_back(position, statement.text(0));
  }
  std::sort(key.begin(), key.end());
  for (auto& [position, name] : key) columns.key.push_back(std::move(name));
  // A table that does not exist gives no rows here and ends in this same error. Export needs the
  // key for its ORDER BY and import for its ON CONFLICT, so neither can go on without one.
  if (columns.key.empty())
    throw Error(ErrorCode::corrupt, fmt::format("table {} has no primary key", table));
  return columns;
}

std::string column_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& name : names) quoted.push_back(quoted_identifier(name));
  return fmt::format("{}", fmt::join(quoted, ", "));
}

// Works on the type of the stored value, not the declared type of the column, since SQLite lets
// the two differ. Whatever is not null, an integer or a float is read as text.
bj::value column_value(const Statement& statement, int column) {
  switch (statement.type(column)) {
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_INTEGER:
      return statement.integer(column);
    case SQLITE_FLOAT:
      return statement.real(column);
    default:
      return bj::string(statement.text(column));
  }
}

bool is_exported_table(std::string_view name) {
  return std::find(std::begin(EXPORTED_TABLES), std::end(EXPORTED_TABLES), name) !=
         std::end(EXPORTED_TABLES);
}

bool is_publish_category(const bj::value* category) {
  if (!category || !category->is_string()) return false;
  std::string_view name = category->get_string();
  const auto& all = bridge::PUBLISH_CATEGORIES;
  return std::find(std::begin(all), std::end(all), name) != std::end(all);
}

// What a column may receive from a document: the kinds the export writes (text, integer, null),
// plus numbers and booleans, which bind as SQLite numbers.
bool bindable(const bj::value& value) {
  // SQLite integers are signed 64-bit numbers: 9223372036854775807 is accepted and
  // 9223372036854775808 is refused, where a cast would turn it negative. Arrays and objects fail
  // the test below.
  if (value.is_uint64())
    return value.get_uint64() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return value.is_null() || value.is_string() || value.is_int64() || value.is_double() ||
         value.is_bool();
}

// Expects a value that passed bindable. That makes the unsigned cast exact and leaves a boolean as
// the only kind that can reach the last branch.
void bind_value(Statement& statement, int index, const bj::value& value) {
  if (value.is_null())
    statement.bind(index, Null{});
  else if (value.is_string())
    statement.bind(index, std::string_view(value.get_string()));
  else if (value.is_int64())
    statement.bind(index, value.get_int64());
  else if (value.is_uint64())
    statement.bind(index, static_cast<std::int64_t>(value.get_uint64()));
  else if (value.is_double())
    statement.bind(index, value.get_double());
  else
    statement.bind(index, value.get_bool());
}

// The row must name exactly the table's columns, no fewer and no more. A missing column is thus an
// error and not a silent null, and the later lookups with at() find each column. The sets are
// sorted, so the first name reported is the first in alphabetical order.
void check_row(std::string_view table, const bj::value& row, const TableColumns& columns) {
  if (!row.is_object())
    throw Error(ErrorCode::invalid_argument, fmt::format("table {} row must be a dict", table));
  const bj::object& object = row.get_object();
  std::set<std::string> expected(columns.names.begin(), columns.names.end());
  std::set<std::string> given;
  for (const auto& member : object) given.emplace(member.key());
  for (const auto& column : expected) {
    if (!given.count(column))
      throw Error(ErrorCode::invalid_argument,
                  fmt::format("table {} missing column {}", table, column));
  }
  for (const auto& column : given) {
    if (!expected.count(column))
      throw Error(ErrorCode::invalid_argument,
                  fmt::format("table {} extra column {}", table, column));
  }
  // Checked here so that an unsupported category is reported as a bad document before anything is
  // written.
  if (table == "publish_category_settings" && !is_publish_category(object.if_contains("category")))
    throw Error(ErrorCode::invalid_argument,
                "table publish_category_settings category is not supported");
  for (const auto& column : columns.names) {
    if (!bindable(object.at(column)))
      throw Error(ErrorCode::invalid_argument,
                  fmt::format("table {} column {} must be text, a number or null", table, column));
  }
}

// One statement is prepared and reused for all rows. For a table t with key a and another column b
// it reads INSERT INTO "t"("a", "b") VALUES(?, ?) ON CONFLICT("a") DO UPDATE SET "b" =
// excluded."b". An update in place keeps the existing row, whereas INSERT OR REPLACE would delete
// it first and so disturb rows that refer to it. When a key occurs twice in the document, the
// later row wins.
void upsert_rows(Connection& connection, std::string_view table, const TableColumns& columns,
                 const bj::array& rows) {
  std::vector<std::string> placeholders(columns.names.size(), "?");
  std::vector<std::string> updates;
  for (const auto& name : columns.names) {
    if (std::find(columns.key.begin(), columns.key.end(), name) == columns.key.end())
      updates.push_back(fmt::format("{0} = excluded.{0}", quoted_identifier(name)));
  }
  std::string sql = fmt::format("INSERT INTO {}({}) VALUES({}) ON CONFLICT({}) ",
                                quoted_identifier(table), column_list(columns.names),
                                fmt::join(placeholders, ", "), column_list(columns.key));
  // When all columns belong to the key there is nothing to update, and SET with an empty list
  // would not parse.
  sql += updates.empty() ? "DO NOTHING" : fmt::format("DO UPDATE SET {}", fmt::join(updates, ", "));
  Statement statement = connection.prepare(sql);
  for (const bj::value& row : rows) {
    const bj::object& object = row.get_object();
    // SQLite refuses new bindings on a statement that has been stepped and not reset. Bind
    // positions count from 1, unlike result columns, which count from 0.
    statement.reset();
    for (std::size_t i = 0; i < columns.names.size(); ++i)
      bind_value(statement, static_cast<int>(i + 1), object.at(columns.names[i]));
    try {
      statement.run();
    } catch (const DatabaseError& e) {
      // Only a broken constraint says something about the imported data. Other failures, such as a
      // busy database or a full disk, keep their own error.
      if (e.primary_code() != SQLITE_CONSTRAINT) throw;
      throw Error(ErrorCode::corrupt,
                  fmt::format("integrity error importing table {}: {}", table, e.what()));
    }
  }
}

}  // namespace

bj::object BackupResult::to_json() const {
  return {{"backup_path", backup_path},
          {"bytes", bytes},
          {"schema_version", schema_version},
          {"integrity", integrity}};
}

bj::object RestoreResult::to_json() const {
  bj::object out{{"restored_from", restored_from}, {"schema_version", schema_version}};
  // The key is present in both cases, with a JSON null when no live database existed.
  out["pre_restore_backup"] =
      pre_restore_backup ? bj::value(*pre_restore_backup) : bj::value(nullptr);
  return out;
}

// Two checks are needed because integrity_check looks at the file's structure and does not report
// foreign key errors. Both read the whole database, so the time taken grows with its size.
void require_database_integrity(Connection& connection, const std::string& path) {
  std::vector<std::string> results;
  {
    Statement statement = connection.prepare("PRAGMA integrity_check");
    while (statement.step()) results.push_back(statement.text(0));
  }
  // A sound database answers with the single row "ok"; otherwise there is a row for each problem
  // found. No answer at all counts as a failure too.
  if (results.size() != 1 || ascii_lower(results.front()) != "ok") {
    std::string detail =
        results.empty() ? "no result" : fmt::format("{}", fmt::join(results, "; "));
    throw Error(ErrorCode::corrupt,
                fmt::format("database integrity_check failed for {}: {}", path, detail));
  }
  std::vector<std::string> violations;
  Statement statement = connection.prepare("PRAGMA foreign_key_check");
  while (statement.step()) {
    // table, rowid, parent table, foreign key number
    violations.push_back(fmt::format("{}:{}:{}:{}", statement.text(0), statement.text(1),
                                     statement.text(2), statement.text(3)));
  }
  if (!violations.empty()) {
    throw Error(ErrorCode::corrupt, fmt::format("database foreign_key_check failed for {}: {}",
                                                path, fmt::join(violations, "; ")));
  }
}

// For a.sqlite3 the names tried are a.sqlite3, a-1.sqlite3, a-2.sqlite3 and so on. A name already
// taken leads to the next attempt, while a system error ends the search at once. The file returned
// exists and is empty, which SQLite accepts as a new database; the caller must remove it if its
// work fails.
std::string reserve_unique_file(const std::string& path, platform::Env& env) {
  const fs::path target(path);
  const fs::path folder = target.parent_path();
  const std::string stem = target.stem().string();
  const std::string extension = target.extension().string();
  for (int attempt = 0; attempt < MAX_RESERVATION_ATTEMPTS; ++attempt) {
    std::string candidate =
        attempt == 0 ? path : (folder / fmt::format("{}-{}{}", stem, attempt, extension)).string();
    // Created here or not at all, so two writers racing for one name never share a file.
    try {
      if (env.create_new_file(candidate, RESERVED_FILE_MODE)) return candidate;
    } catch (const std::system_error& e) {
      throw FileError(fmt::format("cannot create {}: {}", candidate, e.code().message()));
    }
  }
  throw FileError("no free file name for " + path);
}

std::string backup_file_name(time::SystemTime when, const std::optional<std::string>& label) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<microseconds>(when.time_since_epoch());
  auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  auto micros = since_epoch - seconds;
  // duration_cast rounds toward zero, so a time before 1970 leaves a negative remainder. A quarter
  // second before the epoch gives 0 seconds and -250000 microseconds, which becomes -1 second and
  // 750000.
  if (micros.count() < 0) {
    micros += std::chrono::seconds(1);
    seconds -= std::chrono::seconds(1);
  }
  std::tm utc = platform::utc_time(static_cast<std::time_t>(seconds.count()));
  // Fields of fixed width in UTC, from year down to microsecond, make the names sort by time as
  // plain text.
  std::string name = fmt::format("companion-state-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}{:06d}Z",
                                 utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                 utc.tm_min, utc.tm_sec, static_cast<long long>(micros.count()));
  if (label) name += "-" + *label;
  return name + ".sqlite3";
}

BackupResult backup_database(const std::string& db_path,
                             const std::optional<std::string>& backup_dir,
                             const std::optional<std::string>& label, const time::Clock& clock,
                             platform::Env& env) {
  // Opening a database creates the file when it is absent, so without this check a mistyped path
  // would yield a backup of an empty database.
  if (!files::status(db_path, env).exists) throw FileError("database does not exist: " + db_path);
  if (label && !valid_label(*label))
    throw Error(ErrorCode::invalid_argument,
                "label must contain only lowercase letters, digits, and hyphens");

  const fs::path folder =
      backup_dir ? fs::path(*backup_dir) : fs::path(db_path).parent_path() / "backups";
  create_folders(folder, env);
  // The name is claimed before the copy starts. From here on the file belongs to this call, which
  // is why the handler below may delete it.
  const std::string reserved =
      reserve_unique_file((folder / backup_file_name(clock.now(), label)).string(), env);

  BackupResult result;
  result.backup_path = reserved;
  try {
    {
      // The live side goes through the version gate, so a database of an unsupported version is
      // refused here. The block closes both connections, and the checks then run on the copy as it
      // is read back from its file.
      Connection live = connect_database(db_path);
      Connection copy = Connection::open(reserved, DEFAULT_BUSY_TIMEOUT_MS);
      online_backup(live, copy);
    }
    Connection copy = Connection::open(reserved, DEFAULT_BUSY_TIMEOUT_MS);
    require_database_integrity(copy, reserved);
    result.schema_version = schema_version(copy);
  } catch (...) {
    remove_with_companions(reserved, env);
    throw;
  }
  result.bytes = files::status(reserved, env).size;
  // Any other outcome has already left through an exception, so the value can be fixed.
  result.integrity = "ok";
  return result;
}

RestoreResult restore_database(const std::string& db_path, const std::string& backup_path,
                               const time::Clock& clock, platform::Env& env) {
  if (!files::status(backup_path, env).exists)
    throw FileError("backup does not exist: " + backup_path);
  {
    // The backup is checked before the live database is touched or a new file is made, so an
    // unusable backup costs nothing.
    Connection backup = Connection::open(backup_path, DEFAULT_BUSY_TIMEOUT_MS);
    require_database_integrity(backup, backup_path);
    require_current_database(backup, backup_path);
  }

  RestoreResult result;
  result.restored_from = backup_path;
  // This backup goes to the default folder beside the database. If it fails, the restore ends here
  // with the live file still in place.
  if (files::status(db_path, env).exists)
    result.pre_restore_backup =
        backup_database(db_path, std::nullopt, std::string(PRE_RESTORE_LABEL), clock, env)
            .backup_path;

  const fs::path live(db_path);
  const fs::path folder = live.parent_path();
  create_folders(folder, env);
  // The staging file is in the live file's own folder because a rename replaces a file in one step
  // only within a single file system.
  const std::string staging = reserve_unique_file(
      (folder / ("." + live.filename().string() + ".restore-" + new_id() + ".sqlite3")).string(),
      env);
  try {
    {
      Connection source = Connection::open(backup_path, DEFAULT_BUSY_TIMEOUT_MS);
      // The reserved file is still empty, with no tables and user version 0, which the version
      // gate accepts. The gate has therefore said nothing about the copied content, and the checks
      // after the copy are needed.
      Connection copy = connect_database(staging);
      online_backup(source, copy);
      require_current_database(copy, staging);
      result.schema_version = schema_version(copy);
      require_database_integrity(copy, staging);
      // Everything into the main file: the rename below carries only that file.
      copy.run("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // Both connections are closed by now, so SQLite holds no open handle on the staging file while
    // it is renamed.
    env.replace_file(staging, db_path);
    // The rename changes the folder's entry, and syncing the folder is what makes that change
    // survive a power loss.
    env.sync_folder(folder.string());
  } catch (const std::system_error& e) {
    remove_with_companions(staging, env);
    throw FileError(fmt::format("cannot replace {}: {}", db_path, e.what()));
  } catch (...) {
    remove_with_companions(staging, env);
    throw;
  }
  // The old log and index belong to the file that was replaced; left beside the new one, SQLite
  // would read the old file's pages into it.
  for (const char* suffix : {"-wal", "-shm"}) remove_quietly(db_path + suffix, env);
  // The main staging file took the live name in the rename, so what can remain under the staging
  // name is its log and index.
  remove_with_companions(staging, env);
  return result;
}

bj::object export_streamer_content(StateStoreRepository& repository) {
  const std::string now = repository.now_utc();
  return repository.read_scope([&](Connection& connection) {
    // One read transaction for all five tables: an approval read after its character was
    // written elsewhere would otherwise make a document that cannot be imported.
    Transaction snapshot(connection, Transaction::Mode::deferred);
    bj::object tables;
    for (std::string_view table : EXPORTED_TABLES) {
      // Since the columns come from the schema, a new column enters the export without a change
      // here. Import then refuses documents written before it, because check_row finds the column
      // missing.
      TableColumns columns = table_columns(connection, table);
      // Ordering by primary key makes equal content give the same rows in the same order, whatever
      // order they were inserted in.
      Statement statement = connection.prepare(
          fmt::format("SELECT {} FROM {} ORDER BY {}", column_list(columns.names),
                      quoted_identifier(table), column_list(columns.key)));
      bj::array rows;
      while (statement.step()) {
        bj::object row;
        for (std::size_t i = 0; i < columns.names.size(); ++i)
          row[columns.names[i]] = column_value(statement, static_cast<int>(i));
        rows.push_back(std::move(row));
      }
      tables[table] = std::move(rows);
    }
    bj::object document{{"export_format", EXPORT_FORMAT},
                        {"exported_utc", now},
                        {"schema_version", schema_version(connection)},
                        {"tables", std::move(tables)}};
    snapshot.commit();
    return document;
  });
}

bj::object import_streamer_content(StateStoreRepository& repository, const bj::value& document) {
  // The checks up to the write scope need no database, so a document of the wrong shape is refused
  // without taking the write lock.
  if (!document.is_object()) throw Error(ErrorCode::invalid_argument, "document must be a dict");
  const bj::value* format = value::member(document, "export_format");
  if (!value::is_number(format) || value::number_of(*format) != static_cast<double>(EXPORT_FORMAT))
    throw Error(ErrorCode::invalid_argument, "unsupported export_format");
  const bj::value* tables_value = value::member(document, "tables");
  if (!tables_value || !tables_value->is_object())
    throw Error(ErrorCode::invalid_argument, "tables must be a dict");
  const bj::object& tables = tables_value->get_object();
  for (const auto& member : tables) {
    if (!is_exported_table(member.key()))
      throw Error(ErrorCode::invalid_argument,
                  fmt::format("unknown table {}", std::string_view(member.key())));
  }
  // With the loop above, this means the document holds exactly the exported tables. A table
  // without content must appear as an empty list, and the lookups by name below cannot miss.
  for (std::string_view table : EXPORTED_TABLES) {
    if (!tables.contains(table))
      throw Error(ErrorCode::invalid_argument, fmt::format("missing table {}", table));
  }

  const std::string now = repository.now_utc();
  return repository.write_scope([&](Connection& connection) {
    // The first pass checks all rows of all tables and keeps the columns it read; the second pass
    // writes. A bad row in the last table is thus found before the first table is changed. The
    // transparent comparison lets the map be searched with a string_view.
    std::map<std::string, TableColumns, std::less<>> columns_of;
    bj::object counts;
    for (const auto& member : tables) {
      std::string_view table = member.key();
      if (!member.value().is_array())
        throw Error(ErrorCode::invalid_argument,
                    fmt::format("table {} rows must be a list", table));
      TableColumns columns = table_columns(connection, table);
      for (const bj::value& row : member.value().get_array()) check_row(table, row, columns);
      columns_of.emplace(std::string(table), std::move(columns));
    }
    // Writing follows the fixed table order and not the document's. Foreign keys are enforced, so
    // channels and characters have to be there before the approvals that join them.
    for (std::string_view table : EXPORTED_TABLES) {
      const bj::array& rows = tables.at(table).get_array();
      // Counts the rows given, not the rows changed: 3 rows that match what is stored still report
      // 3.
      counts[table] = bj::object{{"upserted", static_cast<std::int64_t>(rows.size())}};
      if (!rows.empty()) upsert_rows(connection, table, columns_of.find(table)->second, rows);
    }
    // The event takes a copy of the counts, so it has to be built before they are moved into the
    // result below.
    bj::object event{
        {"event_type", "content_imported"}, {"tables", counts}, {"export_format", EXPORT_FORMAT}};
    // Recorded in the same write scope as the rows, so the import and its event are kept or rolled
    // back together.
    insert_operator_event(connection, std::nullopt, std::nullopt, "content_imported", event, now);
    return bj::object{{"tables", std::move(counts)}, {"export_format", EXPORT_FORMAT}};
  });
}

}  // namespace velbrook::state_store
