/*
 * Follows a client file name to its bytes: the name is normalized and turned into a key, by a hash
 * list or by computation, and the key picks an entry out of an archive's chained tables. Archives
 * are built in memory, then damaged by overwriting little-endian fields at the table and record
 * offsets the builder reports. The fixture shares one MemoryEnv between storing and reading, so a
 * test has to store an archive before it reads one. The remaining tests cover writing entries out
 * as files and converting UTF-16 string tables to UTF-8.
 */
#include "companion/assets/myp_archive.h"

#include <gtest/gtest.h>

#include <functional>

#include "companion/base/errors.h"
#include "companion/common/files.h"
#include "tests/support/counting_env.h"
#include "tests/support/memory_env.h"
#include "tests/support/myp_builder.h"

namespace velbrook::assets {
namespace {

using testing::CountingEnv;
using testing::MemoryEnv;
using testing::MypBuilder;
using testing::MypEntry;
using testing::MypImage;
using testing::put_le32;
using testing::put_le64;

constexpr std::string_view ARCHIVE = "/game/interface.myp";

// The text form is the two 32-bit halves as eight capital hex digits each, joined by a hash sign,
// as the hash list writes them.
std::string key_text(std::string_view path) { return format_key(warhammer_hash(path)); }

// The message of the Error the call raises, with its code checked.
template <typename Call>
std::string failure_of(Call call, ErrorCode code) {
  // An exception that is not an Error is not caught here and fails the test through the framework.
  try {
    call();
  } catch (const Error& e) {
    EXPECT_EQ(e.error_code(), code) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no failure";
  // The empty text also fails the caller's comparison or search.
  return {};
}

TEST(WarhammerHash, MatchesTheClientsKeys) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"interface/interfacecore/tome/historyandlore/zones.csv", "0F87086A#1EBB91DE"},
      {"data/strings/english/tome/historyandlore/zones_text.txt", "C62A3211#17E09452"},
      {"data/strings/english/scenarionames.txt", "F1FB88E2#0DF66767"},
      {"data/strings/english/scenariolobby.txt", "7E792351#9D1EF280"},
      {"interface/default/ror_votewindow/source/ror_votewindow.lua", "1F99184A#40D466E1"},
      // Written as the client's own files name it: blanks, capitals and backslashes.
      {"  Interface\\Default\\ror_votewindow\\source\\ror_votewindow.lua \t", "1F99184A#40D466E1"},
      // Twelve bytes: the last block goes through the tail step and the final mix.
      {"data/abc.txt", "054738C7#8B2CDDD5"},
      {"", "DEADBEEF#00000000"},
  };
  // Names are normalized before hashing: outer blanks go, capitals become small and backslashes
  // become slashes. That is why the two spellings of the ror_votewindow path share one key.
  for (const auto& [path, key] : cases) EXPECT_EQ(key_text(path), key) << "'" << path << "'";
}

TEST(WarhammerHash, SeedAndNonAsciiPaths) {
  // The seed is optional and changes the key, so keys computed with different seeds cannot be
  // compared.
  EXPECT_NE(warhammer_hash("data/abc.txt", 1), warhammer_hash("data/abc.txt"));
  // The message quotes the path with a small z, which shows that lower-casing comes before the
  // ASCII check and leaves the two bytes of the accented letter alone.
  EXPECT_EQ(
      failure_of([] { warhammer_hash("data/Zo\xC3\xABne.txt"); }, ErrorCode::invalid_argument),
      "cannot compute Warhammer hash for non-ASCII path 'data/zo\xC3\xABne.txt'");
}

