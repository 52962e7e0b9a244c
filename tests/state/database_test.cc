#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "companion/state/state_store/conventions.h"
#include "companion/state/state_store/database.h"
#include "companion/state/state_store/store_internal.h"
#include "state_test_support.h"

namespace velbrook::state_store {
namespace {

using testing::StateDir;
namespace fs = std::filesystem;

// Builds the expected refusal text. The short form belongs to a refusal on connecting, which knows
// only user_version; the long form belongs to the repository, which has read schema_version too.
std::string reset_message(const std::string& file, int user,
                          std::optional<int> schema = std::nullopt) {
  // Asks whether a value is present, not whether it is nonzero: a schema of 0 still gives the long
  // form with "schema_version 0".
  if (schema) {
    return "State database '" + file + "' uses user_version " + std::to_string(user) +
           " and schema_version " + std::to_string(*schema) +
           "; expected 1. A pre-release state reset is required.";
  }
  return "State database '" + file + "' uses user_version " + std::to_string(user) +
         "; expected 1. A pre-release state reset is required.";
}

// Catches just the named type, so an exception of an unrelated type escapes and fails the test. An
// action that throws nothing yields a text that matches none of the expected messages.
template <class Error, class Action>
std::string error_text(Action&& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// The temporary stream is closed at the end of the statement, so the bytes are written out before
// the caller opens the file. An existing file is replaced, and binary mode keeps line ends as
// given.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

using Database = StateDir;

TEST_F(Database, NewFileIsMigratedWithEveryTableAndBothMarkers) {
  StateStoreRepository repository(path());
  Connection connection = connect_database(path());
  EXPECT_EQ(user_version(connection), 1);
  EXPECT_EQ(schema_version(connection), 1);
  // The whole list is compared, in alphabetical order, so a migration that adds, drops or renames
  // a table has to change it too.
  EXPECT_EQ(
      user_table_names(connection),
      (std::vector<std::string>{"addon_observations", "addon_sessions", "channel_characters",
                                "channels", "characters", "current_character_state",
                                "observed_keys", "operator_events", "public_state_snapshots",
                                "publish_category_settings", "publish_events", "schema_meta"}));
  // WAL mode is stored in the file, so a separate plain connection sees it. Foreign key
  // enforcement is a setting of each connection and has to be switched on every time one is
  // opened.
  EXPECT_EQ(testing::scalar(path(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(testing::scalar(path(), "PRAGMA foreign_keys"),
            "0");  // a plain connection: off by default
  Statement fk = connection.prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk.step());
  EXPECT_EQ(fk.integer(0), 1);
  EXPECT_NO_THROW(require_current_database(connection));
  StateStoreRepository reopened(path());  // a current file opens as it is
}

// Each case prepares a file, then opens it; refusals name the file and change nothing on disk.
struct GateCase {
  // Becomes the suffix of the test name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::function<void(Connection&)> prepare;
  // With refused_on_connect both connect_database and the repository throw the short message. With
  // refused_by_repository connecting succeeds and just the constructor throws, with the long one.
  enum { opens, refused_on_connect, refused_by_repository } outcome;
  // The user_version named in the refusal, which the file must still hold afterwards.
  int user;
  // Read for refused_by_repository alone; 0 means that no schema_version was found.
  std::optional<int> schema;
};

class VersionGate : public StateDir, public ::testing::WithParamInterface<GateCase> {};

TEST_P(VersionGate, OpensOrRefusesWithTheResetMessage) {
  const GateCase& c = GetParam();
  {
    // A raw connection skips the version gate, so it can produce files that connect_database would
    // refuse. The block closes it before the folder is recorded, which keeps its own side files
    // out of the comparison.
    Connection raw = Connection::open(path(), 5000);
    c.prepare(raw);
  }
  auto before = folder_contents();
  std::string file = path();
  switch (c.outcome) {
    case GateCase::opens:
      EXPECT_NO_THROW(StateStoreRepository{path()});
      // Leaves before the last check: opening migrates the empty file from user_version 0 to 1, so
      // comparing with c.user would fail.
      return;
    case GateCase::refused_on_connect:
      EXPECT_EQ(error_text<MigrationError>([&] { connect_database(path()); }),
                reset_message(file, c.user));
      EXPECT_EQ(error_text<MigrationError>([&] { StateStoreRepository{path()}; }),
                reset_message(file, c.user));
      EXPECT_EQ(folder_contents(), before);
      break;
    case GateCase::refused_by_repository:
      // Connecting looks at user_version 1 and is satisfied; the missing or different
      // schema_version comes out in the constructor.
      EXPECT_NO_THROW(connect_database(path()));
      EXPECT_EQ(error_text<MigrationError>([&] { StateStoreRepository{path()}; }),
                reset_message(file, c.user, c.schema));
      break;
  }
  EXPECT_EQ(testing::scalar(path(), "PRAGMA user_version"), std::to_string(c.user));
}

// An untouched file at version 0 counts as new and is migrated, but one table at version 0 is
// enough for a refusal, since those tables came from elsewhere. At user_version 1 the second
// marker decides: without schema_meta it reads as 0, so both the empty file and the one with just
// notes report schema_version 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionGate,
    ::testing::Values(GateCase{"empty_file", [](Connection&) {}, GateCase::opens, 0, {}},
                      GateCase{"newer_version",
                               [](Connection& c) { c.run("PRAGMA user_version = 2"); },
                               GateCase::refused_on_connect,
                               2,
                               {}},
                      GateCase{"tables_at_version_0",
                               [](Connection& c) { c.run("CREATE TABLE notes(x)"); },
                               GateCase::refused_on_connect,
                               0,
                               {}},
                      GateCase{"tables_at_version_2",
                               [](Connection& c) {
                                 c.run("CREATE TABLE notes(x)");
                                 c.run("PRAGMA user_version = 2");
                               },
                               GateCase::refused_on_connect,
                               2,
                               {}},
                      GateCase{"empty_at_version_1",
                               [](Connection& c) { c.run("PRAGMA user_version = 1"); },
                               GateCase::refused_by_repository, 1, 0},
                      GateCase{"tables_without_schema_meta",
                               [](Connection& c) {
                                 c.run("CREATE TABLE notes(x)");
                                 c.run("PRAGMA user_version = 1");
                               },
                               GateCase::refused_by_repository, 1, 0},
                      GateCase{"schema_version_2",
                               [](Connection& c) {
                                 // The markers disagree on purpose: user_version 1 gets past
                                 // connecting, then the stored '2' is read as 2 and refused.
                                 c.run(
                                     "CREATE TABLE schema_meta(key TEXT PRIMARY KEY, value TEXT)");
                                 c.run("INSERT INTO schema_meta VALUES('schema_version', '2')");
                                 c.run("PRAGMA user_version = 1");
                               },
                               GateCase::refused_by_repository, 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Database, GateRunsOnEveryConnectionAfterConstruction) {
  StateStoreRepository repository(path());
  testing::column(path(), "PRAGMA user_version = 2");
  EXPECT_EQ(error_text<MigrationError>([&] { repository.registry().list_character_rows("chan"); }),
            reset_message(path(), 2));
}

TEST_F(Database, FileThatIsNoDatabaseIsRefusedUntouched) {
  // The leading x bytes overwrite the place of SQLite's file header, so the file is rejected as a
  // DatabaseError from SQLite rather than a MigrationError from the version gate.
  write_file(path(), std::string(4096, 'x') + "not a database\n");
  auto before = folder_contents();
  EXPECT_EQ(error_text<DatabaseError>([&] { connect_database(path()); }), "file is not a database");
  EXPECT_EQ(error_text<DatabaseError>([&] { StateStoreRepository{path()}; }),
            "file is not a database");
  EXPECT_EQ(folder_contents(), before);
}

TEST_F(Database, NegativeBusyTimeoutIsAnArgumentError) {
  EXPECT_EQ(error_text<Error>([&] { connect_database(path(), -1); }),
            "busy_timeout_ms must be non-negative");
  // The timeout has to be checked before the file is opened, since opening would create it.
  EXPECT_FALSE(fs::exists(path()));
}

struct SchemaValueCase {
  // Pasted into the INSERT as it is, so the quotes decide whether text, a number or NULL is
  // stored.
  const char* stored;  // SQL literal
  std::int64_t version;
  // Null when the value is readable; otherwise the version field is ignored.
  const char* error;
};

TEST_F(Database, SchemaVersionValues) {
  // Blanks around the digits are accepted and so is a stored integer, while a sign, a fraction or
  // letters are refused. The message quotes text values and writes NULL as None.
  const SchemaValueCase cases[] = {
      {"'1'", 1, nullptr},
      {"' 7 '", 7, nullptr},
      {"3", 3, nullptr},
      {"'abc'", 0, "invalid schema_version value: 'abc'"},
      {"'-1'", 0, "invalid schema_version value: '-1'"},
      {"'1.5'", 0, "invalid schema_version value: '1.5'"},
      {"NULL", 0, "invalid schema_version value: None"},
  };
  Connection connection = Connection::open(path(), 5000);
  EXPECT_EQ(schema_version(connection), 0);  // no table
  // The value column has no type on purpose: a TEXT column would turn the integer 3 into '3', and
  // the integer case would no longer be tested.
  connection.run("CREATE TABLE schema_meta(key TEXT PRIMARY KEY, value)");
  EXPECT_EQ(schema_version(connection), 0);  // no row
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The key is the primary key, so the previous row must go before the next insert.
    connection.run("DELETE FROM schema_meta");
    connection.run(std::string("INSERT INTO schema_meta VALUES('schema_version', ") + c.stored +
                   ")");
    if (c.error) {
      EXPECT_EQ(error_text<MigrationError>([&] { schema_version(connection); }), c.error);
    } else {
      EXPECT_EQ(schema_version(connection), c.version);
    }
  }
  // A missing table or row reads as version 0, but a table of that name without the expected
  // columns is an error, so a damaged file is not mistaken for a new one.
  connection.run("DROP TABLE schema_meta");
  connection.run("CREATE TABLE schema_meta(other)");
  EXPECT_EQ(error_text<MigrationError>([&] { schema_version(connection); }),
            "schema_meta exists but cannot be read");
}

struct InventoryCase {
  const char* name;
  std::vector<std::string> files;
  std::vector<int> versions;  // when the inventory is accepted
  std::string error;          // "{dir}" stands for the folder
};

TEST_F(Database, MigrationInventory) {
  // A migration name is four digits, an underscore, at least one more character and .sql. Names
  // that do not fit are skipped, not refused: in "ordered" 1_x.sql, 0001_x.txt and 0003.sql drop
  // out and 1, 2 remain, sorted although 0002 is listed first. In "none" even 0001_.sql drops out,
  // which leaves nothing.
  const InventoryCase cases[] = {
      {"ordered",
       {"0002_b.sql", "0001_a.sql", "1_x.sql", "0001_x.txt", "0003.sql", "README"},
       {1, 2},
       ""},
      {"gap", {"0001_a.sql", "0003_c.sql"}, {}, "missing migration version(s): 0002"},
      {"gaps", {"0004_d.sql"}, {}, "missing migration version(s): 0001, 0002, 0003"},
      {"zero",
       {"0000_x.sql", "0001_a.sql"},
       {},
       "migration versions must start at 0001: 0000_x.sql"},
      {"duplicate",
       {"0001_a.sql", "0001_b.sql"},
       {},
       "duplicate migration version 0001: 0001_a.sql, 0001_b.sql"},
      {"none",
       {"1_x.sql", "0001_x.txt", "0001_.sql"},
       {},
       "no NNNN_*.sql migrations found in {dir}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = dir_ / c.name;
    fs::create_directories(dir);
    for (const auto& file : c.files) write_file((dir / file).string(), "SELECT 1;");
    fs::create_directories(dir / "0009_folder.sql");  // only regular files count
    if (c.error.empty()) {
      std::vector<int> versions;
      for (const auto& m : ordered_migrations(dir)) versions.push_back(m.version);
      EXPECT_EQ(versions, c.versions);
    } else {
      std::string expected = c.error;
      if (auto at = expected.find("{dir}"); at != std::string::npos)
        expected.replace(at, 5, dir.string());
      EXPECT_EQ(error_text<MigrationError>([&] { ordered_migrations(dir); }), expected);
    }
  }
  EXPECT_EQ(error_text<MigrationError>([&] { ordered_migrations(dir_ / "absent"); }),
            "migrations directory does not exist: " + (dir_ / "absent").string());
}

struct ScriptCase {
  // Also names the case's script folder and database file, so two cases must not share it.
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::string error;               // empty: applied
  std::vector<std::string> notes;  // rows of table notes after a successful run
};

TEST_F(Database, MigrationScripts) {
  // The first script has semicolons in comments, strings and a trigger body, where splitting at
  // each one would break it. Its insert of 'x;y' fires the trigger, whose own row does not match
  // the WHEN clause, so exactly two rows result. The other scripts fail at different points: at an
  // unfinished statement, while running, and in the check of the inventory.
  const ScriptCase cases[] = {
      {"semicolons_inside_strings_and_triggers",
       {{"0001_a.sql",
         "-- leading comment; with a semicolon\n"
         "CREATE TABLE schema_meta(key TEXT PRIMARY KEY, value TEXT);\n"
         "CREATE TABLE notes(text TEXT);\n"
         "CREATE TRIGGER doubled AFTER INSERT ON notes WHEN NEW.text = 'x;y' BEGIN\n"
         "  INSERT INTO notes VALUES('from; trigger');\n"
         "END;\n"
         "INSERT INTO notes VALUES('x;y');\n"
         "/* trailing; comment */ PRAGMA user_version = 1;\n"}},
       "",
       {"x;y", "from; trigger"}},
      {"incomplete_last_statement",
       {{"0001_a.sql",
         "CREATE TABLE notes(text TEXT);\nPRAGMA user_version = 1;\nINSERT INTO notes "
         "VALUES('a')"}},
       "failed to apply migration 0001_a.sql: incomplete SQL statement",
       {}},
      {"sql_error",
       {{"0001_a.sql", "CREATE TABLE notes(text TEXT);\nINSERT INTO nowhere VALUES(1);\n"}},
       "failed to apply migration 0001_a.sql: no such table: nowhere",
       {}},
      {"inventory_beyond_current",
       {{"0001_a.sql", "CREATE TABLE notes(text TEXT);"}, {"0002_b.sql", "SELECT 1;"}},
       "migration inventory must end at 1, got 2",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = dir_ / c.name;
    fs::create_directories(dir);
    for (const auto& [file, text] : c.files) write_file((dir / file).string(), text);
    std::string database = (dir_ / (std::string(c.name) + ".sqlite3")).string();
    Connection connection = connect_database(database);
    if (c.error.empty()) {
      EXPECT_EQ(run_migrations(connection, dir), 1);
      EXPECT_EQ(testing::column(database, "SELECT text FROM notes ORDER BY rowid"), c.notes);
      // The script creates schema_meta but puts no row in it, so the 1 read back must have been
      // recorded by run_migrations.
      EXPECT_EQ(schema_version(connection), 1);
      EXPECT_EQ(run_migrations(connection, dir), 1);  // a current database is accepted as it is
    } else {
      EXPECT_EQ(error_text<MigrationError>([&] { run_migrations(connection, dir); }), c.error);
      // A half-applied migration never remains.
      EXPECT_TRUE(user_table_names(connection).empty());
      EXPECT_EQ(user_version(connection), 0);
      EXPECT_FALSE(connection.in_transaction());
    }
  }
}

TEST_F(Database, WriteScopeCommitsOnReturnAndRollsBackOnError) {
  StateStoreRepository repository(path());
  auto count = [&] { return testing::scalar(path(), "SELECT COUNT(*) FROM channels"); };
  // The channel is added before the throw, so a count of 0 proves the rollback. The callback's own
  // exception must reach the caller.
  EXPECT_THROW(repository.write_scope([&](Connection& connection) {
    resolve_channel(connection, "first", repository.now_utc());
    throw std::runtime_error("half way");
  }),
               std::runtime_error);
  EXPECT_EQ(count(), "0");
  bool early = repository.write_scope([&](Connection& connection) {
    resolve_channel(connection, "second", repository.now_utc());
    // count() reads over its own connection, which in WAL mode sees the last committed state
    // without waiting for the writer. Returning early from the callback still commits, as the
    // count of 1 below shows.
    if (count() == "0") return true;  // another connection does not see the open transaction
    return false;
  });
  EXPECT_TRUE(early);
  EXPECT_EQ(count(), "1");
}

TEST_F(Database, IdentifiersAreRandomVersionFourHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // In the 32 digits without dashes, index 12 holds the UUID version and index 16 the variant,
    // whose two top bits are 10, hence 8, 9, a or b.
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(Database, StoredJsonIsCanonicalAndReadLeniently) {
  // Keys are out of order at both levels, so the sorting must reach nested objects. Array order,
  // non-ASCII text and the kind of each number stay as they are.
  bj::value document = *json::parse(R"({"b":[1,2.5,{"d":null,"c":true}],"a":"Grüß \"x\""})");
  EXPECT_EQ(stored_json(document),
            "{\"a\":\"Grüß \\\"x\\\"\",\"b\":[1,2.5,{\"c\":true,\"d\":null}]}");
  // Text that is empty, broken or valid JSON of another kind reads as an empty object instead of
  // throwing.
  for (const char* text : {"", "not json", "[1,2]", "\"text\"", "{\"a\":"}) {
    EXPECT_TRUE(stored_object(text).empty()) << text;
  }
  EXPECT_EQ(stored_object(stored_json(document)), document.as_object());
}

}  // namespace
}  // namespace velbrook::state_store
