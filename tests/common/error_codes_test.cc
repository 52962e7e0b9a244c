// The error taxonomy from outside: one real failure of each family, raised by the public calls
// that meet it, with the kind its texts name, the code a caller maps to an answer without
// reading the message, and whether trying again may help.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>

#include "companion/base/errors.h"
#include "companion/bridge/reader.h"
#include "companion/common/build_settings.h"
#include "companion/common/files.h"
#include "companion/common/http_transport.h"
#include "companion/common/resources.h"
#include "companion/gamedata/name_map.h"
#include "companion/platform/data_protection.h"
#include "companion/relay/credential_store.h"
#include "companion/relay/pairing.h"
#include "companion/state/state_store/database.h"
#include "companion/state/state_store/repository.h"
#include "companion/watcher/relay_publishing.h"
#include "companion/watcher/watch_args.h"
#include "companion/watcher/watch_cycle.h"
#include "tests/support/fixtures.h"

namespace velbrook {
namespace {

namespace bj = boost::json;

// Answers every request with the next scripted status, or fails it as a network would.
class ScriptedTransport final : public http::HttpTransport {
 public:
  // Each request uses up one status from the front of the queue. With none left it throws a
  // connect failure, so an empty script stands for a relay that cannot be reached. Only the status
  // is set; the rest of the response keeps its defaults.
  http::Response send(const http::Request&) override {
    if (answers.empty()) throw http::TransportError(http::FailureKind::connect, "refused");
    http::Response response;
    response.status = answers.front();
    answers.pop_front();
    return response;
  }
  std::deque<int> answers;
};

// The three things a caller can learn without reading the message, gathered so that a single
// comparison checks them together.
struct Outcome {
  std::string kind;
  ErrorCode code;
  bool retryable;
  // Compares all three members; EXPECT_EQ in the test below needs it.
  bool operator==(const Outcome&) const = default;
};

// Lets a failed EXPECT_EQ print readable outcomes. The code is cast because a scoped enum has no
// stream output of its own.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << outcome.kind << " code " << static_cast<int>(outcome.code)
             << (outcome.retryable ? " retryable" : "");
}

// Runs the call and turns the error it throws into an Outcome. The handler for Error comes first,
// so the general one sees just exceptions from outside the taxonomy. Those, and a call that throws
// nothing, are reported and give an empty Outcome, whose blank kind matches no expected row.
Outcome outcome_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& error) {
    return {error_kind(error), error.error_code(), error.retryable()};
  } catch (const std::exception& error) {
    ADD_FAILURE() << "not a velbrook::Error: " << error.what();
    return {};
  }
  ADD_FAILURE() << "no error";
  return {};
}

// The prefix comes from build_settings instead of being written out, so the credential keeps the
// form this build expects if the prefix changes.
const std::string TOKEN =
    build_settings::upload_token_prefix() + ".AAAAAAAAAAAAAAAAAAAAAA." + std::string(43, 'B');