TEST(HashIndex, ParsesTheListAndSkipsWhatDoesNotParse) {
  // Line by line: a fourth field and the carriage return are dropped, ZZZZ is not hex, a line
  // without a path is skipped, short hex and outer blanks are accepted, and nine hex digits do not
  // fit in 32 bits. The last line needs no newline.
  const HashIndex index = parse_hash_index(
      "0F87086A#1EBB91DE#Interface\\InterfaceCore\\Tome\\HistoryAndLore\\zones.csv#extra\r\n"
      "ZZZZ#00000001#data/bad.txt\n"
      "00000001#00000002\n"
      "  1#2#data/a.txt  \n"
      "123456789#2#data/too-wide.txt\n"
      "3#4#DATA/A.TXT");
  // Two lines name data/a.txt once normalized, and the later one wins, so the key is {3, 4} and
  // not {1, 2}.
  const HashIndex expected{
      {"interface/interfacecore/tome/historyandlore/zones.csv", {0x0F87086A, 0x1EBB91DE}},
      {"data/a.txt", {3, 4}},
  };
  EXPECT_EQ(index, expected);
}

TEST(HashIndex, ResolvesThroughTheListElseByTheHash) {
  MemoryEnv env;
  env.create_folders("/work");
  // The second line is a byte that is not valid UTF-8. It must not spoil the good line before it.
  env.write_file_synced("/work/hashes.txt", "00000001#00000002#data/listed.txt\n\xFF\n", 0644);

  // The name asked for is normalized like those in the list, so a different spelling still finds
  // it. The listed key is used as it stands, even where hashing the path would give another.
  ResolvedKey listed = lookup_hashes("Data\\Listed.txt", "/work/hashes.txt", env);
  EXPECT_EQ(listed.key, (ArchiveKey{1, 2}));
  EXPECT_EQ(key_origin_name(listed.origin), "hashfile");

  ResolvedKey computed = lookup_hashes("data/other.txt", "/work/hashes.txt", env);
  EXPECT_EQ(computed.key, warhammer_hash("data/other.txt"));
  EXPECT_EQ(key_origin_name(computed.origin), "computed");

  // An unreadable list counts as empty for a lookup; loading it is the caller's failure.
  EXPECT_EQ(lookup_hashes("data/listed.txt", "/work/none.txt", env).origin, KeyOrigin::computed);
  EXPECT_THROW(load_hash_index("/work/none.txt", env), FileError);
}

// The framework builds a new fixture for each test, so an archive stored by one test is not seen
// by the next.
class MypReadTest : public ::testing::Test {
 protected:
  MypReadTest() { env.create_folders("/game"); }

  void store(const MypImage& image) { store(image.bytes); }
  void store(const std::string& bytes) { env.write_file_synced(std::string(ARCHIVE), bytes, 0644); }
  std::map<ArchiveKey, std::string> read(const Targets& targets) {
    return read_entries(std::string(ARCHIVE), targets, env);
  }
  std::string read_failure(const Targets& targets) {
    // Fails the test unless the read throws with the code corrupt, so callers have just the
    // message left to check.
    return failure_of([&] { read(targets); }, ErrorCode::corrupt);
  }
  // Maps each path's computed key to the path itself. The key finds the entry, and the path is
  // what error messages show.
  static Targets wanted(std::initializer_list<std::string_view> paths) {
    Targets targets;
    for (auto path : paths) targets.emplace(warhammer_hash(path), std::string(path));
    return targets;
  }

  MemoryEnv env;
};

TEST_F(MypReadTest, ReadsStoredAndCompressedEntriesAcrossChainedTables) {
  const std::string texture(5000, 'x');
  MypBuilder builder;
  builder
      .add("data/a.txt", "stored bytes")
      // The recorded unpacked sizes are wrong both ways: only the stream decides.
      .add(MypEntry{.path = "data/b.dds",
                    .bytes = texture,
                    .compressed = true,
                    .header_size = 7,
                    .unpacked_size = 1})
      .add(MypEntry{.path = "data/empty.txt", .bytes = "never", .empty_slot = true})
      .next_table()
      .add("data/unwanted.txt", "not asked for")
      .next_table()
      .add(MypEntry{.path = "data/c.lua",
                    .bytes = "third table",
                    .compressed = true,
                    .unpacked_size = 0xFFFFFFFF});
  store(builder.build());

  // The wanted list includes an empty slot and a path in no table. Both are simply missing from
  // the result, and neither is an error. The middle table holds nothing wanted, but the walk has
  // to pass through it to reach data/c.lua.
  const auto found =
      read(wanted({"data/a.txt", "data/b.dds", "data/empty.txt", "data/c.lua", "data/absent.txt"}));
  const std::map<ArchiveKey, std::string> expected{
      {warhammer_hash("data/a.txt"), "stored bytes"},
      {warhammer_hash("data/b.dds"), texture},
      {warhammer_hash("data/c.lua"), "third table"},
  };
  EXPECT_EQ(found, expected);
}

