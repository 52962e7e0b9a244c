// The credential store on real files, in the owner-only form and in a keyring form whose keyring
// the test can switch off (the real Secret Service runs in keyring_test.cc).
#include "companion/relay/credential_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "companion/common/build_settings.h"
#include "companion/common/files.h"
#include "tests/support/fault_env.h"
#include "tests/support/memory_env.h"
#include "tests/watcher/manual_clock.h"

namespace velbrook::relay {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Stands in for the keyring: seals by reversing the bytes behind a tag, and can be made absent.
class SwitchableKeyring : public platform::DataProtection {
 public:
  const std::string& name() const override { return name_; }
  bool available() override { return on; }
  // Reversing is enough to show that sealing took place: the token no longer appears in the sealed
  // bytes as written, which the keyring test checks.
  std::string protect(std::string_view plaintext) override {
    if (!on) throw platform::DataProtectionError("off");
    return "sealed:" + std::string(plaintext.rbegin(), plaintext.rend());
  }
  std::string unprotect(std::string_view sealed) override {
    // The flag is tested first, then the tag; substr copes with input shorter than seven bytes,
    // and once the tag has matched, remove_prefix(7) stays within the view.
    if (!on || sealed.substr(0, 7) != "sealed:") throw platform::DataProtectionError("off");
    sealed.remove_prefix(7);
    return std::string(sealed.rbegin(), sealed.rend());
  }
  bool on = true;

 private:
  std::string name_ = platform::SECRET_SERVICE_PROTECTION;
};

// Keeps paired_utc at 2030-01-01T12:00:00Z, so that tests can compare whole credentials and
// envelope bytes.
class FixedClock : public time::Clock {
 public:
  time::SystemTime now() const override {
    return time::SystemTime(std::chrono::seconds(*time::parse_utc_seconds("2030-01-01T12:00:00Z")));
  }
  time::SteadyTime monotonic() const override { return {}; }
};

// The real clock moved by a fixed amount, to age real files without waiting.
class ShiftedClock : public time::Clock {
 public:
  explicit ShiftedClock(std::chrono::seconds shift) : shift_(shift) {}
  time::SystemTime now() const override { return std::chrono::system_clock::now() + shift_; }
  time::SteadyTime monotonic() const override { return std::chrono::steady_clock::now(); }

