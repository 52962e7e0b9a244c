#include "companion/operator/service_parts.h"

#include <filesystem>
#include <mutex>

namespace velbrook::operator_service {

std::shared_ptr<relay::CredentialStore> make_credential_store(const OperatorPaths& paths) {
  return std::make_shared<relay::CredentialStore>(paths.credential_file());
}

std::shared_ptr<state_store::StateStoreRepository> open_state_repository(
    const OperatorPaths& paths) {
  std::filesystem::create_directories(paths.state_folder());
  return std::make_shared<state_store::StateStoreRepository>(paths.state_db_path);
}

std::shared_ptr<watcher::JsonlEventSink> make_event_sink(const OperatorPaths& paths) {
  return std::make_shared<watcher::JsonlEventSink>(paths.event_log_path);
}

std::unique_ptr<watcher::WatchRuntime> make_watch_runtime(
    const OperatorPaths& paths, const std::string& install_root,
    std::shared_ptr<state_store::StateStoreRepository> repository,
    std::shared_ptr<relay::CredentialStore> credential_store,
    std::shared_ptr<watcher::JsonlEventSink> event_sink) {
  watcher::WatchArgs args;
  args.command = "watch";
  args.log = bridge_log_path(install_root);
  args.feedback_out = feedback_file_path(install_root);
  args.state_db = paths.state_db_path;
  args.ttl_seconds = OPERATOR_TTL_SECONDS;
  args.event_log = paths.event_log_path;
  args.interval_seconds = OPERATOR_INTERVAL_SECONDS;
  args.heartbeat_seconds = OPERATOR_HEARTBEAT_SECONDS;
  args.watch_tail_bytes = OPERATOR_WATCH_TAIL_BYTES;
  {
    std::lock_guard authority(*args.authority_lock);
    args.relay.ebs_credential_file = paths.credential_file();
    args.relay.relay_timeout_seconds = OPERATOR_RELAY_TIMEOUT_SECONDS;
    watcher::apply_upload_credential(args.relay, std::nullopt);
  }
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
  return repository.export_registry_projection();
}

ChannelTables read_channel_tables(state_store::StateStoreRepository& repository,
                                  const std::string& channel_login) {
  ChannelTables tables;
  tables.stored_rows = repository.list_character_rows(channel_login);
  // Every listed key's candidates at once: only a stored key can have any.
  tables.merge_candidates = repository.merge_candidates_by_key(channel_login);
  tables.publish_categories = repository.list_publish_categories(channel_login);
  tables.publishing_enabled = repository.channel_publishing_enabled(channel_login);
  return tables;
}

}  // namespace velbrook::operator_service