TEST_F(MypReadTest, ReadsOnlyTablesAndWantedPayloadsAndStopsOnceAllAreFound) {
  MypBuilder builder;
  builder.add("data/wanted.txt", std::string(100, 'w'));
  for (int i = 0; i < 20; ++i)
    builder.add("data/other" + std::to_string(i), std::string(1000, 'o'));
  builder.next_table().add("data/later.txt", "after the wanted one");
  MypImage image = builder.build();
  // The second table's header points back at the first: a walk that went on would fail.
  put_le64(image.bytes, image.tables[1] + 4, image.tables[0]);
  store(image);

  // The counting wrapper passes reads on to the same env. The total expected below leaves no room
  // for the other twenty payloads of 1000 bytes each or for the second table.
  CountingEnv counting(env);
  const auto found = read_entries(std::string(ARCHIVE), wanted({"data/wanted.txt"}), counting);
  ASSERT_EQ(found.size(), 1u);
  // Header words, one table (header and 21 records) and the one payload.
  EXPECT_EQ(counting.bytes_read.load(), 8u + 12 + 21 * ENTRY_SIZE + 100);
}

TEST_F(MypReadTest, ATableCutShortByTheEndOfTheFileEndsThatTableOnly) {
  MypBuilder builder;
  builder.add("data/first.txt", "in the first table").next_table().add("data/last.txt", "last");
  MypImage image = builder.build();
  // Walk the last table first: it claims a thousand entries, holds one, then leads to the other.
  put_le64(image.bytes, 12, image.tables[1]);
  // A table header is a 32-bit entry count followed at byte 4 by the 64-bit offset of the next
  // table, 12 bytes in all. The records come after it.
  put_le32(image.bytes, image.tables[1], 1000);
  put_le64(image.bytes, image.tables[1] + 4, image.tables[0]);
  // A next offset of zero ends the chain. It replaces the builder's link from the first table to
  // the second, which would now lead backwards.
  put_le64(image.bytes, image.tables[0] + 4, 0);
  store(image);

  // Finding both entries shows that the one whole record of the cut table was used and that its
  // link was still followed.
  EXPECT_EQ(read(wanted({"data/first.txt", "data/last.txt"})).size(), 2u);
}

TEST_F(MypReadTest, DamagedChainsEndTheWalkOrFailClearly) {
  MypBuilder builder;
  builder.add("data/a.txt", "a").next_table().add("data/b.txt", "b");
  const MypImage image = builder.build();
  // The absent path keeps the walk going. Without it the read would stop once both entries were
  // found and never follow the last table's link.
  const Targets targets = wanted({"data/a.txt", "data/b.txt", "data/absent.txt"});

  // A chain that leaves the file simply ends: what was found so far is the answer.
  MypImage beyond = image;
  // The link points 1 TiB into a file of a few hundred bytes.
  put_le64(beyond.bytes, image.tables[0] + 4, std::uint64_t{1} << 40);
  store(beyond);
  // Just data/a.txt is found, because the table holding data/b.txt can no longer be reached.
  EXPECT_EQ(read(targets).size(), 1u);

  MypImage loop = image;
  put_le64(loop.bytes, image.tables[1] + 4, image.tables[0]);
  store(loop);
  EXPECT_NE(read_failure(targets).find("loops back to offset"), std::string::npos);

  // A chain through ever new offsets over the same bytes would walk the file again and again.
  MypImage overlap = image;
  // The huge count makes the first table reach to the end of the file, and its link leads one byte
  // past its own start. That offset has not been visited before, so a check for repeated offsets
  // would not notice; the overlap has to be detected on its own.
  put_le32(overlap.bytes, image.tables[0], 0x7FFFFFFF);
  put_le64(overlap.bytes, image.tables[0] + 4, image.tables[0] + 1);
  store(overlap);
  EXPECT_NE(read_failure(targets).find("file tables overlap"), std::string::npos);

  // The offset of the first table fills bytes 12 to 19, so a usable header needs 20 bytes and this
  // one is a single byte short.
  store(image.bytes.substr(0, 19));
  EXPECT_NE(read_failure(targets).find("truncated archive header"), std::string::npos);
}

