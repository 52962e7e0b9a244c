/*
 * Builds the operator service's long-lived parts from its paths and holds the thin calls that
 * later reconfigure the watch runtime or read the state store for the projection. The runtime
 * takes shared ownership of the store, repository and sink made here, and it starts without a
 * relay credential. A credential, new game paths and the projection builder are each handed to it
 * afterwards by a separate call.
 */
#include "companion/operator/service_parts.h"

#include "companion/platform/env.h"

namespace velbrook::operator_service {

std::shared_ptr<relay::CredentialStore> make_credential_store(const OperatorPaths& paths) {
  auto store = std::make_shared<relay::CredentialStore>(paths.credential_file());
  // The service is the store's one writer, so temporaries a killed write left (they may hold the
  // upload token) are its to remove; the headless worker's store deletes nothing.
  store->remove_leftover_temporaries();
  return store;
}

std::shared_ptr<state_store::StateStoreRepository> open_state_repository(
    const OperatorPaths& paths) {
  // The folder comes first, since on a first run it may not exist yet when the repository opens
  // its database.
  platform::Env::system().create_folders(paths.state_folder());
  return std::make_shared<state_store::StateStoreRepository>(paths.state_db_path);
}

std::shared_ptr<watcher::JsonlEventSink> make_event_sink(const OperatorPaths& paths) {
  return std::make_shared<watcher::JsonlEventSink>(paths.event_log_path);
}

// Takes the shared parts by value and moves them into the runtime, so a caller that keeps using
// the repository, store or sink must pass a copy of its pointer.
std::unique_ptr<watcher::WatchRuntime> make_watch_runtime(
    const OperatorPaths& paths, const std::string& install_root,
    std::shared_ptr<state_store::StateStoreRepository> repository,
    std::shared_ptr<relay::CredentialStore> credential_store,
    std::shared_ptr<watcher::JsonlEventSink> event_sink, gamedata::ArmoryConnection armory) {
  watcher::WatchArgs args;
  args.options.command = "watch";
  // The log and feedback paths come from the same helpers that point_watcher_at uses, so a runtime
  // that is built and one that is moved agree on the files below an install root.
  args.options.log = bridge_log_path(install_root);
  args.options.feedback_out = feedback_file_path(install_root);
  args.options.state_db = paths.state_db_path;
  args.options.ttl_seconds = watcher::DEFAULT_PUBLIC_STATE_TTL_SECONDS;
  args.options.event_log = paths.event_log_path;
  args.options.interval_seconds = OPERATOR_INTERVAL_SECONDS;
  args.options.heartbeat_seconds = OPERATOR_HEARTBEAT_SECONDS;
  args.options.watch_tail_bytes = OPERATOR_WATCH_TAIL_BYTES;
  args.services.armory = std::move(armory);
  // The relay settings are changed inside one update call, so the credential file, the timeout and
  // the absent credential are set together. The nullopt is what leaves the runtime without a
  // credential at the start.
  args.relay.update([&](watcher::RelayAuthority& authority) {
    authority.ebs_credential_file = paths.credential_file();
    authority.relay_timeout_seconds = watcher::RELAY_REQUEST_TIMEOUT_SECONDS;
    watcher::apply_upload_credential(authority, std::nullopt);
  });
  return std::make_unique<watcher::WatchRuntime>(
      std::move(args), std::move(repository), std::move(credential_store), std::move(event_sink));
}

void give_watcher_credential(watcher::WatchRuntime& runtime,
                             const std::optional<relay::UploadCredential>& credential) {
  runtime.update_credential(credential);
}

void point_watcher_at(watcher::WatchRuntime& runtime, const std::string& install_root) {
  runtime.update_paths(bridge_log_path(install_root), feedback_file_path(install_root));
}

void attach_projection(watcher::WatchRuntime& runtime, watcher::ProjectionBuilder builder,
                       watcher::RelayObserver relay_observer) {
  runtime.configure_operator_projection(std::move(builder), std::move(relay_observer));
}

bj::object read_registry_projection(state_store::StateStoreRepository& repository) {
  return repository.history().export_registry_projection();
}

// Gathers the tables through separate repository calls for one channel login; each call must get
// the same login, or roster, candidates and sharing rows would describe different channels.
ChannelTables read_channel_tables(state_store::StateStoreRepository& repository,
                                  const std::string& channel_login) {
  ChannelTables tables;
  tables.stored_rows = repository.registry().list_character_rows(channel_login);
  // Every listed key's candidates at once: only a stored key can have any.
  for (const auto& [key, candidates] :
       repository.registry().merge_candidates_by_key(channel_login)) {
    // A key with two candidates becomes one array of two row objects, in the order the repository
    // gave them.
    bj::array rows;
    for (const state_store::CharacterRow& candidate : candidates)
      rows.push_back(candidate.to_json());
    tables.merge_candidates[key] = std::move(rows);
  }
  for (const state_store::CategoryDecision& decision :
       repository.policy().list_publish_categories(channel_login))
    tables.publish_categories.push_back(decision.to_json());
  tables.publishing_enabled = repository.policy().channel_publishing_enabled(channel_login);
  return tables;
}

}  // namespace velbrook::operator_service