 private:
  std::chrono::seconds shift_;
};

// Builds a well-formed token: the prefix, 22 fill characters and 43 v's, joined by dots. Another
// fill, such as 'w', gives a second valid token that differs from the default, for a later
// pairing.
std::string token(char fill = 'u') {
  return build_settings::upload_token_prefix() + "." + std::string(22, fill) + "." +
         std::string(43, 'v');
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Gives each test its own folder under the system's temporary one, and stores that share the fixed
// clock. The stores are handed a pointer to that clock, so they must not outlive the fixture. The
// folder is cleared but not created: the first write has to make it and the state folder below it.
class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("velbrook-credentials-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    keyring = std::make_shared<SwitchableKeyring>();
  }
  void TearDown() override { fs::remove_all(folder); }

  std::string active() const { return (folder / "state" / CREDENTIAL_FILE_NAME).string(); }
  CredentialStore owner_only_store() const {
    return CredentialStore(active(), {platform::owner_only_protection()}, &clock);
  }
  // The order of the list is the order of preference: with no files yet, the store picks the
  // keyring when it is available and the owner-only file otherwise.
  CredentialStore linux_store() const {
    return CredentialStore(active(), {keyring, platform::owner_only_protection()}, &clock);
  }

  // Returns the message of the CredentialStoreError that the call throws. Other exceptions pass
  // through and fail the test; a call that throws nothing records a failure and returns an empty
  // text, so the caller's comparison still runs.
  template <typename Call>
  std::string failure(Call call) {
    try {
      call();
    } catch (const CredentialStoreError& error) {
      return error.what();
    }
    ADD_FAILURE() << "no CredentialStoreError";
    return "";
  }

  fs::path folder;
  std::shared_ptr<SwitchableKeyring> keyring;
  FixedClock clock;
};

// Absence is a normal state: loads give nothing instead of throwing, and removing, discarding or
// enabling with no files there succeeds.
TEST_F(CredentialStoreTest, EmptyStoreHasNothingAndDeletesCleanly) {
  CredentialStore store = owner_only_store();
  EXPECT_EQ(store.staged_path(), active() + ".staged");
  EXPECT_EQ(store.disabled_path(), active() + ".disabled");
  EXPECT_FALSE(store.load());
  EXPECT_FALSE(store.load_staged());
  EXPECT_FALSE(store.is_disabled());
  EXPECT_NO_THROW(store.remove());
  EXPECT_NO_THROW(store.discard_staged());
  EXPECT_NO_THROW(store.enable());
  EXPECT_EQ(store.protection(), "owner-only-file");
}

TEST_F(CredentialStoreTest, StageThenPromoteWritesOwnerOnlyEnvelopes) {
  CredentialStore store = owner_only_store();
  store.disable();
  // Stage tidies the relay address before it stores it: the spaces around it and the final slash
  // go, and the returned credential carries the tidied form and the clock's time.
  UploadCredential staged = store.stage(" https://relay.example/ ", "1234", "streamer", token());
  EXPECT_EQ(staged, (UploadCredential{"https://relay.example", "1234", "streamer", token(),
                                      "2030-01-01T12:00:00Z"}));
  EXPECT_FALSE(fs::exists(active()));
  EXPECT_TRUE(store.is_disabled());  // staging leaves the marker in place
  EXPECT_EQ(files::read_bytes(store.disabled_path()), "disabled\n");
  EXPECT_EQ(mode_of(store.staged_path()), 0600u);
  EXPECT_EQ(mode_of(store.disabled_path()), 0600u);

  std::string envelope = files::read_bytes(store.staged_path());
  // The plaintext is compact JSON with its members in name order. In the owner-only form the
  // payload is just this text in base64, so the file mode 0600 is what keeps the token from other
  // users.
  std::string plaintext =
      "{\"channel_id\":\"1234\",\"channel_login\":\"streamer\",\"paired_utc\":\"2030-01-01T12:00:"
      "00Z\","
      "\"relay_url\":\"https://relay.example\",\"schema_version\":3,\"upload_token\":\"" +
      token() + "\"}";
  EXPECT_EQ(envelope, "{\"payload\":\"" + encode_base64(plaintext) +
                          "\",\"protection\":\"owner-only-file\",\"schema_version\":3}\n");

  // The credential matches the staged file here, so the marker alone causes the refusal. Neither
  // this nor the mismatch below uses up the staged file, since the promotion after them still
  // succeeds.
  EXPECT_EQ(failure([&] { store.promote_staged(staged); }),
            "The Twitch credential is disabled and cannot be replaced.");
  store.enable();
  UploadCredential other = staged;
  other.channel_login = "someone_else";
  EXPECT_EQ(failure([&] { store.promote_staged(other); }),
            "The staged Twitch credential no longer matches this pairing.");

  EXPECT_EQ(store.promote_staged(staged), staged);
  EXPECT_FALSE(store.load_staged());
  EXPECT_EQ(store.load(), staged);
  EXPECT_EQ(mode_of(store.path()), 0600u);
  // Promotion consumed the staged file, so a repeat finds nothing to compare and gets the same
  // message as a mismatch.
  EXPECT_EQ(failure([&] { store.promote_staged(staged); }),
            "The staged Twitch credential no longer matches this pairing.");

  store.disable();
  store.stage("https://relay.example", "1234", "streamer", token('w'));
  store.remove();
  EXPECT_FALSE(fs::exists(store.path()));
  EXPECT_FALSE(fs::exists(store.staged_path()));
  EXPECT_FALSE(store.is_disabled());
}

TEST_F(CredentialStoreTest, StageRefusals) {
  CredentialStore store = owner_only_store();
  // Dropping the first character spoils the token's prefix. A bad token is reported as a
  // CredentialStoreError, while a bad address, channel id or login gives a PairingError.
  EXPECT_EQ(
      failure([&] { store.stage("https://relay.example", "1234", "streamer", token().substr(1)); }),
      "The Twitch connection was invalid and was not staged.");
  EXPECT_THROW(store.stage("https://relay.example/path", "1234", "streamer", token()),
               PairingError);
  EXPECT_THROW(store.stage("https://relay.example", "01234", "streamer", token()), PairingError);
  EXPECT_THROW(store.stage("https://relay.example", "1234", "Streamer", token()), PairingError);
  EXPECT_FALSE(fs::exists(store.staged_path()));

  // The folder's place is taken by a file: nothing can be written below it.
  fs::create_directories(folder);
  std::ofstream(folder / "state") << "x";
  EXPECT_EQ(failure([&] { store.stage("https://relay.example", "1234", "streamer", token()); }),
            "The new Twitch credential could not be staged securely.");
  EXPECT_EQ(failure([&] { store.disable(); }),
            "The Twitch credential could not be disabled safely.");
}

// Each damaged file must fail at the right step, and the message tells which one: READ when the
// file is not UTF-8 JSON, FORMAT when the envelope has the wrong shape or names a protection this
// store was not given, LOCKED when the payload does not decode to JSON, INVALID when the decoded
// credential breaks a rule.
TEST_F(CredentialStoreTest, LoadRefusesDamagedFiles) {
  const std::string good_plain =
      "{\"channel_id\":\"1234\",\"channel_login\":\"streamer\",\"paired_utc\":\"whenever\","
      "\"relay_url\":\"https://relay.example\",\"schema_version\":3,\"upload_token\":\"" +
      token() + "\"}";
  auto envelope = [](const std::string& payload, const std::string& protection = "owner-only-file",
                     const std::string& more = "") {
    return "{\"payload\":" + payload + ",\"protection\":\"" + protection +
           "\",\"schema_version\":3" + more + "}\n";
  };
  auto b64 = [](const std::string& text) { return "\"" + encode_base64(text) + "\""; };
  // Changes the first occurrence only, and from must occur in good_plain: otherwise find returns
  // npos and string::replace throws.
  auto replace = [&](std::string from, const std::string& to) {
    std::string plain = good_plain;
    plain.replace(plain.find(from), from.size(), to);
    return plain;
  };
  const char* READ = "The saved Twitch credential could not be read.";
  const char* FORMAT = "The saved Twitch credential has an unsupported format.";
  const char* LOCKED = "The saved Twitch credential could not be unlocked.";
  const char* INVALID = "The saved Twitch credential is invalid.";
  std::string encoded = encode_base64(good_plain);
  struct Case {
    const char* name;
    std::string file;
    const char* message;  // nullptr: loads
  };
  // The base64 cases differ in one point each: a JSON \n escape that becomes a real line break
  // inside the text, a string of the right length made of '-', which only the URL alphabet has,
  // and "ab", which encodes to YWI= and is cut to YWI.
  const Case cases[] = {
      {"good", envelope(b64(good_plain)), nullptr},
      {"not JSON", "{\"payload\":", READ},
      {"not UTF-8", "{\"payload\":\"\xff\"}", READ},
      {"not an object", "[]", FORMAT},
      {"fourth member", envelope(b64(good_plain), "owner-only-file", ",\"x\":1"), FORMAT},
      {"schema_version 2",
       "{\"payload\":" + b64(good_plain) +
           ",\"protection\":\"owner-only-file\",\"schema_version\":2}",
       FORMAT},
      {"windows protection", envelope(b64(good_plain), "windows-dpapi-current-user"), FORMAT},
      {"unknown protection", envelope(b64(good_plain), "rot13"), FORMAT},
      {"payload not text", envelope("12"), FORMAT},
      {"line break in base64",
       envelope("\"" + encoded.substr(0, 8) + "\\n" + encoded.substr(8) + "\""), LOCKED},
      {"base64url alphabet", envelope("\"" + std::string(encoded.size(), '-') + "\""), LOCKED},
      {"missing padding", envelope("\"" + encode_base64("ab").substr(0, 3) + "\""), LOCKED},
      {"plaintext not JSON", envelope(b64("{nope")), LOCKED},
      {"plaintext not UTF-8", envelope(b64("\"\xff\"")), LOCKED},
      {"plaintext not an object", envelope(b64("[1]")), INVALID},
      {"seventh member",
       envelope(b64(replace("\"schema_version\":3", "\"schema_version\":3,\"x\":1"))), INVALID},
      {"plaintext version 2",
       envelope(b64(replace("\"schema_version\":3", "\"schema_version\":2"))), INVALID},
      {"relay with a path", envelope(b64(replace("relay.example", "relay.example/v1"))), INVALID},
      {"channel id with zero", envelope(b64(replace("\"1234\"", "\"01234\""))), INVALID},
      {"channel login upper case", envelope(b64(replace("streamer", "Streamer"))), INVALID},
      {"token format", envelope(b64(replace(token(), token().substr(1)))), INVALID},
  };
  CredentialStore store = owner_only_store();
  fs::create_directories(folder / "state");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(store.path(), std::ios::binary | std::ios::trunc) << c.file;
    if (!c.message) {
      auto loaded = store.load();
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->paired_utc, "whenever");  // not validated
      continue;
    }
    std::string message = failure([&] { store.load(); });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(message.find(token()), std::string::npos);
  }
}