TEST_F(MypReadTest, DamagedWantedEntriesFailTheRead) {
  // One byte over the limit of 67108864. Zeros compress very well, so the stored entry stays small
  // and the limit has to act on the inflated size.
  const std::string big(MAX_ENTRY_BYTES + 1, '\0');
  struct Case {
    const char* name;
    MypEntry entry;
    // Receives the finished image, where a record holds the payload's offset at byte 0 (64 bits),
    // its header size at 8 and its packed size at 12 (32 bits each). An offset of
    // 0xFFFFFFFFFFFFFFF0 is near the top of the range, where adding the sizes could wrap round to
    // a small number. Rows with no function are already bad as built.
    std::function<void(MypImage&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown flag", MypEntry{.path = "data/x", .bytes = "x", .flag_override = 2}, nullptr,
       "unsupported compression flag 2 for data/x"},
      {"payload past the end", MypEntry{.path = "data/x", .bytes = "x"},
       [](MypImage& image) { put_le32(image.bytes, image.records[0] + 12, 0xFFFFFFFF); },
       "lies beyond the end of the file"},
      {"header past the end", MypEntry{.path = "data/x", .bytes = "x"},
       [](MypImage& image) { put_le32(image.bytes, image.records[0] + 8, 0xFFFFFFFF); },
       "lies beyond the end of the file"},
      {"offset past the end", MypEntry{.path = "data/x", .bytes = "x"},
       [](MypImage& image) { put_le64(image.bytes, image.records[0], 0xFFFFFFFFFFFFFFF0); },
       "lies beyond the end of the file"},
      {"not zlib", MypEntry{.path = "data/x", .bytes = "plain text", .flag_override = 1}, nullptr,
       "invalid zlib stream"},
      {"cut zlib stream",
       MypEntry{.path = "data/x", .bytes = std::string(4000, 'z'), .compressed = true},
       [](MypImage& image) { put_le32(image.bytes, image.records[0] + 12, 6); },
       "truncated zlib stream"},
      {"inflates past the limit", MypEntry{.path = "data/x", .bytes = big, .compressed = true},
       nullptr, "inflates beyond 67108864 bytes"},
  };
  for (const Case& c : cases) {
    MypImage image = MypBuilder().add(c.entry).build();
    // Calling an empty std::function would throw, so rows without damage skip this step.
    if (c.damage) c.damage(image);
    store(image);
    EXPECT_NE(read_failure(wanted({"data/x"})).find(c.message), std::string::npos) << c.name;
  }
}

TEST_F(MypReadTest, AnEntryWhoseLowOffsetHalfIsZeroIsAnEmptySlot) {
  // Were it read, its offset (4 GiB) would lie past the end of the file and fail the read.
  MypImage image = MypBuilder().add("data/x", "x").build();
  // The 64-bit offset is little-endian, so its low half comes first: zero here and one in the half
  // after it. An empty slot is recognised by the low half alone.
  put_le32(image.bytes, image.records[0], 0);
  put_le32(image.bytes, image.records[0] + 4, 1);
  store(image);
  EXPECT_TRUE(read(wanted({"data/x"})).empty());
}

// Together with the entry of one byte more that is refused above, this fixes the limit as
// inclusive.
TEST_F(MypReadTest, AnEntryOfExactlyTheLimitInflates) {
  store(MypBuilder().add("data/x", std::string(MAX_ENTRY_BYTES, '\0'), true).build());
  EXPECT_EQ(read(wanted({"data/x"})).at(warhammer_hash("data/x")).size(), MAX_ENTRY_BYTES);
}

