// Backups, restores and the content export on real database files: what each leaves on disk, and
// that a refused operation leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "companion/common/files.h"
#include "companion/common/json.h"
#include "companion/common/value.h"
#include "companion/state/state_store/database.h"
#include "companion/state/state_store/portability.h"
#include "state_test_support.h"
#include "tests/support/fault_env.h"

namespace velbrook::state_store {
namespace {

namespace fs = std::filesystem;
using testing::CharacterFields;
using testing::column;
using testing::scalar;
using testing::snapshot;
using testing::table_rows;

constexpr const char* LOGIN = "streamer";

// Collects the rows of the exported tables, keyed by table name, so two stores can be compared
// with one equality check. Runtime tables such as addon_sessions and operator_events are not among
// them, so equal maps say nothing about those; tests that care about events count them separately.
std::map<std::string, std::vector<std::string>> content(const std::string& database) {
  std::map<std::string, std::vector<std::string>> out;
  for (std::string_view table : EXPORTED_TABLES)
    out[std::string(table)] = table_rows(database, std::string(table));
  return out;
}

// Turns a throw into its message and a normal return into "<no error>". An operation that wrongly
// succeeds then fails the text comparison, and the loop goes on to the next case. Exceptions not
// derived from std::exception pass through.
std::string error_of(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The fixture keeps one repository open on path() for the whole test. Backups, restores and
// imports therefore run against a database file that is in use, and the open repository can be
// asked afterwards whether it still works.
class Portability : public testing::StateDir {
 protected:
  void SetUp() override {
    StateDir::SetUp();
    repository_ = std::make_unique<StateStoreRepository>(path(), clock_);
  }
  StateStoreRepository& repo() { return *repository_; }

  // Two channels, a merged and archived character, an unapproved and deleted key, a baseline
  // and an exception: nulls, zeros and non-ASCII text in every table.
  void populate() {
    // The caller picks session and sequence because sequences count within a session: s1 uses 1
    // and 2 below, and s2 starts again at 1.
    auto observe = [&](const std::string& session, std::int64_t sequence,
                       const CharacterFields& fields) {
      repo().registry().observe_snapshot(snapshot(session, sequence, fields),
                                         "2026-03-01T12:00:00Z");
    };
    observe("s1", 1, {.key = "k1", .name = "Brakka"});
    observe("s1", 2, {.key = "k2", .name = "Élodie", .career_id = 9, .realm = "order"});
    // These four calls give four channel_characters rows, the number the export test expects: k1,
    // k2 and "pending" for the streamer, and k1 for "other". The key "pending" was never observed,
    // so approval alone creates its character.
    repo().registry().set_approval(LOGIN, "k1", true);
    repo().registry().set_approval(LOGIN, "k2", false);
    repo().registry().set_approval("other", "k1", true);
    repo().registry().set_approval(LOGIN, "pending", true);
    // One category gets two rows, the channel baseline with a null character and the exception for
    // k1, so a copy has to keep null and set references apart.
    repo().policy().set_publish_category(LOGIN, "stats", false);
    repo().policy().set_publish_category(LOGIN, "stats", true, "k1");
    repo().registry().delete_character(LOGIN, "k2");
    // k3 has to be observed before it can be merged. The merge moves the key k3 to the character
    // of k1 and leaves the one it had behind.
    observe("s2", 1, {.key = "k3", .name = "Brakkah", .level = 21});
    repo().registry().merge_observed_key(LOGIN, "k3", "k1");
  }

  // A current store with an approval that refers to nothing.
  std::string broken_store(const std::string& database) {
    // The temporary creates a store with the current schema and is destroyed at the semicolon, so
    // the raw connection below opens a finished file.
    StateStoreRepository{database, clock_};
    Connection connection = Connection::open(database, 5000);
    // SQLite enforces foreign keys per connection, and with enforcement on it would refuse the
    // insert below. The single row breaks two references, one to channels and one to characters,
    // and the restore test expects both in the message.
    connection.run("PRAGMA foreign_keys = OFF");
    connection.run(
        "INSERT INTO channel_characters(channel_id, character_id, public_character_id, approved, "
        "updated_utc) VALUES('nochannel', 'nocharacter', 'p', 1, 'now')");
    return database;
  }
  // A store of a schema this program does not know.
  std::string newer_store(const std::string& database) {
    StateStoreRepository{database, clock_};
    // This changes just the number SQLite keeps in the file header. The stored schema_version
    // stays 1, so the refusal message names user_version 2 beside schema_version 1.
    Connection(Connection::open(database, 5000)).run("PRAGMA user_version = 2");
    return database;
  }

  // The folder beside the database that backup_database uses when it is given no directory, and
  // where restore_database puts its safety copy.
  std::string backups() const { return (dir_ / "backups").string(); }

  // Declared before repository_ so that it is destroyed after it. The repository reads this clock
  // throughout a test: moving it changes the times and file names that later operations produce.
  testing::SettableClock clock_{"2026-03-01T12:00:00Z"};
  std::unique_ptr<StateStoreRepository> repository_;
};

// ---- backup ----

TEST_F(Portability, BackupIsAVerifiedCopyNamedByTimeAndLabel) {
  populate();
  // Both calls see the same clock time and label, so they ask for the same file name. The second
  // must get the suffix "-1" and not overwrite the first.
  BackupResult first = backup_database(path(), std::nullopt, std::string("nightly-2"), clock_);
  BackupResult second = backup_database(path(), std::nullopt, std::string("nightly-2"), clock_);
  EXPECT_EQ(first.backup_path,
            backups() + "/companion-state-20260301-120000000000Z-nightly-2.sqlite3");
  EXPECT_EQ(second.backup_path,
            backups() + "/companion-state-20260301-120000000000Z-nightly-2-1.sqlite3");
  EXPECT_EQ(first.schema_version, 1);
  EXPECT_EQ(first.integrity, "ok");
  EXPECT_EQ(first.bytes, files::status(first.backup_path).size);
  EXPECT_EQ(content(first.backup_path), content(path()));
  // Verification leaves no log or index of its own beside the copies.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(backups()))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison. The
  // suffixed name comes first because '-' sorts before '.'.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"companion-state-20260301-120000000000Z-nightly-2-1.sqlite3",
                                      "companion-state-20260301-120000000000Z-nightly-2.sqlite3"}));

