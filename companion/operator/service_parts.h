// The operator service's components and the few ways it configures them: the credential store,
// the state store repository, the event sink and the watch runtime with its settings. Everything
// that builds or reconfigures one of them lives here, so that a change to how they are made is
// made in one place.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "companion/operator/operator_paths.h"
#include "companion/operator/projection.h"
#include "companion/relay/credential_store.h"
#include "companion/relay/pairing.h"
#include "companion/state/state_store/repository.h"
#include "companion/watcher/event_log.h"
#include "companion/watcher/watch_runtime.h"

namespace velbrook::operator_service {

// The settings the service's watcher runs with, beside the paths.
inline constexpr double OPERATOR_INTERVAL_SECONDS = 2.0;
inline constexpr double OPERATOR_HEARTBEAT_SECONDS = 0;
inline constexpr std::int64_t OPERATOR_WATCH_TAIL_BYTES = 262144;

std::shared_ptr<relay::CredentialStore> make_credential_store(const OperatorPaths& paths);
// Creates the state folder, then opens (and migrates) the database.
std::shared_ptr<state_store::StateStoreRepository> open_state_repository(
    const OperatorPaths& paths);
std::shared_ptr<watcher::JsonlEventSink> make_event_sink(const OperatorPaths& paths);

// The runtime on the game files below install_root, with the relay fenced until
// give_watcher_credential hands it a credential, its resolvers asking the armory there.
std::unique_ptr<watcher::WatchRuntime> make_watch_runtime(
    const OperatorPaths& paths, const std::string& install_root,
    std::shared_ptr<state_store::StateStoreRepository> repository,
    std::shared_ptr<relay::CredentialStore> credential_store,
    std::shared_ptr<watcher::JsonlEventSink> event_sink, gamedata::ArmoryConnection armory);

// Nothing fences the relay authority; a credential makes it the watcher's.
void give_watcher_credential(watcher::WatchRuntime& runtime,
                             const std::optional<relay::UploadCredential>& credential);
// Points a stopped watcher at the game files below install_root.
void point_watcher_at(watcher::WatchRuntime& runtime, const std::string& install_root);
// Attaches the projection builder and the relay observer (none: the observation stays unknown).
void attach_projection(watcher::WatchRuntime& runtime, watcher::ProjectionBuilder builder,
                       watcher::RelayObserver relay_observer);

// What the projection reads from the state store: the registry projection of every channel, and
// the paired channel's roster rows, merge candidates, sharing list and publishing switch.
bj::object read_registry_projection(state_store::StateStoreRepository& repository);
ChannelTables read_channel_tables(state_store::StateStoreRepository& repository,
                                  const std::string& channel_login);

}  // namespace velbrook::operator_service