TEST_F(CredentialStoreTest, KeyringFormIsNeverQuietlyDowngraded) {
  CredentialStore store = linux_store();
  EXPECT_EQ(store.protection(), "linux-secret-service-aes-gcm");
  UploadCredential staged = store.stage("https://relay.example", "1234", "streamer", token());
  std::string envelope = files::read_bytes(store.staged_path());
  EXPECT_NE(envelope.find("\"protection\":\"linux-secret-service-aes-gcm\""), std::string::npos);
  // Decodes the payload before searching it, because base64 would hide the token in any case and
  // the check would prove nothing.
  auto payload =
      decode_base64_strict(std::string(json::parse(envelope)->at("payload").as_string()));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->find(token()), std::string::npos);
  store.promote_staged(staged);

  keyring->on = false;
  // The existing file is keyring-protected, so that is still the form in use.
  EXPECT_EQ(store.protection(), "linux-secret-service-aes-gcm");
  EXPECT_EQ(failure([&] { store.load(); }),
            "The system keyring could not unlock the Twitch connection for this user.");
  // The active file is in keyring form, so a new stage must fail while the keyring is away instead
  // of falling back to the owner-only form that this store also accepts.
  EXPECT_EQ(failure([&] { store.stage("https://relay.example", "1234", "streamer", token('w')); }),
            "The system keyring could not protect the Twitch connection.");
  EXPECT_FALSE(fs::exists(store.staged_path()));

  keyring->on = true;
  EXPECT_EQ(store.load(), staged);
}

