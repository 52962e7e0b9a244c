/*
 * Runs the myp extraction command in memory and checks its exit code, standard output and error
 * text. The fixture writes a two-table archive and a hash list into a MemoryEnv, and run() hands a
 * command line to run_myp_extract with string streams in place of the console. One test follows
 * found, missing and duplicate targets through the printed lines and the decoded bytes; the others
 * cover command lines and archive paths that end in code 2 with nothing on standard output.
 */
#include "tools/extraction/myp_extract_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "companion/common/files.h"
#include "tests/support/fault_env.h"
#include "tests/support/memory_env.h"
#include "tests/support/myp_builder.h"

namespace velbrook::extraction_tools {
namespace {

using testing::MemoryEnv;
using testing::MypBuilder;

struct CommandRun {
  int code;
  std::string out;
  std::string err;
};

// GoogleTest builds a new fixture for each test, so files extracted to /out by one test never
// reach the next.
class MypExtractCommandTest : public ::testing::Test {
 protected:
  MypExtractCommandTest() {
    env.create_folders("/game");
    // The length is passed because the text holds NUL bytes, where a plain C string would end: 2
    // bytes of byte order mark plus four UTF-16LE characters of 2 bytes each make 10, the size the
    // FOUND line reports.
    const std::string names(
        "\xFF\xFE"
        "1\0\t\0O\0k\0",
        10);
    std::string archive = MypBuilder()
                              .add("data/strings/english/scenarionames.txt", names, true)
                              .next_table()
                              .add(testing::MypEntry{.path = "interface/listed.lua",
                                                     .bytes = "by the list",
                                                     .key = assets::ArchiveKey{0xABCD, 0x1234}})
                              .build()
                              .bytes;
    env.write_file_synced("/game/data.myp", archive, 0644);
    // The archive files that path under a key other than its hash: only the list finds it.
    env.write_file_synced("/game/hashes.txt", "0000ABCD#00001234#Interface\\Listed.lua\n", 0644);
  }

  // Each run gets its own streams but shares env, so a second run in one test sees the files the
  // first one wrote.
  CommandRun run(std::vector<std::string> arguments) {
    std::ostringstream out, err;
    int code = run_myp_extract(arguments, out, err, {}, env);
    return {code, out.str(), err.str()};
  }

  MemoryEnv env;
};

TEST_F(MypExtractCommandTest, PrintsOneLinePerTargetInOrder) {
  // The key is eight hex digits, '#', then eight more; substr(0, 8) and substr(9) below cut around
  // the '#' to get the two values --hash takes.
  const std::string names_key =
      assets::format_key(assets::warhammer_hash("data/strings/english/scenarionames.txt"));
  const std::string listed_key = "0000ABCD#00001234";
  CommandRun result =
      run({"--archive", "/game/data.myp", "--out", "/out", "--hashfile", "/game/hashes.txt",
           "--decode-strings", "--lookup", "Interface\\Listed.lua", "--lookup", "data/absent.txt",
           "--hash", names_key.substr(0, 8), names_key.substr(9),
           "data/strings/english/scenarionames.txt", "--hash", "1", "2", "data/nowhere.txt"});
  EXPECT_EQ(result.code, 1) << result.err;
  // The --hash targets are printed before the --lookup ones although a lookup comes first on the
  // command line; each group keeps its own order. Short hashes are padded, so 1 and 2 print as
  // 00000001#00000002, and the output file takes the last part of the path in the spelling that
  // was asked for.
  EXPECT_EQ(result.out, "FOUND " + names_key + " data/strings/english/scenarionames.txt -> " +
                            "/out/scenarionames.txt bytes=10\n"
                            "  decoded -> /out/scenarionames.txt.utf8.txt\n"
                            "MISSING 00000001#00000002 data/nowhere.txt\n"
                            "FOUND " +
                            listed_key +
                            " Interface\\Listed.lua -> /out/Listed.lua bytes=11\n"
                            "  decoded -> /out/Listed.lua.utf8.txt\n"
                            "MISSING " +
                            assets::format_key(assets::warhammer_hash("data/absent.txt")) +
                            " data/absent.txt\n");
  EXPECT_EQ(files::read_bytes("/out/scenarionames.txt.utf8.txt", env), "1\tOk");

  // A later target with the same key (here the lookup) takes over the earlier one; all found
  // exits 0.
  result =
      run({"--archive", "/game/data.myp", "--out", "/out", "--hash", "abcd", "1234", "x/first.lua",
           "--hashfile", "/game/hashes.txt", "--lookup", "interface/listed.lua"});
  EXPECT_EQ(result.code, 0);
  // Two targets give one line: the lookup supplies the path, so the file is listed.lua and no
  // first.lua is reported.
  EXPECT_EQ(result.out,
            "FOUND 0000ABCD#00001234 interface/listed.lua -> /out/listed.lua bytes=11\n");
}

TEST_F(MypExtractCommandTest, RefusesRunsItCannotDo) {
  // Here err is a fragment to find in the error text, since usage text can follow the message.
  const struct {
    std::vector<std::string> arguments;
    int code;
    std::string err;
  } cases[] = {
      {{"--out", "/out", "--lookup", "a"}, 2, "--archive is required\nExtract files from a RoR"},
      {{"--archive", "/game/data.myp", "--lookup", "a"}, 2, "--out is required"},
      {{"--archive", "/game/data.myp", "--out", "/out", "--hash", "1", "2"},
       2,
       "--hash takes three values: PATHHASH SHORTHASH ARCHIVE/PATH\nExtract files"},
      {{"--archive", "/game/data.myp", "--out", "/out", "--hash", "1", "2", "a", "b"},
       2,
       "--hash takes three values"},
      {{"--archive", "/game/data.myp", "--out", "/out", "--lookup", "a", "--bogus"}, 2, "Usage:"},
      {{"--archive", "/game/data.myp", "--out", "/out", "--hash", "xyz", "2", "a"},
       2,
       "--hash: not a hexadecimal 32-bit hash: xyz"},
      {{"--archive", "/game/none.myp", "--out", "/out", "--lookup", "a"},
       2,
       "NO_ARCHIVE: /game/none.myp\n"},
      {{"--archive", "/game/data.myp", "--out", "/out", "--lookup", "data/\xC3\xA9"},
       2,
       "LOOKUP_FAILED: cannot compute Warhammer hash for non-ASCII path 'data/\xC3\xA9'\n"},
      {{"--archive", "/game/data.myp", "--out", "/out"},
       2,
       "no targets: pass --lookup and/or --hash\n"},
  };
  for (const auto& c : cases) {
    CommandRun result = run(c.arguments);
    EXPECT_EQ(result.code, c.code) << c.arguments.back();
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(MypExtractCommandTest, AnArchivePathThatCannotBeExaminedIsNoArchive) {
  testing::FaultEnv faulty(env);
  // The archive does exist in env; the failing status call alone must lead to the same answer as a
  // missing file.
  faulty.fail_every(testing::EnvCall::status, std::errc::filename_too_long);
  std::ostringstream out, err;
  EXPECT_EQ(run_myp_extract({"--archive", "/game/data.myp", "--out", "/out", "--lookup", "a"}, out,
                            err, {}, faulty),
            2);
  EXPECT_EQ(err.str(), "NO_ARCHIVE: /game/data.myp\n");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace velbrook::extraction_tools
