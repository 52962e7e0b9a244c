/*
 * Checks how a character is identified from JSON: finding its key in a snapshot, deriving its
 * public id, reading its descriptive data, spotting a likely rename and looking up its approval.
 * Most tests run a table of small JSON texts, turned into values by the parse fixture, through one
 * function. They share no state and can run in any order. The approval test computes its expected
 * ids with public_character_id_for, whose results the hash test pins to fixed strings, so a change
 * in the derivation shows up there.
 */
#include "companion/bridge/character_identity.h"

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

namespace velbrook::bridge {
namespace {

using velbrook::testing::parse;

// Only the exact shape counts. The number 12 is not converted to text, although
// character_identity_metadata does turn a numeric key into its text form, and an array around a
// valid snapshot is not searched.
TEST(CharacterKey, OnlyNonEmptyTextKeyOfACharacterObject) {
  struct Case {
    const char* snapshot;
    std::optional<std::string> key;
  } cases[] = {
      {R"({"character":{"key":"abc"}})", "abc"},
      {R"({"character":{"key":""}})", std::nullopt},
      {R"({"character":{"key":12}})", std::nullopt},
      {R"({"character":{}})", std::nullopt},
      {R"({"character":"abc"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"character":{"key":"abc"}}])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(character_key(parse(c.snapshot)), c.key) << c.snapshot;
}

// The ids are written out literally, so any change to the derivation fails here. Against the first
// row the others change just the login or just the career, and each gives a different id; negative
// and zero careers are hashed as well.
TEST(PublicCharacterId, HashOfLoginKeyAndCareer) {
  struct Case {
    const char* login;
    const char* key;
    std::int64_t career;
    const char* id;
  } cases[] = {
      {"streamer", "key-1", 24, "velbrook-char:020a9fa95ba9ca2a"},
      {"other", "key-1", 24, "velbrook-char:27703e46bde3bfef"},
      {"streamer", "key-1", -3, "velbrook-char:7f8e69d5a9a9339c"},
      {"streamer", "key-1", 0, "velbrook-char:3cb0e57b39c92fb0"},
  };
  for (const Case& c : cases) {
    std::string id = public_character_id_for(c.login, c.key, c.career);
    EXPECT_EQ(id, c.id) << c.login << " " << c.career;
    // The prefix "velbrook-char:" has 14 characters and the hexadecimal part 16, which makes 30.
    EXPECT_EQ(id.size(), 30u);
  }
  // Leaving the career out must equal passing 0, so callers that do not know it all arrive at the
  // same id.
  EXPECT_EQ(public_character_id_for("streamer", "key-1"),
            public_character_id_for("streamer", "key-1", 0));
}

TEST(IdentityMetadata, ReadsCharacterLenientlyWithDefaults) {
  IdentityMetadata full = character_identity_metadata(parse(
      R"({"key":"k1","name":"Ulla","server":"Martyrs Square","realm":"order","career_id":"24",
          "career_name":"SORCERESS","level":40.7,"renown_rank":"  55 "})"));
  // Shows the conversions: the text "24" becomes the number 24, level 40.7 is cut to 40, "  55 "
  // is read despite its spaces, and SORCERESS comes out as Sorceress.
  EXPECT_EQ(full,
            (IdentityMetadata{"k1", "Ulla", "Martyrs Square", "order", 24, "Sorceress", 40, 55}));

  IdentityMetadata empty = character_identity_metadata(parse(R"({})"));
  EXPECT_EQ(empty, (IdentityMetadata{"", "unknown", "unknown", "unknown", 0, "unknown", 0, 0}));
  // A value that is not an object is read like an empty one, so callers get the defaults instead
  // of an error.
  EXPECT_EQ(character_identity_metadata(parse("[1]")), empty);

  // Non-text values are shown in their literal form rather than dropped.
  IdentityMetadata odd =
      character_identity_metadata(parse(R"({"key":7,"name":true,"career_id":999999})"));
  EXPECT_EQ(odd.observed_key, "7");
  // The literal form of a boolean is written with a capital letter, unlike JSON's own true.
  EXPECT_EQ(odd.display_name, "True");
  EXPECT_EQ(odd.career_name, "unknown");

  // The canonical form has sorted member names and no spaces, so the exact text can be compared.
  EXPECT_EQ(json::canonical(full.to_json()),
            R"({"career_id":24,"career_name":"Sorceress","display_name":"Ulla","level":40,)"
            R"("observed_key":"k1","realm":"order","renown_rank":55,"server":"Martyrs Square"})");
}

TEST(PossibleRenameCandidate, FirstApplicableRuleDecides) {
  // The stored side names its key observed_key, while a candidate, shaped like a snapshot's
  // character, calls it key.
  const char* existing =
      R"({"observed_key":"old","server":"s","realm":"order","career_id":24,"level":30,"renown_rank":40})";
  // Most refused rows differ from the accepted first row in one field. A rename needs a new key,
  // the same server, realm and career, and a level and renown rank that have not dropped: level 31
  // after 30 passes, 29 does not. A career of 0 or below never matches, even when both sides
  // agree, yet a server and realm missing on both sides count as equal.
  struct Case {
    const char* existing;
    const char* candidate;
    bool expected;
  } cases[] = {
      {existing,
       R"({"key":"new","server":"s","realm":"order","career_id":24,"level":30,"renown_rank":40})",
       true},
      {existing,
       R"({"key":"new","server":"s","realm":"order","career_id":"24","level":31,"renown_rank":41})",
       true},
      {existing,
       R"({"key":"old","server":"s","realm":"order","career_id":24,"level":30,"renown_rank":40})",
       false},
      {existing,
       R"({"key":"new","server":"t","realm":"order","career_id":24,"level":30,"renown_rank":40})",
       false},
      {existing,
       R"({"key":"new","server":"s","realm":"destruction","career_id":24,"level":30,"renown_rank":40})",
       false},
      {existing, R"({"key":"new","realm":"order","career_id":24,"level":30,"renown_rank":40})",
       false},
      {existing,
       R"({"key":"new","server":"s","realm":"order","career_id":23,"level":30,"renown_rank":40})",
       false},
      {existing,
       R"({"key":"new","server":"s","realm":"order","career_id":24,"level":29,"renown_rank":40})",
       false},
      {existing,
       R"({"key":"new","server":"s","realm":"order","career_id":24,"level":30,"renown_rank":39})",
       false},
      // Renown rank 0 means the addon did not know it: not judged by renown.
      {existing,
       R"({"key":"new","server":"s","realm":"order","career_id":24,"level":30,"renown_rank":0})",
       true},
      {R"({"observed_key":"old","server":"s","realm":"order","career_id":24,"level":30,"renown_rank":0})",
       R"({"key":"new","server":"s","realm":"order","career_id":24,"level":30,"renown_rank":5})",
       true},
      {R"({"observed_key":"old","career_id":0})", R"({"key":"new","career_id":0})", false},
      {R"({"observed_key":"old","career_id":-2})", R"({"key":"new","career_id":-2})", false},
      {R"({"observed_key":"old","career_id":3})", R"({"key":"new","career_id":3})", true},
      {existing, "[]", false},
      {"null", R"({"key":"new"})", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(possible_rename_candidate(parse(c.existing), parse(c.candidate)), c.expected)
        << c.candidate;
}

TEST(ApprovalFromConfig, ReadsTheRegistryProjection) {
  // Uses the same login, key and career as the calls below, so it is the id expected wherever the
  // entry stores none or an empty one.
  const std::string derived = public_character_id_for("chan", "k1", 24);
  // Only a real true approves, either as the entry itself or as its approved member; the number 1
  // and the text "true" do not. The source tells two failures apart: channels present but not an
  // object marks the file invalid, while a missing channels member or a wrong type further down is
  // an ordinary "not approved".
  struct Case {
    const char* approvals;
    ApprovalResult expected;
  } cases[] = {
      {R"({"channels":{"chan":{"characters":{"k1":true}}}})", {true, derived, "approval_file"}},
      {R"({"channels":{"chan":{"characters":{"k1":1}}}})", {false, "", "approval_file"}},
      {R"({"channels":{"chan":{"characters":{"k1":{"approved":true,"public_character_id":"velbrook-char:x"}}}}})",
       {true, "velbrook-char:x", "approval_file"}},
      {R"({"channels":{"chan":{"characters":{"k1":{"approved":true,"public_character_id":""}}}}})",
       {true, derived, "approval_file"}},
      // An entry without approved does not approve, yet still names its public id.
      {R"({"channels":{"chan":{"characters":{"k1":{}}}}})", {false, derived, "approval_file"}},
      {R"({"channels":{"chan":{"characters":{"k1":{"approved":"true"}}}}})",
       {false, derived, "approval_file"}},
      {R"({"channels":{"chan":{"characters":{"k2":true}}}})", {false, "", "approval_file"}},
      {R"({"channels":{"other":{"characters":{"k1":true}}}})", {false, "", "approval_file"}},
      {R"({"channels":{"chan":{"characters":[]}}})", {false, "", "approval_file"}},
      {R"({"channels":{"chan":"x"}})", {false, "", "approval_file"}},
      {R"({})", {false, "", "approval_file"}},
      {R"({"channels":[]})", {false, "", "approval_file_invalid"}},
      {R"({"channels":null})", {false, "", "approval_file_invalid"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(approval_from_config(parse(c.approvals), "chan", "k1", 24), c.expected)
        << c.approvals;
  EXPECT_EQ(json::canonical(ApprovalResult{true, "id", "approval_file"}.to_json()),
            R"({"approved":true,"public_character_id":"id","source":"approval_file"})");
}

}  // namespace
}  // namespace velbrook::bridge