  // Neither folder exists yet, so the backup has to create both levels. Without a label the name
  // ends right after the time, with no trailing hyphen.
  std::string elsewhere = (dir_ / "nested" / "folder").string();
  BackupResult unlabelled = backup_database(path(), elsewhere, std::nullopt, clock_);
  EXPECT_EQ(unlabelled.backup_path, elsewhere + "/companion-state-20260301-120000000000Z.sqlite3");
}

TEST_F(Portability, BackupNameCarriesMicroseconds) {
  // 4567 microseconds must be padded to six digits: 23:59:58 plus 0.004567 s gives 235958004567.
  // Without the padding, names would no longer sort by time.
  auto when =
      time::SystemTime(std::chrono::seconds(*time::parse_utc_seconds("2026-12-31T23:59:58Z"))) +
      std::chrono::microseconds(4567);
  EXPECT_EQ(backup_file_name(when, std::nullopt), "companion-state-20261231-235958004567Z.sqlite3");
}

TEST_F(Portability, RefusedBackupLeavesNoFile) {
  const std::string missing = path("absent.sqlite3");
  struct Case {
    std::string label;
    std::function<std::string()> run;  // returns the database path to back up
    std::optional<std::string> backup_label;
    std::string message;
  };
  // The first three cases use the healthy database, so the label alone can cause the refusal. An
  // empty label is an error, unlike std::nullopt, which means no label. The last two build a
  // damaged store that can be opened but must fail verification or the version gate.
  std::vector<Case> cases = {
      {"label with capitals and a blank", [&] { return path(); }, "Pre Restore",
       "label must contain only lowercase letters, digits, and hyphens"},
      {"empty label", [&] { return path(); }, "",
       "label must contain only lowercase letters, digits, and hyphens"},
      {"label with underscore", [&] { return path(); }, "a_b",
       "label must contain only lowercase letters, digits, and hyphens"},
      {"missing database", [&] { return missing; }, std::nullopt,
       "database does not exist: " + missing},
      {"broken foreign key", [&] { return broken_store(path("broken.sqlite3")); }, std::nullopt,
       "database foreign_key_check failed for "},
      {"version gate", [&] { return newer_store(path("newer.sqlite3")); }, std::nullopt,
       "uses user_version 2; expected 1. A pre-release state reset is required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The database is built here, outside error_of, so that a failure while preparing the case is
    // not mistaken for the refusal under test.
    std::string database = c.run();
    std::string message =
        error_of([&] { backup_database(database, std::nullopt, c.backup_label, clock_); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    // Creating the folder before refusing is allowed, leaving a file in it is not. The exists()
    // test must come first because is_empty() throws on a missing path.
    EXPECT_TRUE(!fs::exists(backups()) || fs::is_empty(backups()));
  }
}

TEST_F(Portability, BackupWhileAnotherThreadWritesIsConsistent) {
  constexpr int SNAPSHOTS = 150;
  std::atomic<bool> done{false};
  // A plain string is enough: the writer thread sets it before it ends, and this thread reads it
  // after join(), which orders the two accesses.
  std::string writer_error;
  std::thread writer([&] {
    // An exception that leaves a thread function ends the whole process, so it is kept as text and
    // checked after the join.
    try {
      // The writer opens its own repository on the same file, so its transactions compete with the
      // backups and do not go through the fixture's repository.
      StateStoreRepository other(path());
      for (int sequence = 1; sequence <= SNAPSHOTS; ++sequence)
        other.registry().observe_snapshot(snapshot("busy", sequence, {.key = "k1"}),
                                          "2026-03-01T12:00:00Z");
    } catch (const std::exception& e) {
      writer_error = e.what();
    }
    done = true;
  });
  std::vector<BackupResult> taken;
  // The second condition guarantees at least one backup even if the writer finishes before the
  // loop is first tested. The clock stands still, so the copies differ in name by their numeric
  // suffix.
  while (!done || taken.empty())
    taken.push_back(backup_database(path(), std::nullopt, std::nullopt, clock_));
  // The join comes before the ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would end the process.
  writer.join();
  ASSERT_EQ(writer_error, "");
  for (const BackupResult& backup : taken) {
    // The session row and the observations are written in one transaction, so a copy of one
    // moment shows exactly as many observations as the session's highest sequence.
    std::string count = scalar(backup.backup_path, "SELECT COUNT(*) FROM addon_observations");
    // A copy taken before the first write has no session row, and MAX gives NULL. IFNULL turns
    // that into 0, which matches the count of 0. After 40 committed snapshots both queries give
    // 40.
    std::string highest =
        scalar(backup.backup_path, "SELECT IFNULL(MAX(last_sequence), 0) FROM addon_sessions");
    EXPECT_EQ(count, highest) << backup.backup_path;
  }
}

// ---- restore ----

TEST_F(Portability, RestorePutsTheCopyBackAndKeepsWhatItReplaced) {
  populate();
  BackupResult backup = backup_database(path(), std::nullopt, std::nullopt, clock_);
  auto before = content(path());
  std::vector<CharacterRow> rows_before = repo().registry().list_character_rows(LOGIN);
  clock_.set("2026-03-01T13:00:00Z");
  // This change comes after the backup, so the live content differs from the copy. The ASSERT
  // below makes sure of it; otherwise a restore that did nothing would pass.
  repo().registry().set_approval(LOGIN, "k9", true);
  auto changed = content(path());
  ASSERT_NE(changed, before);

  RestoreResult result = restore_database(path(), backup.backup_path, clock_);
  EXPECT_EQ(result.restored_from, backup.backup_path);
  EXPECT_EQ(result.schema_version, 1);
  ASSERT_TRUE(result.pre_restore_backup);
  // The clock was moved to 13:00, so the safety copy cannot be confused with the 12:00 backup
  // being restored. It must hold the state with k9, as it stood just before the restore.
  EXPECT_EQ(*result.pre_restore_backup,
            backups() + "/companion-state-20260301-130000000000Z-pre-restore.sqlite3");
  EXPECT_EQ(content(path()), before);
  EXPECT_EQ(content(*result.pre_restore_backup), changed);
  // A write-ahead log or index belonging to the replaced file must not stay beside the new one.
  // This is checked before repo() touches the database again, since an open connection may create
  // both.
  EXPECT_FALSE(fs::exists(path() + "-wal"));
  EXPECT_FALSE(fs::exists(path() + "-shm"));
  // The staging copy is a hidden file next to the database, named after it with ".restore-" added.
  // None may remain after success.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename().string().find(".companion-state.sqlite3.restore-"),
              std::string::npos);
  // The repository's next operation stands on the restored file.
  EXPECT_EQ(repo().registry().list_character_rows(LOGIN), rows_before);
}

TEST_F(Portability, RestoreIntoAnEmptyFolder) {
  populate();
  BackupResult backup = backup_database(path(), std::nullopt, std::nullopt, clock_);
  std::string target = (dir_ / "fresh" / "companion-state.sqlite3").string();
  // Left over from a file that is gone: they must not pair with the restored one.
  fs::create_directories(dir_ / "fresh");
  files::atomic_replace(target + "-wal", "stale log");
  files::atomic_replace(target + "-shm", "stale index");
  // There is no database at the target, hence nothing to save first: the safety backup is
  // std::nullopt in the result. In the JSON form the member is still present, with the value null.
  RestoreResult result = restore_database(target, backup.backup_path, clock_);
  EXPECT_FALSE(fs::exists(target + "-wal"));
  EXPECT_FALSE(fs::exists(target + "-shm"));
  EXPECT_EQ(result.pre_restore_backup, std::nullopt);
  EXPECT_EQ(result.to_json().at("pre_restore_backup"), nullptr);
  EXPECT_EQ(content(target), content(path()));
  EXPECT_NO_THROW(StateStoreRepository(target, clock_));
}

TEST_F(Portability, RefusedRestoreChangesNothing) {
  populate();
  fs::create_directories(dir_ / "incoming");
  auto incoming = [&](const std::string& name) { return (dir_ / "incoming" / name).string(); };
  struct Case {
    std::string label;
    std::function<std::string()> make;  // the backup to restore
    std::string message;
  };
  // All the files are made in their own folder, so the live database and its neighbours are
  // touched by restore_database alone. In the foreign key case the expected text lists table,
  // rowid, parent table and constraint index for both broken references.
  std::vector<Case> cases = {
      {"missing backup", [&] { return incoming("absent.sqlite3"); },
       "backup does not exist: " + incoming("absent.sqlite3")},
      {"newer user version", [&] { return newer_store(incoming("newer.sqlite3")); },
       "State database '" + incoming("newer.sqlite3") +
           "' uses user_version 2 and schema_version 1; expected 1. A pre-release state reset is "
           "required."},
      {"broken foreign key", [&] { return broken_store(incoming("broken.sqlite3")); },
       "database foreign_key_check failed for " + incoming("broken.sqlite3") +
           ": channel_characters:1:characters:0; channel_characters:1:channels:1"},
      {"empty database",
       [&] {
         // SQLite accepts a file of zero bytes as an empty database, so opening it succeeds. The
         // version gate is what refuses it, with both versions read as 0.
         std::string file = incoming("empty.sqlite3");
         files::atomic_replace(file, "");
         return file;
       },
       "uses user_version 0 and schema_version 0"},
      {"not a database",
       [&] {
         // 8192 bytes of 'x' carry no SQLite header, so here the error comes from SQLite itself
         // and not from the version gate.
         std::string file = incoming("garbage.sqlite3");
         files::atomic_replace(file, std::string(8192, 'x'));
         return file;
       },
       "file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string backup = c.make();
    // Taken after make(), which writes the incoming file itself. From here on any difference is
    // the work of the restore.
    auto before = folder_contents();
    std::string message = error_of([&] { restore_database(path(), backup, clock_); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(folder_contents(), before);
    // The incoming file is checked before the safety backup is made, so a refusal must not even
    // create the backup folder.
    EXPECT_FALSE(fs::exists(backups()));
  }
}

// The disk refuses the last step: the live database stays as it was and usable, the staging copy
// goes, and the safety backup taken before stays for the operator.
TEST_F(Portability, RestoreWhoseRenameFailsKeepsTheLiveDatabase) {
  populate();
  BackupResult backup = backup_database(path(), std::nullopt, std::nullopt, clock_);
  repo().registry().set_approval(LOGIN, "k9", true);
  auto live = content(path());
  ::velbrook::testing::FaultEnv env(platform::Env::system());
  // Only restore_database is handed this env, and its first rename through it is the swap onto
  // path(). The error therefore names path(), and by then the safety backup is already complete.
  env.fail_nth(::velbrook::testing::EnvCall::rename, 1);
  clock_.set("2026-03-01T13:00:00Z");
  EXPECT_EQ(
      error_of([&] { restore_database(path(), backup.backup_path, clock_, env); }),
      "cannot replace " + path() + ": injected: cannot rename " + path() + ": Input/output error");
  EXPECT_EQ(content(path()), live);
  EXPECT_EQ(content(backups() + "/companion-state-20260301-130000000000Z-pre-restore.sqlite3"),
            live);
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename().string().find(".companion-state.sqlite3.restore-"),
              std::string::npos);
  // The open repository must still write to the file that is really there. If it held on to a
  // different one, this approval would not show up in content(path()).
  repo().registry().set_approval(LOGIN, "k10", true);
  EXPECT_NE(content(path()), live);
}

// ---- export and import ----

TEST_F(Portability, ExportImportedIntoAnEmptyStoreReproducesTheContent) {
  populate();
  // Moved away from the time populate() used, so exported_utc can match only if it is read from
  // the clock during the export.
  clock_.set("2026-03-02T08:30:00Z");
  bj::object document = export_streamer_content(repo());
  EXPECT_EQ(document.at("export_format"), 2);
  EXPECT_EQ(document.at("exported_utc"), "2026-03-02T08:30:00Z");
  EXPECT_EQ(document.at("schema_version"), 1);
  const bj::object& tables = document.at("tables").as_object();
  ASSERT_EQ(tables.size(), 5u);
  // Rows in key order, every column present, nulls kept as nulls.
  const bj::array& approvals = tables.at("channel_characters").as_array();
  ASSERT_EQ(approvals.size(), 4u);
  // The strict comparison of neighbours proves both the order by channel and character id and the
  // absence of duplicate keys.
  for (std::size_t i = 1; i < approvals.size(); ++i) {
    auto key = [](const bj::value& row) {
      return std::make_pair(std::string(row.at("channel_id").as_string()),
                            std::string(row.at("character_id").as_string()));
    };
    EXPECT_LT(key(approvals[i - 1]), key(approvals[i]));
  }
  EXPECT_EQ(approvals[0].as_object().size(), 6u);

  // Through the text form the operator service writes.
  std::optional<bj::value> reread = json::parse(json::indented_document(document));
  ASSERT_TRUE(reread);
  StateStoreRepository target(path("target.sqlite3"), clock_);
  bj::object summary = import_streamer_content(target, *reread);
  // Equality covers ids and timestamps too, so the import must keep those of the document and not
  // generate its own.
  EXPECT_EQ(content(path("target.sqlite3")), content(path()));
  for (std::string_view table : EXPORTED_TABLES) {
    EXPECT_EQ(summary.at("tables").at(table).at("upserted"),
              static_cast<std::int64_t>(tables.at(table).as_array().size()))
        << table;
  }
  EXPECT_EQ(summary.at("export_format"), 2);
}

TEST_F(Portability, ReimportChangesOnlyTheEventTrail) {
  populate();
  bj::object document = export_streamer_content(repo());
  auto before = content(path());
  std::string events_before = scalar(path(), "SELECT COUNT(*) FROM operator_events");
  // The document goes back into the store it came from, so each upsert meets a row that already
  // has the same values.
  bj::object summary = import_streamer_content(repo(), document);
  EXPECT_EQ(content(path()), before);
  // One import adds one event, however many rows it carries.
  EXPECT_EQ(std::stoi(scalar(path(), "SELECT COUNT(*) FROM operator_events")),
            std::stoi(events_before) + 1);
  // An import concerns the whole store, so its event names neither a channel nor a character.
  std::string event =
      scalar(path(),
             "SELECT event_json FROM operator_events WHERE event_type = 'content_imported' "
             "AND channel_id IS NULL AND character_id IS NULL");
  EXPECT_EQ(json::parse(event), bj::value(bj::object{{"event_type", "content_imported"},
                                                     {"tables", summary.at("tables")},
                                                     {"export_format", 2}}));
}

TEST_F(Portability, ImportRefusesAMalformedDocumentWhole) {
  populate();
  const bj::object good = export_streamer_content(repo());
  using Edit = std::function<void(bj::value&)>;
  // The explicit reference return type lets an edit change the document in place; a plain lambda
  // would return a copy of the array and the edit would be lost.
  auto rows = [](bj::value& d, const char* table) -> bj::array& {
    return d.at("tables").at(table).as_array();
  };
  struct Case {
    std::string label;
    Edit edit;
    std::string message;
  };
  // Each case makes one edit to a valid document. Most are caught by checks on shape, columns and
  // values. The last three look well formed and are refused by SQLite constraints, possibly after
  // other rows were written, so they depend on the import being rolled back as a whole.
  std::vector<Case> cases = {
      {"not an object", [](bj::value& d) { d = bj::array{}; }, "document must be a dict"},
      {"older format", [](bj::value& d) { d.at("export_format") = 1; },
       "unsupported export_format"},
      {"format as text", [](bj::value& d) { d.at("export_format") = "2"; },
       "unsupported export_format"},
      {"no format", [](bj::value& d) { d.as_object().erase("export_format"); },
       "unsupported export_format"},
      {"tables not an object", [](bj::value& d) { d.at("tables") = bj::array{}; },
       "tables must be a dict"},
      {"runtime table",
       [](bj::value& d) { d.at("tables").as_object()["addon_sessions"] = bj::array{}; },
       "unknown table addon_sessions"},
      {"missing table", [](bj::value& d) { d.at("tables").as_object().erase("observed_keys"); },
       "missing table observed_keys"},
      {"rows not a list", [](bj::value& d) { d.at("tables").at("characters") = bj::object{}; },
       "table characters rows must be a list"},
      {"row not an object", [&](bj::value& d) { rows(d, "characters").push_back(7); },
       "table characters row must be a dict"},
      {"missing column",
       [&](bj::value& d) { rows(d, "characters")[0].as_object().erase("archived"); },
       "table characters missing column archived"},
      {"extra column", [&](bj::value& d) { rows(d, "channels")[0].as_object()["nickname"] = "x"; },
       "table channels extra column nickname"},
      {"unknown category",
       [&](bj::value& d) {
         rows(d, "publish_category_settings")[0].as_object()["category"] = "gear";
       },
       "table publish_category_settings category is not supported"},
      {"nested value",
       [&](bj::value& d) { rows(d, "channels")[0].as_object()["twitch_login"] = bj::object{}; },
       "table channels column twitch_login must be text, a number or null"},
      {"approval of an unknown character",
       [&](bj::value& d) {
         // No exported character has this id, so the approval has the right shape but points at
         // nothing.
         rows(d, "channel_characters")[0].as_object()["character_id"] =
             "ffffffffffffffffffffffffffffffff";
       },
       "integrity error importing table channel_characters: FOREIGN KEY constraint failed"},
      {"second channel with one login",
       [&](bj::value& d) {
         // The row is copied into its own value first and given a new id, so the primary key is
         // unique and the repeated login is the sole conflict.
         bj::value copy = rows(d, "channels")[0];
         copy.as_object()["channel_id"] = "00000000000000000000000000000000";
         rows(d, "channels").push_back(copy);
       },
       "integrity error importing table channels: UNIQUE constraint failed: channels.twitch_login"},
      {"flag out of range",
       [&](bj::value& d) { rows(d, "characters")[0].as_object()["archived"] = 2; },
       "integrity error importing table characters: CHECK constraint failed"},
  };
  // One target serves all cases. It has to be empty after each of them, so rows left by one
  // refused import would show at once.
  StateStoreRepository target(path("target.sqlite3"), clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    bj::value document = good;
    c.edit(document);
    std::string message = error_of([&] { import_streamer_content(target, document); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    for (const auto& [table, table_content] : content(path("target.sqlite3")))
      EXPECT_TRUE(table_content.empty()) << table;
    // A refused import leaves no event either, so the trail never claims an import that did not
    // happen.
    EXPECT_EQ(scalar(path("target.sqlite3"), "SELECT COUNT(*) FROM operator_events"), "0");
  }
}

}  // namespace
}  // namespace velbrook::state_store