TEST_F(MypReadTest, AMissingArchiveIsAFileSystemFailure) {
  // Nothing was stored, so the open itself fails. The code is not_found and not corrupt, which
  // lets a caller tell a missing archive from a damaged one.
  EXPECT_EQ(failure_of([&] { read(wanted({"data/x"})); }, ErrorCode::not_found),
            "cannot open archive '/game/interface.myp': No such file or directory");
}

TEST_F(MypReadTest, ExtractWritesEachEntryUnderItsFileName) {
  store(MypBuilder()
            .add("data/strings/english/scenarionames.txt", "names", true)
            .add("interface/a.lua", "lua")
            .build());
  const Targets targets =
      wanted({"data/strings/english/scenarionames.txt", "interface/a.lua", "interface/absent.xml"});
  // The output folder does not exist yet, so extraction has to create it along with its parent.
  const auto written = extract(std::string(ARCHIVE), targets, "/out/deep", env);

  // The absent path gets no record, just as in a plain read. Folders inside the archive are
  // dropped from the written name, while the display path keeps them.
  ASSERT_EQ(written.size(), 2u);
  const ExtractedEntry& names =
      written.at(warhammer_hash("data/strings/english/scenarionames.txt"));
  EXPECT_EQ(names.written_path, "/out/deep/scenarionames.txt");
  EXPECT_EQ(names.display_path, "data/strings/english/scenarionames.txt");
  // The size is that of the inflated content, five bytes for "names", although this entry is
  // stored compressed.
  EXPECT_EQ(names.size, 5u);
  EXPECT_EQ(files::read_bytes("/out/deep/scenarionames.txt", env), "names");
  EXPECT_EQ(files::read_bytes("/out/deep/a.lua", env), "lua");

  // A display path that names no file is refused before anything is read or written.
  for (const char* bad : {"data/..", "data/", "."}) {
    // None of these ends in a usable name: one is the parent folder, one ends in a slash and one
    // is the current folder. The archive from above is still in place, so the refusal is due to
    // the path alone.
    EXPECT_EQ(failure_of(
                  [&] {
                    extract(std::string(ARCHIVE), {{{1, 2}, bad}}, "/out2", env);
                  },
                  ErrorCode::invalid_argument),
              std::string("cannot extract '") + bad + "': its path has no file name");
  }
  // The check comes before the output folder is created, so a refused call leaves nothing behind.
  EXPECT_FALSE(env.file_status("/out2").exists);
}

// Each text has four characters of two bytes, so the lengths are 8 bytes, or 10 with a mark. They
// are given explicitly because of the zero bytes inside. The literals are split before the digit
// 1, which would otherwise be read as part of the escape in front of it.
TEST(StringTable, DecodesUtf16ToAUtf8Copy) {
  // Little-endian with its mark, big-endian with its mark, and little-endian without one.
  const std::string cases[] = {
      std::string("\xFF\xFE"
                  "1\0\t\0\xE9\0\n\0",
                  10),
      std::string("\xFE\xFF\0"
                  "1\0\t\0\xE9\0\n",
                  10),
      std::string("1\0\t\0\xE9\0\n\0", 8),
  };
  MemoryEnv env;
  env.create_folders("/x");
  for (const std::string& raw : cases) {
    // Each round overwrites the same source and so the same copy, which means the check below
    // always sees the latest conversion.
    env.write_file_synced("/x/names.txt", raw, 0644);
    EXPECT_EQ(decode_string_table("/x/names.txt", env), "/x/names.txt.utf8.txt");
    // All three encodings give the same UTF-8 text. The byte order mark is not carried over, and
    // the accented letter E9 becomes the two bytes C3 A9.
    EXPECT_EQ(files::read_bytes("/x/names.txt.utf8.txt", env), "1\t\xC3\xA9\n");
  }
}

}  // namespace
}  // namespace velbrook::assets
