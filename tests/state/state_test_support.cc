/*
 * Builds snapshots to feed the state store and reduces what is on disk to plain strings and maps
 * that tests can compare for equality. The state can be seen at two levels: folder contents as
 * file sizes and digests, and database contents as rows read through SQL. The SQL readers are
 * layered, with the single-column query at the bottom and the table and database dumps built from
 * it, and each query opens a connection of its own.
 */
#include "state_test_support.h"

#include "companion/common/files.h"
#include "companion/common/hash.h"

namespace velbrook::state_store::testing {

std::map<std::string, std::string> StateDir::folder_contents() const {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    std::string name = entry.path().string();
    if (!entry.is_regular_file()) {
      contents[name] = "<folder>";
      continue;
    }
    std::string bytes = files::read_bytes(name);
    // A connection that may not write leaves SQLite's shared-memory index and an empty log
    // behind when it closes; neither holds data, and the next writer rebuilds them.
    auto ends_with = [&](std::string_view suffix) {
      return name.size() > suffix.size() &&
             name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // A log that has bytes stays in the result, since it can hold committed changes not yet copied
    // into the database file.
    if (ends_with("-shm") || (bytes.empty() && ends_with("-wal"))) continue;
    contents[name] = std::to_string(bytes.size()) + " bytes, sha256 " + hash::sha256_hex(bytes);
  }
  return contents;
}

// Without an explicit hash, session and sequence make one: "s1" and 40 give "s1-40". Pass a hash
// to let snapshots with different sequences share one. An empty key leaves out the character and
// turns export_enabled off.
bj::object snapshot(const std::string& session_id, std::int64_t sequence,
                    const CharacterFields& character, const std::string& content_hash) {
  bj::object out{{"schema_version", 2},
                 {"addon", "Velbrook"},
                 {"record_type", "snapshot"},
                 {"session_id", session_id},
                 {"sequence", sequence},
                 {"snapshot_reason", "interval"},
                 {"content_hash", content_hash.empty() ? session_id + "-" + std::to_string(sequence)
                                                       : content_hash},
                 {"export_enabled", !character.key.empty()},
                 {"server", character.server}};
  if (!character.key.empty()) {
    out["character"] = bj::object{{"key", character.key},
                                  {"name", character.name},
                                  {"server", character.server},
                                  {"realm", character.realm},
                                  {"career_id", character.career_id},
                                  {"career_name", "whatever"},
                                  {"level", character.level},
                                  {"renown_rank", character.renown_rank}};
  }
  return out;
}

std::vector<std::string> column(const std::string& database, const std::string& sql) {
  Connection connection = Connection::open(database, 5000);
  Statement statement = connection.prepare(sql);
  std::vector<std::string> values;
  while (statement.step()) values.push_back(statement.is_null(0) ? "NULL" : statement.text(0));
  return values;
}

// A query without rows gives a marker of its own, so it stays apart from a row holding NULL.
std::string scalar(const std::string& database, const std::string& sql) {
  std::vector<std::string> values = column(database, sql);
  return values.empty() ? "<none>" : values.front();
}

std::vector<std::string> table_rows(const std::string& database, const std::string& table) {
  std::vector<std::string> columns =
      column(database, "SELECT name FROM pragma_table_info('" + table + "')");
  // Columns a and b become quote(a) || '|' || quote(b). Quoting turns NULL into the text NULL;
  // without it, one NULL column would make the whole joined row NULL. Sorting is by this joined
  // text, so a row starting with 10 comes before one starting with 9.
  std::string select;
  for (const auto& name : columns)
    select += (select.empty() ? "" : " || '|' || ") + ("quote(" + name + ")");
  return column(database, "SELECT " + select + " FROM " + table + " ORDER BY 1");
}

std::map<std::string, std::vector<std::string>> database_rows(const std::string& database) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& table : column(database,
                                         "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                         "name NOT LIKE 'sqlite_%' ORDER BY name"))
    out[table] = table_rows(database, table);
  return out;
}

}  // namespace velbrook::state_store::testing