TEST_F(CredentialStoreTest, LinuxLoadAcceptsBothLinuxForms) {
  // The keyring is off before any file exists, so there is no keyring form to hold on to and the
  // store falls back to the owner-only file.
  keyring->on = false;
  CredentialStore store = linux_store();
  EXPECT_EQ(store.protection(), "owner-only-file");
  UploadCredential staged = store.stage("https://relay.example", "1234", "streamer", token());
  EXPECT_NE(files::read_bytes(store.staged_path()).find("owner-only-file"), std::string::npos);
  // Once the keyring answers, the owner-only file still loads, and new writes use the keyring.
  keyring->on = true;
  EXPECT_EQ(store.load_staged(), staged);
  EXPECT_EQ(store.protection(), "linux-secret-service-aes-gcm");
  store.stage("https://relay.example", "1234", "streamer", token('w'));
  EXPECT_NE(files::read_bytes(store.staged_path()).find("linux-secret-service-aes-gcm"),
            std::string::npos);
}

// ---- temporaries left by killed writes ----

// A pairing killed while it stages leaves the staged file's temporary, owner-only and holding the
// token. It stays while it may still be a write of another process, and goes once it is old.
TEST_F(CredentialStoreTest, AStageKilledMidwayLeavesATemporaryTheWriterRemovesOnceOld) {
  const fs::path state = folder / "state";
  fs::create_directories(state);
  const std::string staged_name = fs::path(active()).filename().string() + ".staged";
  std::optional<fs::path> leftover;
  // Repeats until a kill falls between the creation of the temporary and its rename. The delay
  // runs from 0 to 975 microseconds in steps of 25 and starts over after 40 attempts: attempt 41
  // waits 41 % 40 * 25 = 25.
  for (int attempt = 0; attempt < 1000 && !leftover; ++attempt) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // No exception may leave the child's branch: _exit ends it without running the fixture's
      // TearDown, which would delete the folder the parent is still using.
      try {
        CredentialStore store = owner_only_store();
        (void)!::write(ready[1], "r", 1);
        for (;;) store.stage("https://relay.example", "1234", "streamer", token());
      } catch (...) {
      }
      ::_exit(1);
    }
    ::close(ready[1]);
    // The parent has closed its own write end, so this read returns even if the child dies before
    // it sends the byte.
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    // Kill it at a different point of its loop each time.
    std::this_thread::sleep_for(std::chrono::microseconds(attempt % 40 * 25));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that ended through _exit had a store call that threw, so the test stops here instead
    // of trying again; only death by the signal counts as a valid attempt.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the staging child stopped on its own";
    for (const auto& entry : fs::directory_iterator(state))
      if (files::is_temporary_name(entry.path().filename().string(), staged_name))
        leftover = entry.path();
  }
  ASSERT_TRUE(leftover) << "no kill landed inside a write";
  // The temporary may already hold the token, so it needs mode 0600 while it is being written and
  // not just after the rename.
  EXPECT_EQ(mode_of(leftover->string()), 0600u);

  // Both clocks look at the same file with its real time; only the 61 seconds between them carry
  // it over the one-minute limit.
  ShiftedClock now(std::chrono::seconds(0)), later(std::chrono::seconds(61));
  CredentialStore writer_now(active(), {platform::owner_only_protection()}, &now);
  EXPECT_TRUE(writer_now.remove_leftover_temporaries());
  EXPECT_TRUE(fs::exists(*leftover)) << "a write under way in another process was removed";

  // The headless worker's store only reads: it deletes nothing, however old.
  CredentialStore reader_later(active(), {platform::owner_only_protection()}, &later);
  (void)reader_later.load_staged();
  (void)reader_later.is_disabled();
  (void)reader_later.protection();
  EXPECT_TRUE(fs::exists(*leftover));

  CredentialStore writer_later(active(), {platform::owner_only_protection()}, &later);
  EXPECT_TRUE(writer_later.remove_leftover_temporaries());
  EXPECT_FALSE(fs::exists(*leftover));
}