// Sets up the databases that some rows need, then runs a table of calls. The rows hold closures,
// so nothing fails until the loop invokes them, and everything captured by reference must live
// until the loop ends.
TEST(ErrorCodes, EachFamilyRaisesItsCode) {
  testing::TempFolder folder;
  // Returns a closure with its own copy of the statuses. The transport is created inside it, so
  // every run starts with a full script, and its address stays valid for the whole call.
  auto relay_delete_answered = [](std::deque<int> answers) {
    return [answers] {
      ScriptedTransport transport;
      transport.answers = answers;
      watcher::delete_public_state("https://relay.example", TOKEN, "1234", 1, &transport);
    };
  };
  // The same arrangement for pairing, where the transport is handed over inside a PairingContext.
  auto pairing_answered = [](std::deque<int> answers) {
    return [answers] {
      ScriptedTransport transport;
      transport.answers = answers;
      relay::create_pairing("https://relay.example", relay::PairingContext{&transport});
    };
  };
  std::string busy_db = folder.file("busy.sqlite3");
  // Must stay open until the loop has finished. BEGIN IMMEDIATE takes SQLite's write lock, and the
  // "database busy" row fails because this connection still holds it.
  state_store::Connection holder = state_store::Connection::open(busy_db, 0);
  holder.run("BEGIN IMMEDIATE");
  std::string newer_db = folder.file("newer.sqlite3");
  {
    // The inner block closes this connection before the table runs, so the file is complete and
    // unlocked when connect_database opens it.
    state_store::Connection newer = state_store::Connection::open(newer_db, 0);
    newer.run("CREATE TABLE t (x)");
    // user_version is the number SQLite keeps in the file header for the application's use. The
    // value 2 set here is what makes connect_database raise a MigrationError.
    newer.run("PRAGMA user_version = 2");
  }
  std::string repository_db = folder.file("state.sqlite3");
  // A working repository shared by two rows; the errors there come from the arguments and not from
  // the database.
  state_store::StateStoreRepository repository(repository_db);

  struct Case {
    const char* name;
    std::function<void()> call;
    Outcome expected;
  };
  // The code and the retry flag are separate answers: 404 and 429 are both relay_rejected, but
  // only 429 may be tried again. The same status can also differ by family, since a 302 is final
  // for the watcher's delete call and retryable for pairing.
  const Case cases[] = {
      // The relay calls of the watcher.
      {"relay refuses the credential",
       relay_delete_answered({401}),
       {"BridgeError", ErrorCode::unauthorised, false}},
      {"relay refuses the request",
       relay_delete_answered({404}),
       {"BridgeError", ErrorCode::relay_rejected, false}},
      {"relay redirects",
       relay_delete_answered({302}),
       {"BridgeError", ErrorCode::relay_rejected, false}},
      {"relay is busy",
       relay_delete_answered({429}),
       {"BridgeError", ErrorCode::relay_rejected, true}},
      {"relay fails",
       relay_delete_answered({503}),
       {"BridgeError", ErrorCode::relay_unreachable, true}},
      {"relay not reached",
       relay_delete_answered({}),
       {"BridgeError", ErrorCode::relay_unreachable, true}},
      {"no credential to send",
       [] { watcher::delete_public_state("https://relay.example", "", "1234", 1); },
       {"BridgeError", ErrorCode::unauthorised, false}},
      // The pairing protocol.
      {"pairing not reached",
       pairing_answered({}),
       {"PairingError", ErrorCode::relay_unreachable, true}},
      {"pairing unavailable",
       pairing_answered({500}),
       {"PairingError", ErrorCode::relay_unreachable, true}},
      {"pairing redirects",
       pairing_answered({302}),
       {"PairingError", ErrorCode::relay_rejected, true}},
      {"pairing relay URL",
       [] { relay::canonical_relay_url("http://relay.example"); },
       {"PairingError", ErrorCode::invalid_argument, false}},
      // Files, resources, catalogs and schemas.
      {"folder read as a file",
       [&] { files::read_bytes(folder.path().string()); },
       {"FileError", ErrorCode::io, false}},
      {"missing VERSION",
       [&] { resources::read_version_file(folder.file("VERSION")); },
       {"StartupError", ErrorCode::not_found, false}},
      {"missing catalog",
       [&] { gamedata::load_name_map(folder.file("none.json"), "rows"); },
       {"CatalogMissingError", ErrorCode::not_found, false}},
      {"damaged catalog",
       [&] { gamedata::load_name_map(folder.write("bad.json", "{"), "rows"); },
       {"CatalogError", ErrorCode::corrupt, false}},
      {"missing schema",
       [&] { bridge::Reader().load_schema(folder.file("none.schema.json")); },
       {"BridgeError", ErrorCode::not_found, false}},
      // Secrets at rest.
      {"damaged credential",
       [&] {
         // The file exists and can be read but is not JSON, so load() has to report corrupt, not
         // not_found.
         relay::CredentialStore(folder.write("credential.json", "not json"),
                                {platform::owner_only_protection()})
             .load();
       },
       {"CredentialStoreError", ErrorCode::corrupt, false}},
      {"sealed bytes of no known layout",
       [] { platform::secret_service_protection("errors-test")->unprotect("plain"); },
       {"DataProtectionError", ErrorCode::corrupt, false}},
      // The state store.
      {"database busy",
       [&] { state_store::Connection::open(busy_db, 0).run("BEGIN IMMEDIATE"); },
       {"DatabaseError", ErrorCode::unavailable, true}},
      {"not a database",
       [&] { state_store::connect_database(folder.write("text.sqlite3", std::string(4096, 'x'))); },
       {"DatabaseError", ErrorCode::corrupt, false}},
      {"database of another schema",
       [&] { state_store::connect_database(newer_db); },
       {"MigrationError", ErrorCode::corrupt, false}},
      {"empty channel",
       [&] { repository.registry().set_approval("", "k1", true); },
       {"ValueError", ErrorCode::invalid_argument, false}},
      {"snapshot of the wrong type",
       [&] { repository.registry().observe_snapshot(bj::array{}, "2026-03-01T12:00:00Z"); },
       {"TypeError", ErrorCode::invalid_argument, false}},
      // The worker's command line.
      {"no state database",
       [] {
         // Default arguments name no state database, which is reported as a usage error before any
         // file is involved.
         watcher::WatchArgs args;
         watcher::state_repository_for(args);
       },
       {"BridgeError", ErrorCode::usage, false}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure, including those raised inside outcome_of, which does not
    // know which row it is running.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_of(c.call), c.expected);
  }
}

}  // namespace
}  // namespace velbrook
