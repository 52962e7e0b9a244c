/*
 * Runs the addon sync against real temporary game folders and compares the resulting trees,
 * messages and error codes. Tests usually install a first version, disturb the tree or prepare a
 * second version, then sync again. Refusals are checked by taking a snapshot of the tree before
 * the sync and expecting the same tree after it. Inspection is run beside the sync so that what it
 * reports can be matched with what the sync then does. Where a test must show that nothing was
 * written, a counting environment is passed as the last argument of the sync.
 */
#include "companion/addon_setup/addon_sync.h"

#include <gtest/gtest.h>

#include "tests/addon_setup/addon_fixture.h"
#include "tests/support/fault_env.h"

namespace velbrook::addon_setup {
namespace {

using testing::EnvCall;
using testing::FaultEnv;
using testing::GameFolder;
using testing::tree_of;
namespace fs = std::filesystem;

// The exact bytes expected in a new feedback file: one banner line, one header line and twelve
// rows, each ended by a newline, which gives the 14 newlines counted below. Changing a row or its
// default value in the addon sync means changing it here too.
constexpr const char* STARTER =
    "Ignored by BuildTableFromCSV,,\nID,key,value\n1,schema_version,2\n"
    "2,companion_detected,false\n3,backend_connected,false\n4,twitch_channel,\n"
    "5,character_export_seen,false\n6,character_approved_in_companion,false\n"
    "7,companion_character_action,none\n8,last_snapshot_sequence,\n9,session_id,\n"
    "10,last_upload_utc,\n11,snapshot_schema_invalid_count,0\n12,last_error,\n";

// A well-formed transaction id, 32 lowercase hex digits. The tests append it to the stage, backup
// and failed prefixes to build leftover folder names that the sync recognises as its own.
const std::string ID = std::string(32, 'a');

AddonSyncOptions from(const std::string& source) {
  AddonSyncOptions options;
  options.addon_source = source;
  return options;
}

// Adds up the calls that change the disk: writes, creations, renames and removals of files or
// folders. Reads are left out, so a sync may look at the tree as much as it likes and still score
// zero.
int writes(const FaultEnv& env) {
  return env.calls(EnvCall::write) + env.calls(EnvCall::create) + env.calls(EnvCall::rename) +
         env.calls(EnvCall::remove) + env.calls(EnvCall::remove_folder) +
         env.calls(EnvCall::create_folders);
}

TEST(AddonSync, AFreshInstallHoldsTheAddonManifestAndStarterAndASecondSyncWritesNothing) {
  GameFolder game;
  const std::string source = game.source("v1", "1.0");
  // Inspected before the first sync, while the game has no addon folder, because that is the only
  // moment in this test when the state can be missing.
  EXPECT_EQ(inspect_addon_sync(game.root(), source).state, AddonInstallState::missing);

  AddonSyncResult result = sync_addon(game.root(), from(source));
  ASSERT_EQ(result.outcome, AddonSyncOutcome::installed) << result.message;
  EXPECT_TRUE(result.ok() && result.changed());
  EXPECT_EQ(result.message, "Addon 1.0 was installed successfully.");
  EXPECT_EQ(result.destination, game.destination());
  // Only the files taken from the source count as copied. The manifest and the feedback file are
  // produced by the sync itself, so they are in the tree but not in this number.
  EXPECT_EQ(result.copied_files.size(), 5u);
  EXPECT_FALSE(result.error_code);

  auto tree = tree_of(game.destination());
  EXPECT_EQ(tree["Velbrook_Feedback.csv"], STARTER);
  EXPECT_EQ(std::count(tree.at("Velbrook_Feedback.csv").begin(),
                       tree.at("Velbrook_Feedback.csv").end(), '\n'),
            14);
  // The expected manifest is rebuilt from the version and the validated source files, so the
  // installed one must match byte for byte. A field that varied from run to run, such as a time,
  // would fail here.
  EXPECT_EQ(tree[std::string(MANIFEST_FILE_NAME)],
            canonical_manifest_bytes("1.0", validate_addon_source(source).files));
  for (const auto& [path, bytes] : testing::addon_files("1.0")) EXPECT_EQ(tree[path], bytes);
  EXPECT_EQ(tree.size(), 8u);  // five files, one folder, the manifest and the feedback file
  // The eight entries inside the addon plus the addon folder itself make nine. A stage or backup
  // folder left in AddOns would raise the count.
  EXPECT_EQ(tree_of(game.add_ons()).size(), 9u);  // nothing left beside the addon

  AddonSyncInspection inspection = inspect_addon_sync(game.root(), source);
  EXPECT_EQ(inspection.state, AddonInstallState::current);
  EXPECT_TRUE(inspection.issues.empty());
  // The feedback file is listed as unmanaged, yet the state stays current with no issues: an extra
  // file alone is not drift.
  EXPECT_EQ(inspection.unmanaged_files, std::vector<std::string>{"Velbrook_Feedback.csv"});

  // The wrapper is created after the first install and given only to the second sync, so the count
  // below covers that run and nothing before it.
  FaultEnv counting(platform::Env::system());
  AddonSyncResult again = sync_addon(game.root(), from(source), counting);
  EXPECT_EQ(again.outcome, AddonSyncOutcome::up_to_date);
  EXPECT_EQ(again.message, "Addon 1.0 is already up to date.");
  EXPECT_FALSE(again.changed());
  EXPECT_EQ(writes(counting), 0);
}

TEST(AddonSync, AnUpdateKeepsTheOperatorsFilesAndTheFeedbackAndDropsStaleManagedFiles) {
  GameFolder game;
  auto v1 = testing::addon_files("1.0");
  // This file exists only in the first version, so the update must treat it as stale. Its two
  // nested folders hold nothing else and should disappear with it.
  v1["Extra/Deep/Old.lua"] = "old";
  ASSERT_TRUE(sync_addon(game.root(), from(game.source("v1", v1))).ok());
  game.temp().write("game/Interface/AddOns/Velbrook/Notes.txt", "mine");
  // Replaces the starter text, so that an update which wrote the starter again would be caught.
  game.temp().write("game/Interface/AddOns/Velbrook/Velbrook_Feedback.csv", "the addon's own");
  game.temp().write("game/Interface/AddOns/Other/Other.lua", "another addon");

  auto v2 = testing::addon_files("2.0");
  v2["Textures/New.dds"] = "new";
  const std::string source = game.source("v2", v2);
  AddonSyncInspection drifted = inspect_addon_sync(game.root(), source);
  EXPECT_EQ(drifted.state, AddonInstallState::drifted);
  // The list is compared in order: version, file set, drifted files by path, then the manifest.
  // New.dds is reported as drift although it is not installed yet, while Old.lua, which the new
  // source lacks, shows up only through the file set mismatch. Source files whose bytes are the
  // same in both versions are not listed.
  EXPECT_EQ(drifted.issues,
            (std::vector<std::string>{"addon_version_mismatch", "managed_file_set_mismatch",
                                      "file_drift:Textures/Icon.dds", "file_drift:Textures/New.dds",
                                      "file_drift:Velbrook.lua", "file_drift:Velbrook.mod",
                                      "manifest_mismatch"}));
  // Old.lua is absent here because the installed manifest still lists it. Being unmanaged depends
  // on that manifest, not on the new source.
  EXPECT_EQ(drifted.unmanaged_files,
            (std::vector<std::string>{"Notes.txt", "Velbrook_Feedback.csv"}));

  AddonSyncResult result = sync_addon(game.root(), from(source));
  ASSERT_EQ(result.outcome, AddonSyncOutcome::updated) << result.message;
  EXPECT_EQ(result.message, "Addon 2.0 was updated successfully.");
  // Only the file is reported as removed. The folders Extra and Extra/Deep are not named in the
  // result even though they are deleted as well.
  EXPECT_EQ(result.removed_stale_managed_files, std::vector<std::string>{"Extra/Deep/Old.lua"});
  EXPECT_EQ(result.preserved_unmanaged_files,
            (std::vector<std::string>{"Notes.txt", "Velbrook_Feedback.csv"}));
  auto tree = tree_of(game.destination());
  EXPECT_EQ(tree["Notes.txt"], "mine");
  EXPECT_EQ(tree["Velbrook_Feedback.csv"], "the addon's own");
  EXPECT_FALSE(tree.count("Extra"));  // emptied folders go with the stale file
  EXPECT_EQ(tree["Textures/New.dds"], "new");
  EXPECT_EQ(files::read_bytes(game.add_ons() + "/Other/Other.lua"), "another addon");
  EXPECT_EQ(inspect_addon_sync(game.root(), source).state, AddonInstallState::current);
  EXPECT_EQ(result.to_json().at("outcome"), "updated");
}

TEST(AddonSync, UnmanagedFilesConflictUnderAManifestAndAreTakenOverWithoutOne) {
  GameFolder game;
  ASSERT_TRUE(sync_addon(game.root(), from(game.source("v1", "1.0"))).ok());
  auto v2 = testing::addon_files("2.0");
  v2["Textures/New.dds"] = "new";
  const std::string source = game.source("v2", v2);
  game.temp().write("game/Interface/AddOns/Velbrook/Textures/New.dds", "the operator's");
  game.temp().write("game/Interface/AddOns/Velbrook/Notes.txt", "mine");
  // The snapshot covers the whole AddOns folder rather than just the addon, so a stage left behind
  // by the refused update would also show up as a difference.
  const auto before = tree_of(game.add_ons());
  AddonSyncResult conflict = sync_addon(game.root(), from(source));
  EXPECT_EQ(conflict.error_code, "unmanaged_conflict");
  EXPECT_EQ(conflict.message,
            "The update would overwrite files not managed by the Companion: Textures/New.dds");
  // The version and manifest hash are filled in even on this refusal, because the source has
  // already been read when the conflict is found.
  EXPECT_EQ(conflict.addon_version, "2.0");
  EXPECT_TRUE(conflict.manifest_sha256);
  EXPECT_EQ(tree_of(game.add_ons()), before);

  fs::remove(game.destination() + "/" + std::string(MANIFEST_FILE_NAME));
  AddonSyncInspection unmanaged = inspect_addon_sync(game.root(), source);
  EXPECT_EQ(unmanaged.issues, std::vector<std::string>{std::string(NO_MANIFEST_ISSUE)});
  // With the manifest gone every installed file counts as unmanaged: the five files of version
  // 1.0, New.dds, Notes.txt and the feedback file make eight.
  EXPECT_EQ(unmanaged.unmanaged_files.size(), 8u);
  AddonSyncResult taken = sync_addon(game.root(), from(source));
  ASSERT_EQ(taken.outcome, AddonSyncOutcome::updated) << taken.message;
  // Only files whose paths the new source does not use are preserved. New.dds is missing from this
  // list because the source has a file at that path, and the next check shows that its content was
  // replaced.
  EXPECT_EQ(taken.preserved_unmanaged_files,
            (std::vector<std::string>{"Notes.txt", "Velbrook_Feedback.csv"}));
  EXPECT_EQ(files::read_bytes(game.destination() + "/Textures/New.dds"), "new");
  EXPECT_EQ(files::read_bytes(game.destination() + "/Notes.txt"), "mine");
}

// The busy check is called once before work starts and once more just before the new addon is put
// in place. An answer of busy and an exception both stop the sync at either call, each with its
// own message.
TEST(AddonSync, TheBusyCheckGuardsTheStartAndTheSwap) {
  GameFolder game;
  ASSERT_TRUE(sync_addon(game.root(), from(game.source("v1", "1.0"))).ok());
  // The source must differ from the installed version. A sync that finds the addon up to date
  // writes nothing, so it would have no swap for the second call to guard.
  const std::string source = game.source("v2", "2.0");
  const auto before = tree_of(game.add_ons());
  struct Case {
    int busy_at;   // the busy check's call that answers busy (0: never)
    int raise_at;  // the call that raises (0: never)
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {1, 0, "busy", "Addon sync was not started because the game client or Game Link is running."},
      {0, 1, "busy_check_failed",
       "Addon sync could not confirm that the game link is idle: no process list"},
      {2, 0, "busy",
       "Addon activation was stopped because the game client or Game Link started running."},
      {0, 2, "busy_check_failed",
       "Addon activation could not confirm that the game link remained idle: no process list"},
  };
  // The cases share one game folder, which works only because each refused sync must leave the
  // tree as it found it.
  for (const Case& c : cases) {
    // Reset for each case, so that 1 is always the check at the start and 2 the check before the
    // swap.
    int calls = 0;
    AddonSyncOptions options = from(source);
    options.busy_check = [&] {
      ++calls;
      if (calls == c.raise_at) throw std::runtime_error("no process list");
      return calls == c.busy_at;
    };
    AddonSyncResult result = sync_addon(game.root(), options);
    EXPECT_EQ(result.error_code, c.code) << c.message;
    EXPECT_EQ(result.message, c.message);
    // One of the two numbers is always 0, so their sum is the call that stops the sync. At call 1
    // the source has not been read and there is no version to report; at call 2 there is. For the
    // case {0, 2} the sum is 2 and a version is expected.
    EXPECT_EQ(result.addon_version.has_value(), c.busy_at + c.raise_at == 2) << c.message;
    EXPECT_EQ(tree_of(game.add_ons()), before) << c.message;  // the stage is gone too
  }
}

// Each case arranges the folders an interrupted update could leave, then checks that inspection
// and sync agree on them. A single complete backup without a live addon is restored, and a stage
// or failed copy beside a live addon is deleted. Where the right tree cannot be told, or a
// leftover is malformed, the sync refuses and changes nothing.
TEST(AddonSync, LeftoversAreRecoveredOnlyWhenUnambiguous) {
  struct Case {
    std::string name;
    std::function<void(const GameFolder&)> leave;
    std::string error_code;  // empty: the sync goes ahead
    std::string inspected_issue;
    std::vector<std::string> warnings;
  };
  // Copies the whole installed addon with its manifest, so the leftover is a complete tree and
  // only its name and neighbours decide the outcome.
  auto copy_live = [](const GameFolder& g, const std::string& name) {
    fs::copy(g.destination(), g.add_ons() + "/" + name, fs::copy_options::recursive);
  };
  const std::string backup = std::string(BACKUP_PREFIX) + ID;
  const std::vector<Case> cases = {
      {"backup only",
       [&](const GameFolder& g) { fs::rename(g.destination(), g.add_ons() + "/" + backup); },
       "",
       "transaction_recovery_available:backup_restore",
       {"Recovered the previous addon after an interrupted update."}},
      {"stage and failed copy beside the live addon",
       [&](const GameFolder& g) {
         copy_live(g, std::string(STAGE_PREFIX) + ID);
         copy_live(g, std::string(FAILED_PREFIX) + ID);
       },
       "",
       "transaction_recovery_available:cleanup",
       {"Removed an abandoned addon stage from an interrupted update.",
        "Removed an abandoned addon failed from an interrupted update."}},
      {"live addon beside a backup",
       [&](const GameFolder& g) { copy_live(g, backup); },
       "transaction_recovery_ambiguous",
       "transaction_recovery_ambiguous:live_plus_backup",
       {}},
      {"two backups",
       [&](const GameFolder& g) {
         // The order matters. The live addon must be copied before it is renamed, and the rename
         // then leaves no live folder, so the case is two backups and not a live addon beside a
         // backup.
         copy_live(g, backup);
         fs::rename(g.destination(),
                    g.add_ons() + "/" + std::string(BACKUP_PREFIX) + std::string(32, 'b'));
       },
       "transaction_recovery_ambiguous",
       "transaction_recovery_ambiguous:multiple_backups",
       {}},
      {"only a failed copy",
       [&](const GameFolder& g) {
         // A failed copy is never restored in place of a missing addon, even though this one is a
         // complete tree.
         fs::rename(g.destination(), g.add_ons() + "/" + std::string(FAILED_PREFIX) + ID);
       },
       "transaction_recovery_ambiguous",
       "transaction_recovery_ambiguous:failed_only",
       {}},
      {"ambiguous name",
       [](const GameFolder& g) { fs::create_directories(g.add_ons() + "/.velbrook.stage-123"); },
       "transaction_recovery_unsafe",
       "transaction_recovery_unsafe:ambiguous_name",
       {}},
      {"incomplete backup",
       [&](const GameFolder& g) {
         fs::rename(g.destination(), g.add_ons() + "/" + backup);
         // The manifest in the backup still lists this file, so the tree no longer matches its own
         // manifest and cannot be restored.
         fs::remove(g.add_ons() + "/" + backup + "/Velbrook_Window.xml");
       },
       "transaction_recovery_unsafe",
       "transaction_recovery_unsafe:backup_tree",
       {}},
      {"stage holding a link",
       [](const GameFolder& g) {
         fs::create_directories(g.add_ons() + "/" + std::string(STAGE_PREFIX) + ID);
         // The link leads back to the game root. Cleaning up a stage by following it would reach
         // the game itself, so the whole stage is refused instead of being deleted.
         fs::create_directory_symlink(
             g.root(), g.add_ons() + "/" + std::string(STAGE_PREFIX) + ID + "/escape");
       },
       "transaction_recovery_unsafe",
       "transaction_recovery_unsafe:stage_tree",
       {}},
      {"stage that is a link",
       [](const GameFolder& g) {
         fs::create_directory_symlink(g.root(), g.add_ons() + "/" + std::string(STAGE_PREFIX) + ID);
       },
       "transaction_recovery_unsafe",
       "transaction_recovery_unsafe:stage_tree",
       {}},
  };
  for (const Case& c : cases) {
    GameFolder game;
    const std::string source = game.source("v1", "1.0");
    ASSERT_TRUE(sync_addon(game.root(), from(source)).ok());
    c.leave(game);
    // Inspection has to come before the sync, since a successful sync removes the very leftovers
    // it should report.
    AddonSyncInspection inspection = inspect_addon_sync(game.root(), source);
    // Looks for one issue rather than comparing the list, because other issues may stand beside
    // it, for example when the live addon is absent.
    EXPECT_NE(std::find(inspection.issues.begin(), inspection.issues.end(), c.inspected_issue),
              inspection.issues.end())
        << c.name << ": " << testing::line_of(inspection.to_json());
    // Covers the whole temporary folder, so changes outside AddOns, such as in a folder that a
    // link points to, are noticed as well.
    const auto before = tree_of(game.temp().path());
    AddonSyncResult result = sync_addon(game.root(), from(source));
    if (c.error_code.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.message;
      EXPECT_EQ(result.warnings, c.warnings) << c.name;
      EXPECT_EQ(inspect_addon_sync(game.root(), source).state, AddonInstallState::current);
      EXPECT_EQ(tree_of(game.add_ons()).size(), 9u) << c.name;  // the addon and nothing else
    } else {
      EXPECT_EQ(result.error_code, c.error_code) << c.name << ": " << result.message;
      EXPECT_EQ(inspection.state, AddonInstallState::invalid) << c.name;
      // Inspection and sync must give the same text, so a user sees the same explanation before
      // and after trying.
      EXPECT_EQ(inspection.transactions.message, result.message) << c.name;
      EXPECT_FALSE(inspection.transactions.paths_to_check.empty()) << c.name;
      EXPECT_EQ(tree_of(game.temp().path()), before) << c.name;
    }
  }
}

TEST(AddonSync, ALinkAnywhereStopsTheSyncBeforeItWritesAnything) {
  struct Case {
    std::string name;
    std::function<void(const GameFolder&, const std::string& source)> link;
    std::string error_code;
  };
  const std::vector<Case> cases = {
      {"file link in the source",
       [](const GameFolder&, const std::string& s) {
         // Creating a symbolic link does not need its target to exist, so this case does not
         // depend on the machine having that file.
         fs::create_symlink("/etc/hostname", s + "/Textures/host.dds");
       },
       "invalid_addon_source"},
      {"folder link in the source",
       [](const GameFolder& g, const std::string& s) {
         fs::create_directory_symlink(g.temp().file("outside"), s + "/More");
       },
       "invalid_addon_source"},
      {"link deep in the installed addon",
       [](const GameFolder& g, const std::string&) {
         fs::create_directory_symlink(g.temp().file("outside"),
                                      g.destination() + "/Textures/outside");
       },
       "unsafe_layout"},
      {"installed addon is a link",
       [](const GameFolder& g, const std::string&) {
         // After the move, the old path still leads to a complete addon, but only through a link.
         // Its content is fine, so the refusal can come only from the link.
         fs::rename(g.destination(), g.temp().file("moved"));
         fs::create_directory_symlink(g.temp().file("moved"), g.destination());
       },
       "unsafe_layout"},
      {"AddOns is a link inside the game",
       [](const GameFolder& g, const std::string&) {
         // The target stays inside the game folder and is still refused: a link in this position
         // is not accepted merely because it does not lead outside.
         fs::rename(g.add_ons(), g.root() + "/RealAddOns");
         fs::create_directory_symlink(g.root() + "/RealAddOns", g.add_ons());
       },
       "transaction_recovery_unsafe"},
      {"Interface points outside the game",
       [](const GameFolder& g, const std::string&) {
         fs::rename(g.root() + "/Interface", g.temp().file("outside/Interface"));
         fs::create_directory_symlink(g.temp().file("outside/Interface"), g.root() + "/Interface");
       },
       "transaction_recovery_unsafe"},
  };
  for (const Case& c : cases) {
    GameFolder game;
    // Also creates the outside folder, which some cases link to and one moves the Interface folder
    // into.
    game.temp().write("outside/keep.txt", "outside the game");
    const std::string source = game.source("v1", "1.0");
    ASSERT_TRUE(sync_addon(game.root(), from(source)).ok());
    // Both sources are built before the link is placed, and the newer one is used for the sync.
    // Without the link there would be an update to write, so zero writes shows that the link
    // stopped it.
    const std::string next = game.source("v2", "2.0");
    c.link(game, next);
    const auto before = tree_of(game.temp().path());
    FaultEnv counting(platform::Env::system());
    AddonSyncResult result = sync_addon(game.root(), from(next), counting);
    EXPECT_EQ(result.error_code, c.error_code) << c.name << ": " << result.message;
    EXPECT_EQ(writes(counting), 0) << c.name;
    EXPECT_EQ(tree_of(game.temp().path()), before) << c.name;
    EXPECT_EQ(inspect_addon_sync(game.root(), next).state, AddonInstallState::invalid) << c.name;
  }

  // With nothing installed yet, an Interface folder that leads outside is refused as well.
  GameFolder fresh;
  fs::create_directories(fresh.temp().file("outside/AddOns"));
  fs::create_directory_symlink(fresh.temp().file("outside"), fresh.root() + "/Interface");
  AddonSyncResult outside = sync_addon(fresh.root(), from(fresh.source("v1", "1.0")));
  // Either code is accepted because both the leftover scan and the destination check can meet this
  // link first. What matters is that nothing is written through it.
  EXPECT_TRUE(outside.error_code == "transaction_recovery_unsafe" ||
              outside.error_code == "unsafe_destination")
      << outside.message;
  // The one entry is the empty AddOns folder created above.
  EXPECT_EQ(tree_of(fresh.temp().file("outside")).size(), 1u);
}

TEST(AddonSync, EarlyRefusalsNameTheirCause) {
  GameFolder game;
  const std::string source = game.source("v1", "1.0");
  AddonSyncOptions bad_id = from(source);
  // Uppercase A is a hex digit and the length is right, so only the lowercase rule can reject this
  // id.
  bad_id.transaction_id = std::string(32, 'A');
  AddonSyncResult refused = sync_addon(game.root(), bad_id);
  EXPECT_EQ(refused.error_code, "invalid_transaction_id");
  EXPECT_EQ(refused.message, "Addon sync requires a lowercase 32-hex transaction id.");
  EXPECT_FALSE(refused.addon_version);

  AddonSyncResult no_root = sync_addon(game.temp().file("nowhere"), from(source));
  EXPECT_EQ(no_root.error_code, "invalid_game_root");
  EXPECT_EQ(no_root.message, "Addon sync was not started: The selected folder does not exist.");

  AddonSyncResult no_source = sync_addon(game.root(), from(game.temp().file("none/Velbrook")));
  EXPECT_EQ(no_source.error_code, "invalid_addon_source");

  AddonSyncOptions owned = from(source);
  owned.transaction_id = ID;
  fs::create_directories(game.add_ons() + "/" + std::string(FAILED_PREFIX) + ID);
  // The addon folder has to exist here. A failed copy without a live addon would be refused as an
  // ambiguous recovery, and the collision with the chosen id would not be reached.
  fs::create_directories(game.destination());
  AddonSyncResult collision = sync_addon(game.root(), owned);
  EXPECT_EQ(collision.error_code, "transaction_collision");
  EXPECT_EQ(collision.message, "The selected addon transaction namespace already exists.");

  // A neighbour whose name merely begins like the addon's. It must not be taken for a leftover, so
  // the sync below still reports the layout error and not a recovery error.
  game.temp().write("game/Interface/AddOns/Velbrook.file", "x");
  fs::remove_all(game.destination());
  game.temp().write("game/Interface/AddOns/Velbrook", "a file");
  // The leftover is removed so that the plain file in the addon's place is the only thing wrong.
  fs::remove_all(game.add_ons() + "/" + std::string(FAILED_PREFIX) + ID);
  AddonSyncResult not_folder = sync_addon(game.root(), from(source));
  EXPECT_EQ(not_folder.error_code, "unsafe_layout");
  EXPECT_EQ(not_folder.message,
            "Addon sync was not started: The addon install destination exists but is not a "
            "folder.");

  EXPECT_TRUE(is_valid_transaction_id(ID));
  // One digit short, one digit long, and the right length with a letter just past the hex range.
  for (const std::string& id : {std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'g')})
    EXPECT_FALSE(is_valid_transaction_id(id)) << id;
}

}  // namespace
}  // namespace velbrook::addon_setup