// Which files a clean-up removes: temporaries of the store's three files by the atomic replace's
// own pattern, last changed more than a minute ago. Every call that cleans follows the same rule.
TEST_F(CredentialStoreTest, LeftoverCleanUpRemovesOnlyOldTemporariesOfItsOwnFiles) {
  const std::string name = CREDENTIAL_FILE_NAME;
  struct File {
    std::string name;
    // At 61, a file written at 0 is 61 seconds old and goes, while one written at 1 is 60 seconds
    // old and stays, since the limit must be exceeded.
    int written_at;  // seconds after the start; the clean-up runs at 61
    bool ours_and_old;
  };
  // The entries to be removed have a leading dot, one of the store's three file names, sixteen
  // lower-case hex digits and .tmp at the end. The ones kept despite a time of 0 depart from that
  // pattern in at least one point, so age alone does not condemn a file.
  const File files_in_folder[] = {
      {"." + name + ".0123456789abcdef.tmp", 0, true},
      {"." + name + ".staged.00112233445566ff.tmp", 0, true},
      {"." + name + ".disabled.a0b1c2d3e4f5a6b7.tmp", 0, true},
      {"." + name + ".staged.1111111111111111.tmp", 1, false},  // exactly a minute old
      {"." + name + ".staged.2222222222222222.tmp", 61, false},
      {name + ".staged.tmp", 0, false},
      {name + ".tmp", 0, false},
      {"." + name + ".0123456789ABCDEF.tmp", 0, false},
      {"." + name + ".staged.0123456789abcdef.tmp.bak", 0, false},
      {"." + name + ".backup.0123456789abcdef.tmp", 0, false},
      {".settings.json.0123456789abcdef.tmp", 0, false},
      {"notes.txt", 0, false},
  };
  struct Trigger {
    const char* name;
    std::function<void(CredentialStore&)> call;
    bool cleans;
  };
  const Trigger triggers[] = {
      {"the writer's explicit call",
       [](CredentialStore& store) { EXPECT_TRUE(store.remove_leftover_temporaries()); }, true},
      {"stage",
       [](CredentialStore& store) {
         store.stage("https://relay.example", "1234", "streamer", token());
       },
       true},
      {"discard_staged", [](CredentialStore& store) { store.discard_staged(); }, true},
      {"remove", [](CredentialStore& store) { store.remove(); }, true},
      {"a reader",
       [](CredentialStore& store) {
         (void)store.load();
         (void)store.load_staged();
         (void)store.is_disabled();
         (void)store.protection();
       },
       false},
  };
  for (const Trigger& trigger : triggers) {
    SCOPED_TRACE(trigger.name);
    testing::ManualClock clock;
    testing::MemoryEnv env(&clock);
    env.create_folders("/state");
    int now = 0;
    for (const File& file : files_in_folder) {
      // The step is relative and can be negative: after the file written at 61 comes one written
      // at 0, which takes the clock back by 61 seconds.
      clock.advance(std::chrono::seconds(file.written_at - now));
      now = file.written_at;
      env.write_file_synced("/state/" + file.name, token(), 0600);
    }
    // Created at time 0, as the last file was, so it is old enough and its name fits; only being a
    // folder keeps it.
    env.create_folders("/state/." + name + ".3333333333333333.tmp");  // a folder, not a file
    clock.advance(std::chrono::seconds(61 - now));
    CredentialStore store("/state/" + name, {platform::owner_only_protection()}, &clock, &env);
    trigger.call(store);
    for (const File& file : files_in_folder) {
      bool removed = trigger.cleans && file.ours_and_old;
      EXPECT_EQ(env.file_status("/state/" + file.name).exists, !removed) << file.name;
    }
    EXPECT_TRUE(env.file_status("/state/." + name + ".3333333333333333.tmp").is_folder);
  }
}

