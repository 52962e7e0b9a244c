#include "companion/relay/relay_conventions.h"

#include <gtest/gtest.h>

#include "companion/common/build_settings.h"

namespace velbrook::relay {
namespace {

struct UrlCase {
  const char* input;
  const char* canonical;  // nullptr: refused with `message`
  const char* message;
};

TEST(CanonicalRelayUrl, AcceptsOriginsAndRefusesEverythingElse) {
  const char* NOT_HTTPS = "Connection URL must be a valid HTTPS URL.";
  const char* EXTRAS = "Connection URL must not contain credentials, a query, or a fragment.";
  const char* PATH = "Connection URL must be the relay origin without a path.";
  const UrlCase cases[] = {
      {"https://relay.example", "https://relay.example", nullptr},
      {"  https://relay.example//  ", "https://relay.example", nullptr},
      {"https://127.0.0.1:8443/", "https://127.0.0.1:8443", nullptr},
      {"https://[::1]:8443", "https://[::1]:8443", nullptr},
      {"http://relay.example", nullptr, NOT_HTTPS},
      {"ftp://relay.example", nullptr, NOT_HTTPS},
      {"https://", nullptr, NOT_HTTPS},
      {"https://:443", nullptr, NOT_HTTPS},
      {"https://relay.example:99999", nullptr, NOT_HTTPS},
      {"https://relay example", nullptr, NOT_HTTPS},
      {"relay.example", nullptr, NOT_HTTPS},
      {"https://user:secret@relay.example", nullptr, EXTRAS},
      {"https://@relay.example", nullptr, EXTRAS},
      {"https://relay.example?x=1", nullptr, EXTRAS},
      {"https://relay.example/#top", nullptr, EXTRAS},
      {"https://relay.example/v1", nullptr, PATH},
      {"https://relay.example/v1/companion/", nullptr, PATH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.canonical) {
      EXPECT_EQ(canonical_relay_url(c.input), c.canonical);
      continue;
    }
    try {
      canonical_relay_url(c.input);
      ADD_FAILURE() << "accepted";
    } catch (const PairingError& error) {
      EXPECT_STREQ(error.what(), c.message);
      EXPECT_EQ(error.code(), "pairing_failed");
      EXPECT_FALSE(error.retryable());
    }
  }
}

TEST(ChannelRules, IdAndLoginFormats) {
  struct Case {
    const char* text;
    bool id;
    bool login;
  };
  const Case cases[] = {
      {"12345", true, true},
      {"0123", false, true},
      {"0", false, true},
      {"", false, false},
      {"12a", false, true},
      {"streamer_01", false, true},
      {"Streamer", false, false},
      {"a-b", false, false},
      {"abcdefghijklmnopqrstuvwxy", false, true},
      {"abcdefghijklmnopqrstuvwxyz", false, false},
      {"\xd9\xa3", false, false},  // Arabic-Indic digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_channel_id(c.text), c.id);
    EXPECT_EQ(is_channel_login(c.text), c.login);
  }
  try {
    canonical_channel_id("0123");
    ADD_FAILURE();
  } catch (const PairingError& error) {
    EXPECT_STREQ(error.what(), "Twitch did not return a valid numeric channel ID.");
    EXPECT_EQ(error.code(), "invalid_pairing_response");
  }
  try {
    canonical_channel_login("Streamer");
    ADD_FAILURE();
  } catch (const PairingError& error) {
    EXPECT_STREQ(error.what(), "Twitch did not return a valid canonical channel login.");
  }
}

TEST(TokenFormats, UploadCommitUserCodeAndRevision) {
  const std::string prefix = build_settings::upload_token_prefix();
  const std::string middle(22, 'a'), tail(43, 'B');
  struct Case {
    std::string text;
    bool upload;
  };
  const Case uploads[] = {
      {prefix + "." + middle + "." + tail, true},
      {prefix + "." + std::string(21, 'a') + "-_" + "." + tail, false},  // 23 characters
      {prefix + "." + std::string(20, 'a') + "-_" + "." + tail, true},
      {prefix + "." + middle + "." + tail.substr(1), false},
      {prefix + "." + middle + "." + tail.substr(1) + "=", false},
      {"zzzz." + middle + "." + tail, prefix == "zzzz"},
      {prefix + ":" + middle + "." + tail, false},
  };
  for (const auto& c : uploads) EXPECT_EQ(is_upload_token(c.text), c.upload) << c.text.size();

  EXPECT_TRUE(is_commit_token(tail));
  EXPECT_FALSE(is_commit_token(tail + "B"));
  EXPECT_FALSE(is_commit_token(std::string(42, 'B') + "+"));

  EXPECT_TRUE(is_user_code("ABCD2345"));
  EXPECT_FALSE(is_user_code("ABCD2340"));  // 0 is not in the alphabet
  EXPECT_FALSE(is_user_code("ABCDI345"));  // neither is I
  EXPECT_FALSE(is_user_code("abcd2345"));
  EXPECT_FALSE(is_user_code("ABCD234"));

  for (const char* revision : {"0", "1", "10", "99999999999999999999"})
    EXPECT_TRUE(is_canonical_revision(revision));
  for (const char* revision : {"", "00", "01", "-1", "1.0", " 1", "123456789012345678901"})
    EXPECT_FALSE(is_canonical_revision(revision)) << revision;
}

}  // namespace
}  // namespace velbrook::relay
