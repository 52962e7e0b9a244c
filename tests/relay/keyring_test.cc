// The keyring form against a real Secret Service. run_with_keyring.sh starts a private session
// bus with an unlocked headless keyring and runs these cases with VELBROOK_REQUIRE_KEYRING set;
// anywhere else they report a skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "companion/common/build_settings.h"
#include "companion/common/files.h"
#include "companion/relay/credential_store.h"

namespace velbrook::relay {
namespace {

namespace fs = std::filesystem;

std::string token() {
  return build_settings::upload_token_prefix() + "." + std::string(22, 'k') + "." +
         std::string(43, 'r');
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    protection = platform::secret_service_protection("velbrook-test-" + std::to_string(::getpid()));
    if (!protection->available()) {
      if (std::getenv("VELBROOK_REQUIRE_KEYRING"))
        FAIL() << "the keyring session started but no Secret Service answers";
      GTEST_SKIP() << "no Secret Service on this session bus; the keyring cases run under "
                      "run_with_keyring.sh";
    }
    folder = fs::temp_directory_path() / ("velbrook-keyring-" + std::to_string(::getpid()));
    fs::remove_all(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  std::string active() const { return (folder / CREDENTIAL_FILE_NAME).string(); }

  std::shared_ptr<platform::DataProtection> protection;
  fs::path folder;
};

TEST_F(Keyring, SealsWithAKeyTheKeyringKeeps) {
  CredentialStore store(active(), {protection, platform::owner_only_protection()});
  EXPECT_EQ(store.protection(), "linux-secret-service-aes-gcm");
  UploadCredential staged = store.stage("https://relay.example", "1234", "streamer", token());
  std::string envelope = files::read_bytes(store.staged_path());
  EXPECT_NE(envelope.find("\"protection\":\"linux-secret-service-aes-gcm\""), std::string::npos);
  auto payload =
      decode_base64_strict(std::string(json::parse(envelope)->at("payload").as_string()));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->find(token()), std::string::npos);
  EXPECT_EQ(payload->find("streamer"), std::string::npos);

  // A fresh protection object (a later run) finds the same key in the keyring.
  auto later = platform::secret_service_protection("velbrook-test-" + std::to_string(::getpid()));
  CredentialStore reopened(active(), {std::move(later), platform::owner_only_protection()});
  EXPECT_EQ(reopened.load_staged(), staged);
  reopened.promote_staged(staged);
  EXPECT_EQ(reopened.load(), staged);

  // Another key cannot open it, and a changed byte is caught by the authentication tag.
  auto stranger =
      platform::secret_service_protection("velbrook-test-other-" + std::to_string(::getpid()));
  stranger->protect("make the key exist");
  EXPECT_THROW(stranger->unprotect(*payload), platform::DataProtectionError);
  std::string tampered = *payload;
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_THROW(protection->unprotect(tampered), platform::DataProtectionError);
  try {
    CredentialStore other(active(), {std::move(stranger), platform::owner_only_protection()});
    other.load();
    ADD_FAILURE() << "opened with another key";
  } catch (const CredentialStoreError& error) {
    EXPECT_STREQ(error.what(),
                 "The system keyring could not unlock the Twitch connection for this user.");
  }
}

}  // namespace
}  // namespace velbrook::relay