// A disconnect takes every file that holds the token with it, old temporaries included; one it
// cannot remove fails the disconnect instead of being left quietly.
TEST_F(CredentialStoreTest, DisconnectLeavesNoTokenBehind) {
  testing::ManualClock clock;
  testing::MemoryEnv memory(&clock);
  testing::FaultEnv env(memory);
  CredentialStore store("/state/" + std::string(CREDENTIAL_FILE_NAME),
                        {platform::owner_only_protection()}, &clock, &env);
  store.promote_staged(store.stage("https://relay.example", "1234", "streamer", token()));
  store.disable();
  // A second pairing dies between writing its staged file and renaming it.
  env.fail_nth(testing::EnvCall::rename, 1);
  // The failed rename makes stage try to delete its temporary; failing that delete as well leaves
  // the file behind, as a process that died there would.
  env.fail_nth(testing::EnvCall::remove, 1);
  EXPECT_THROW(store.stage("https://relay.example", "1234", "streamer", token('w')),
               CredentialStoreError);
  env.clear();
  ASSERT_EQ(memory.files_below("/state").size(), 3u);  // active, marker, the temporary
  // Takes the temporary past the one-minute limit, so that remove counts it as a leftover and
  // tries to delete it.
  clock.advance(std::chrono::seconds(61));

  env.fail_nth(testing::EnvCall::remove, 4);  // after the active file, the marker, the staged file
  EXPECT_EQ(failure([&] { store.remove(); }), "The local Twitch credential could not be removed.");
  EXPECT_EQ(memory.files_below("/state").size(), 1u);
  env.clear();
  // Trying again works although the active file and the marker are already gone, so a failed
  // disconnect can simply be repeated.
  store.remove();
  EXPECT_EQ(memory.files_below("/state"), std::vector<std::string>{});
}

}  // namespace
}  // namespace velbrook::relay
