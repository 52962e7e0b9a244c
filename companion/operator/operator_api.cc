#include "companion/operator/operator_api.h"
#include "companion/platform/env.h"

#include <filesystem>
#include <utility>

#include "companion/common/build_settings.h"
#include "companion/common/files.h"
#include "companion/common/resources.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/operator/arguments.h"
#include "companion/operator/character_actions.h"
#include "companion/operator/overlay_preview.h"
#include "companion/operator/public_state_clear.h"
#include "companion/operator/service_parts.h"
#include "companion/platform/browser.h"
#include "companion/platform/game_client.h"
#include "companion/state/lobby.h"
#include "companion/state/state_store/portability.h"
#include "companion/watcher/feedback.h"

namespace velbrook::operator_service {

namespace fs = std::filesystem;

namespace {

// Export documents are for people to read and carry: indented, keys sorted, non-ASCII kept.
std::string export_text(const bj::value& document) {
  return json::write(document, {.sort_keys = true,
                                .ensure_ascii = false,
                                .indent = 2,
                                .item_separator = ",",
                                .key_separator = ": "}) +
         "\n";
}

// A key, when one is given, names a character: blanks are refused rather than read as none.
std::optional<std::string> given_key(const std::optional<std::string>& observed_key) {
  if (!observed_key) return std::nullopt;
  // required_text checks a JSON value through a pointer, so the string is wrapped first. An absent
  // key has already returned nullopt above, which callers pass on as "no character given".
  const bj::value given(*observed_key);
  return required_text(&given, "observed_key");
}

}  // namespace

// A copy of the shared fields taken under one lock, so the channel's id and login belong together
// and can be used after the lock is released.
struct OperatorApi::Facts {
  std::string install_root;
  std::string channel_login;
  std::string channel_id;
  bool twitch_credential_disabled = false;
};

OperatorApi::OperatorApi(OperatorPaths paths, OperatorApiOptions options)
    : paths_(std::move(paths)),
      options_(std::move(options)),
      version_(resources::read_version_file(paths_.resource_root / "VERSION")),
      developer_overrides_(build_settings::developer_overrides()),
      update_check_(version_, build_settings::update_pointer_url()) {
  // What the watcher's startup refresh extracts from the game client lives beside the state
  // database; the catalogs, the public state and the preview look there before the resource root,
  // whether or not a watcher has run yet.
  {
    std::error_code ignored;
    const std::filesystem::path generated = paths_.generated_folder();
    const std::filesystem::path absolute = std::filesystem::absolute(generated, ignored);
    resources::set_generated_root((absolute.empty() ? generated : absolute).lexically_normal());
  }

  // 1-2. Defaults, then whatever the settings file holds.
  install_root_ = paths_.default_install_root;
  OperatorSettings settings = read_settings_file(paths_.settings_file());
  if (settings.install_root) install_root_ = *settings.install_root;
  if (settings.twitch_credential_disabled)
    twitch_credential_disabled_ = *settings.twitch_credential_disabled;
  if (settings.first_run_setup) first_run_setup_ = *settings.first_run_setup;

  // 3-4. The store, and the fence of an unfinished disconnect in both places.
  credential_store_ = make_credential_store(paths_);
  auto write_marker = [this] {
    try {
      credential_store_->disable();
    } catch (const std::exception&) {
    }
  };
  if (credential_store_->is_disabled()) {
    twitch_credential_disabled_ = true;
  } else if (twitch_credential_disabled_) {
    write_marker();
  }

  // 5-6. The state the stored credential is in.
  pairing_ = std::make_unique<PairingFlow>(credential_store_, pairing_hooks(), options_.pairing);
  bj::object pairing_status{{"status", "disconnected"}};
  bool recovery_required = false;
  try {
    if (std::optional<relay::UploadCredential> active = credential_store_->load()) {
      channel_id_ = active->channel_id;
      channel_login_ = active->channel_login;
      pairing_status = connected_status(*credential_store_, *active);
      if (twitch_credential_disabled_) {
        pairing_status["status"] = "disconnect_failed";
        pairing_status["message"] = DISCONNECT_UNFINISHED_MESSAGE;
        pairing_status["publishing_stopped"] = credential_store_->is_disabled();
      }
    }
  } catch (const std::exception& e) {
    twitch_credential_disabled_ = true;
    write_marker();
    pairing_status = credential_error_status(e.what(), false);
  }

  // 7. A staged credential left by an interrupted replacement fences every credential until the
  // recovery decides which one the relay holds.
  try {
    if (credential_store_->load_staged()) {
      recovery_required = true;
      pairing_status = credential_error_status(INTERRUPTED_REPLACEMENT_MESSAGE, true);
    }
  } catch (const std::exception& e) {
    recovery_required = true;
    pairing_status = credential_error_status(e.what(), false);
  }
  pairing_->restore(std::move(pairing_status), recovery_required);
  setup_ = std::make_unique<SetupFlow>(setup_hooks(),
                                       SetupFlowOptions{paths_.resource_root, paths_.packaged});

  // 8-10.
  state_repository_ = open_state_repository(paths_);
  event_sink_ = make_event_sink(paths_);
  // Whoever reads the trail later should know this run trusted more than the system's
  // authorities, or talked to other addresses than the built-in ones.
  if (!developer_overrides_.empty())
    log_application_event(DEVELOPER_OVERRIDES_EVENT,
                          {{"developer_overrides", bj::value_from(developer_overrides_)}});
  watcher_runtime_ = make_watch_runtime(
      paths_, install_root_, state_repository_, credential_store_, event_sink_,
      options_.armory.value_or(gamedata::ArmoryConnection::from_build_settings()));
  give_watcher_credential(*watcher_runtime_, usable_credential_nonfatal());
  attach_projection(
      *watcher_runtime_,
      [this](const bridge::SnapshotReadResult* latest_read, const bj::object& relay_observation) {
        return build_projection(latest_read, relay_observation);
      },
      [this]() -> bj::value {
        return observe_relay(usable_credential_nonfatal(), nullptr,
                             watcher_runtime_->args().services.reader.get());
      });
  rebuild_projection(false);
}

OperatorApi::~OperatorApi() {
  // Stopped here, while every member it calls back into still exists.
  try {
    // An exception leaving a destructor would end the program, so errors from the stop are
    // dropped.
    watcher_runtime_->stop();
  } catch (...) {
  }
}

OperatorApi::Facts OperatorApi::facts() const {
  std::lock_guard lock(state_lock_);
  return Facts{install_root_, channel_login_, channel_id_, twitch_credential_disabled_};
}

// Takes the facts as an argument so that the channel and both file paths in a record come from the
// same snapshot.
bj::object OperatorApi::application_event(std::string_view event, const Facts& facts) const {
  bj::object record = watcher::event_record(event);
  record["channel_login"] = facts.channel_login;
  record["log"] = bridge_log_path(facts.install_root);
  record["feedback"] = feedback_file_path(facts.install_root);
  return record;
}

void OperatorApi::emit(const bj::object& record) const { event_sink_->emit(record); }

// Fields given by the caller are written last and win over the common ones. A failing sink is
// ignored and the record is returned anyway, so logging cannot make the calling operation fail.
bj::object OperatorApi::log_application_event(std::string_view event, const bj::object& fields) {
  bj::object record = application_event(event, facts());
  for (const auto& [name, value] : fields) record[name] = value;
  try {
    emit(record);
  } catch (const std::exception&) {
  }
  return record;
}

// Each fence is checked before the store is read, and nullopt means "do not use one". The lock is
// released before the pairing flow is asked, because hooks given to that flow take the same lock.
// Errors from the store reach the caller.
std::optional<relay::UploadCredential> OperatorApi::usable_credential() const {
  {
    std::lock_guard lock(state_lock_);
    if (twitch_credential_disabled_) return std::nullopt;
  }
  // A pending recovery, or a commit confirmed but not yet activated.
  if (pairing_->fences_credential()) return std::nullopt;
  if (credential_store_->is_disabled()) return std::nullopt;
  return credential_store_->load();
}

// For callers that can go on without a credential: a store that cannot be read counts as having
// none.
std::optional<relay::UploadCredential> OperatorApi::usable_credential_nonfatal() const noexcept {
  try {
    return usable_credential();
  } catch (...) {
    return std::nullopt;
  }
}

void OperatorApi::refuse_when_closing() const {
  if (closing_) throw OperatorError(std::string(CLOSING_ERROR));
}

// Throws before touching the watcher when no credential is usable. A watcher that already runs
// still receives the current credential, but the install root is set only ahead of a start.
void OperatorApi::ensure_watcher_runs() {
  std::optional<relay::UploadCredential> credential = usable_credential();
  if (!credential) throw OperatorError(std::string(CONNECT_BEFORE_START_ERROR));
  give_watcher_credential(*watcher_runtime_, credential);
  if (!watcher_runtime_->is_running()) {
    point_watcher_at(*watcher_runtime_, facts().install_root);
    watcher_runtime_->start();
  }
}

void OperatorApi::rebuild_projection(bool observe_relay) {
  // The null says that no fresh snapshot read comes with this request.
  watcher_runtime_->refresh_operator_projection(nullptr, observe_relay);
}

bj::object OperatorApi::service_action_record(std::string_view action, bool ok,
                                              std::string_view error) const {
  bj::object record = application_event(SERVICE_ACTION_EVENT, facts());
  record["action"] = action;
  record["ok"] = ok;
  record["error"] = error;
  return record;
}

bj::object OperatorApi::service_action(std::string_view action, bool record_failure,
                                       const std::function<bj::object()>& body) {
  try {
    bj::object fields = body();
    bj::object record = service_action_record(action, true, "");
    for (const auto& [name, value] : fields) record[name] = value;
    emit(record);
    rebuild_projection(false);
    return record;
  } catch (const std::exception& e) {
    if (record_failure) {
      try {
        emit(service_action_record(action, false, e.what()));
      } catch (const std::exception&) {
      }
    }
    throw;
  }
}

bj::object OperatorApi::start_services() {
  std::lock_guard lifecycle(lifecycle_lock_);
  return service_action("start_services", true, [this] {
    // Checked inside the body so that a refusal while closing is also recorded as a failed action.
    refuse_when_closing();
    // Read before ensure_watcher_runs, after which the answer would no longer tell the two cases
    // apart.
    bool already_running = watcher_runtime_->is_running();
    ensure_watcher_runs();
    return bj::object{{"companion_already_running", already_running}};
  });
}

bj::object OperatorApi::stop_services() {
  std::lock_guard lifecycle(lifecycle_lock_);
  // Stopping is allowed while closing, so there is no refusal here. With record_failure false, an
  // error goes to the caller without a failure record.
  return service_action("stop_services", false, [this] {
    return bj::object{{"stopped_companion", watcher_runtime_->stop()}};
  });
}

bj::object OperatorApi::restart_services() {
  std::lock_guard lifecycle(lifecycle_lock_);
  return service_action("restart_services", true, [this] {
    refuse_when_closing();
    // Once stopped, the watcher takes the starting branch of ensure_watcher_runs and so picks up
    // the current install root as well as the credential.
    bool stopped = watcher_runtime_->stop();
    ensure_watcher_runs();
    return bj::object{{"stopped_companion", stopped}};
  });
}

bj::object OperatorApi::watcher_set(const bj::value& enabled) {
  std::lock_guard lifecycle(lifecycle_lock_);
  // Like every flag, only a true boolean turns it on; anything else is refused as an "off".
  const bool on = enabled.is_bool() && enabled.get_bool();
  return service_action(on ? "watcher_on" : "watcher_off", true, [&] {
    required_boolean(&enabled, "enabled");
    bool already_running = watcher_runtime_->is_running();
    bool stopped = false;
    bool resume_after_sync = false;
    if (on) {
      refuse_when_closing();
      setup_->set_resume_after_sync(false);
      ensure_watcher_runs();
    } else {
      // The page stops the game link for the addon step; the sync then brings it back.
      const bool at_addon_step = already_running && setup_->at_addon_step();
      stopped = watcher_runtime_->stop();
      resume_after_sync = at_addon_step && stopped;
      if (resume_after_sync) setup_->set_resume_after_sync(true);
    }
    return bj::object{{"companion_already_running", already_running},
                      {"stopped_companion", stopped},
                      {"setup_addon_sync", resume_after_sync}};
  });
}

bj::object OperatorApi::log_application_start() {
  std::lock_guard lifecycle(lifecycle_lock_);
  bool autostarted = false;
  if (usable_credential_nonfatal() && !watcher_runtime_->is_running()) {
    try {
      // Takes lifecycle_lock_ a second time on the same thread, so that lock has to be a recursive
      // one. A failure has been logged by the action itself, and the start of the application goes
      // on with autostarted false.
      watcher_set(true);
      autostarted = true;
    } catch (const std::exception&) {
    }
  }
  bj::object record = log_application_event(
      APP_START_EVENT,
      {{"services_restarted_for_upgrade", false}, {"watcher_autostarted", autostarted}});
  rebuild_projection(false);
  return record;
}

bj::object OperatorApi::shutdown() {
  std::lock_guard lifecycle(lifecycle_lock_);
  // The exchange lets only the first call do the work; later ones return at once. The flag is
  // raised before the watcher is stopped, so a start asked for from now on is refused.
  if (closing_.exchange(true)) return {{"closed", true}};
  update_check_.close();

  bool stopped_companion = false;
  std::string stop_error;
  try {
    stopped_companion = watcher_runtime_->stop();
  } catch (const std::exception& e) {
    stop_error = e.what();
  }
  // Only a watcher that is surely stopped cannot put the state back after the clear.
  PublicStateClear clear;
  if (stop_error.empty() && !watcher_runtime_->is_running()) {
    // The clear needs a credential that passes every fence; without one, the application closes
    // with no clear made.
    if (std::optional<relay::UploadCredential> credential = usable_credential_nonfatal()) {
      OperatorContext context{state_repository_, credential->channel_login, credential, event_sink_,
                              nullptr};
      clear = clear_current_public_state(context, APP_CLOSE_CLEAR_ACTION);
    }
  }
  bj::object record = log_application_event(APP_CLOSE_EVENT,
                                            {{"stopped_companion", stopped_companion},
                                             {"service_stop_error", stop_error},
                                             {"relay_clear_attempted", clear.relay_clear_attempted},
                                             {"relay_clear_confirmed", clear.relay_clear_confirmed},
                                             {"relay_error", clear.relay_error}});
  // The relay is observed once more, so the last projection can reflect the clear.
  rebuild_projection(true);
  // The repository holds no connection between operations, so closing it releases nothing and
  // cannot fail.
  return record;
}

bj::object OperatorApi::get_state() const { return watcher_runtime_->operator_projection(); }

std::int64_t OperatorApi::get_state_revision() const {
  return watcher_runtime_->operator_projection_revision();
}

std::int64_t OperatorApi::refresh_state() {
  return watcher_runtime_->refresh_operator_projection(nullptr, true);
}

bj::object OperatorApi::backup_now() {
  return state_store::backup_database(paths_.state_db_path).to_json();
}

bj::object OperatorApi::export_content(const std::optional<std::string>& out_path) {
  // An empty path counts as none given.
  const std::string target =
      out_path && !out_path->empty() ? *out_path : paths_.default_export_file();
  bj::object document = state_store::export_streamer_content(*state_repository_);
  // A bare file name has no parent, and then there is no folder to create.
  fs::path folder = fs::path(target).parent_path();
  if (!folder.empty()) platform::Env::system().create_folders(folder.string());
  // The document is gathered and turned into text before the target is replaced, so a failure
  // while exporting leaves an existing file alone.
  files::atomic_replace(target, export_text(document));
  bj::object tables;
  // The answer carries row counts, not rows: a table with three rows is reported as 3.
  for (const auto& [name, rows] : document.at("tables").as_object())
    tables[name] = rows.as_array().size();
  return {{"export_path", target}, {"tables", std::move(tables)}};
}

bj::object OperatorApi::get_update_status() {
  std::optional<std::string> version;
  // Once closing has begun, the check is no longer asked and the version is reported as null.
  if (!closing_) version = update_check_.available_version();
  return {{"available_version", version ? bj::value(*version) : bj::value()}};
}

bj::object OperatorApi::open_companion_download() {
  const std::string& url = build_settings::download_page_url();
  // An opener supplied in the options replaces the system browser entirely; it is not tried first
  // and then backed up.
  bool accepted =
      options_.open_browser ? options_.open_browser(url) : platform::open_in_default_browser(url);
  if (!accepted) throw OperatorError(std::string(BROWSER_REFUSED_DOWNLOAD_ERROR));
  return {{"ok", true}};
}

void OperatorApi::bind_preview_opener(PreviewOpener opener) {
  std::lock_guard lock(preview_opener_lock_);
  preview_opener_ = std::move(opener);
}

bj::object OperatorApi::open_overlay_preview() {
  if (closing_) return {{"error", PREVIEW_CLOSING_ERROR}};
  PreviewOpener opener;
  {
    std::lock_guard lock(preview_opener_lock_);
    opener = preview_opener_;
  }
  if (!opener) return {{"error", PREVIEW_UNAVAILABLE_ERROR}};
  try {
    return opener();
  } catch (const std::exception& error) {
    return {{"error", error.what()}};
  }
}

bj::object OperatorApi::open_twitch_extensions() {
  // Only the built-in address: never one the relay names.
  const std::string& url = build_settings::twitch_dashboard_url();
  bool accepted =
      options_.open_browser ? options_.open_browser(url) : platform::open_in_default_browser(url);
  if (!accepted) throw OperatorError(std::string(BROWSER_REFUSED_DASHBOARD_ERROR));
  return {{"ok", true}, {"url", url}};
}

// The gate for operations that change the channel: it throws when no credential is usable. The
// login comes from the credential rather than from channel_login_, so the two in the context
// always match.
OperatorContext OperatorApi::operator_context() const {
  std::optional<relay::UploadCredential> credential = usable_credential();
  if (!credential) throw OperatorError(std::string(CHANNEL_NEEDS_CREDENTIAL_ERROR));
  return OperatorContext{state_repository_, credential->channel_login, credential, event_sink_,
                         watcher_runtime_->args().services.character_armory_id_resolver};
}

bj::object OperatorApi::scan_current_lobby() const {
  return state::scan_lobby(bridge_log_path(facts().install_root));
}

bj::object OperatorApi::approve(const std::string& key) {
  OperatorContext context = operator_context();
  // The lobby is scanned anew on each call, so the character is looked up in the log as it is now.
  // live stays in this scope because the next call receives a pointer into it, or null when
  // nothing was found.
  std::optional<bj::value> live = known_character(context, scan_current_lobby(), key);
  bj::object result = approve_character(context, key, live ? &*live : nullptr);
  rebuild_projection(true);
  return result;
}

bj::object OperatorApi::unapprove(const std::string& key) {
  OperatorContext context = operator_context();
  std::optional<bj::value> live = known_character(context, scan_current_lobby(), key);
  bj::object result = unapprove_character(context, key, live ? &*live : nullptr);
  rebuild_projection(true);
  return result;
}

bj::object OperatorApi::delete_character(const std::string& key) {
  OperatorContext context = operator_context();
  bj::object lobby = scan_current_lobby();
  // The qualified name is needed: inside this method a plain delete_character would find the
  // member instead of the free function.
  bj::object result = operator_service::delete_character(context, key, live_character(lobby, key));
  rebuild_projection(true);
  return result;
}

bj::array OperatorApi::merge_candidates(const std::string& key) {
  bj::array candidates;
  for (const state_store::CharacterRow& row :
       state_repository_->registry().merge_candidates(facts().channel_login, key))
    candidates.push_back(row.to_json());
  return candidates;
}

bj::object OperatorApi::merge(const std::string& key, const std::string& into_key) {
  bj::object result = merge_characters(operator_context(), key, into_key);
  // The projection is rebuilt without asking the relay, unlike after approving or deleting.
  rebuild_projection(false);
  return result;
}

bj::object OperatorApi::set_publishing(bool enabled) {
  bj::object result = operator_service::set_publishing(operator_context(), enabled);
  rebuild_projection(true);
  return result;
}

bj::array OperatorApi::sharing_for(const std::optional<std::string>& observed_key) {
  // A missing or blank key asks for the channel's rows, whereas sharing_set and sharing_reset
  // refuse a blank one.
  const std::string key(unicode::trim(observed_key.value_or("")));
  // Put together by hand because operator_context would throw without a credential, and the
  // sharing rows can be read without one.
  OperatorContext context{state_repository_, facts().channel_login, usable_credential_nonfatal(),
                          event_sink_, nullptr};
  bj::object lobby = scan_current_lobby();
  if (key.empty()) {
    // With no channel known there are no rows to give, so the list is empty and no error is
    // raised.
    if (context.channel_login.empty()) return {};
    return channel_sharing_rows(context, lobby);
  }
  return character_sharing_rows(context, key, lobby);
}

bj::object OperatorApi::get_overlay_preview_document() {
  if (closing_) return {{"error", PREVIEW_CLOSING_ERROR}};
  try {
    const Facts now = facts();
    const watcher::WatchServices& services = watcher_runtime_->args().services;
    PreviewInputs inputs;
    inputs.repository = state_repository_.get();
    inputs.bridge_log_path = bridge_log_path(now.install_root);
    const bridge::SnapshotReadResult read = services.reader->load_latest_snapshot_recent(
        inputs.bridge_log_path, state::MAX_LOBBY_LOG_BYTES);
    inputs.read = &read;
    inputs.channel_id = now.channel_id;
    inputs.channel_login = now.channel_login;
    inputs.character_armory_id_resolver = services.character_armory_id_resolver.get();
    const watcher::WatchRuntime::RunEnrichment run = watcher_runtime_->run_enrichment();
    inputs.item_icons = run.item_icons.get();
    inputs.ability_metadata = run.ability_metadata.get();
    inputs.reader = services.reader.get();
    return {{"ok", true}, {"state", compose_overlay_preview(inputs)}};
  } catch (const PreviewUnavailableError& refusal) {
    return {{"error", refusal.what()}};
  } catch (const std::exception&) {
    return {{"error", PREVIEW_FAILED_ERROR}};
  }
}

bj::object OperatorApi::sharing_set(const std::string& category, bool is_public,
                                    const std::optional<std::string>& observed_key) {
  // The key is checked first, so a blank one is refused before the credential is read or the
  // policy is touched.
  std::optional<std::string> key = given_key(observed_key);
  OperatorContext context = operator_context();
  bj::object result = context.repository->policy()
                          .set_publish_category(context.channel_login, category, is_public, key)
                          .to_json();
  rebuild_projection(true);
  return result;
}

bj::object OperatorApi::sharing_reset(const std::string& category,
                                      const std::optional<std::string>& observed_key) {
  std::optional<std::string> key = given_key(observed_key);
  OperatorContext context = operator_context();
  bj::object result =
      context.repository->policy().delete_publish_category(context.channel_login, category, key);
  rebuild_projection(true);
  return result;
}

bj::array OperatorApi::channel_policy() {
  return state_repository_->policy().list_channel_policy(facts().channel_login);
}

bj::object OperatorApi::channel_policy_preview(const std::string& category,
                                               bool proposed_is_public) {
  // Only a question about a proposed change, so no rebuild follows.
  return state_repository_->policy().preview_channel_policy_change(facts().channel_login, category,
                                                                   bj::value(proposed_is_public));
}

// The projection carries the pairing status the page draws, so every pairing step shows at once.
bj::object OperatorApi::with_projection_rebuilt(bj::object pairing_status) {
  rebuild_projection(false);
  return pairing_status;
}

bj::object OperatorApi::start_twitch_pairing() {
  std::lock_guard lifecycle(lifecycle_lock_);
  return with_projection_rebuilt(pairing_->start());
}

bj::object OperatorApi::poll_twitch_pairing() {
  std::lock_guard lifecycle(lifecycle_lock_);
  return with_projection_rebuilt(pairing_->poll());
}

bj::object OperatorApi::cancel_twitch_pairing() {
  std::lock_guard lifecycle(lifecycle_lock_);
  return with_projection_rebuilt(pairing_->cancel());
}

bj::object OperatorApi::recover_twitch_replacement() {
  std::lock_guard lifecycle(lifecycle_lock_);
  return with_projection_rebuilt(pairing_->recover());
}

bj::object OperatorApi::disconnect_twitch() {
  std::lock_guard lifecycle(lifecycle_lock_);
  return with_projection_rebuilt(pairing_->disconnect());
}

bj::object OperatorApi::get_setup_status() const { return setup_->status(); }

bj::object OperatorApi::setup_set_game_root(const std::string& path) {
  std::lock_guard lifecycle(lifecycle_lock_);
  return setup_->set_game_root(path);
}

bj::object OperatorApi::setup_auto_detect_game_root() {
  std::lock_guard lifecycle(lifecycle_lock_);
  return setup_->auto_detect_game_root();
}

bj::object OperatorApi::setup_browse_game_root() {
  std::lock_guard lifecycle(lifecycle_lock_);
  return setup_->browse_for_setup();
}

bj::object OperatorApi::setup_sync_addon() {
  std::lock_guard lifecycle(lifecycle_lock_);
  return setup_->sync_addon();
}

bj::object OperatorApi::setup_acknowledge_addon_enabled() {
  std::lock_guard lifecycle(lifecycle_lock_);
  return setup_->acknowledge_addon_enabled();
}

bj::object OperatorApi::setup_finish() {
  std::lock_guard lifecycle(lifecycle_lock_);
  return setup_->finish();
}

bj::object OperatorApi::set_config(const std::string& install_root) {
  std::lock_guard lifecycle(lifecycle_lock_);
  return setup_->set_config(install_root);
}

bj::object OperatorApi::browse_game_root(const std::optional<std::string>& current_path) {
  std::lock_guard lifecycle(lifecycle_lock_);
  return setup_->browse_game_root(current_path);
}

void OperatorApi::bind_folder_picker(std::shared_ptr<FolderPicker> picker) {
  setup_->bind_folder_picker(std::move(picker));
}

SetupHooks OperatorApi::setup_hooks() {
  SetupHooks hooks;
  hooks.install_root = [this] { return facts().install_root; };
  hooks.progress = [this] {
    std::lock_guard lock(state_lock_);
    return first_run_setup_;
  };
  hooks.commit_settings = [this](const std::string& install_root, const FirstRunSetup& progress) {
    return commit_setup_settings(install_root, progress);
  };
  hooks.pairing_status = [this] { return safe_pairing_status(); };
  hooks.watcher_running = [this] { return watcher_runtime_->is_running(); };
  hooks.stop_watcher = [this] { return watcher_runtime_->stop(); };
  hooks.point_watcher_at = [this](const std::string& install_root) {
    point_watcher_at(*watcher_runtime_, install_root);
  };
  hooks.start_services = [this] { return start_services(); };
  hooks.ensure_watcher_runs = [this] {
    refuse_when_closing();
    ensure_watcher_runs();
  };
  hooks.game_client_running = [this] {
    return options_.game_client_running ? options_.game_client_running()
                                        : platform::game_client_running();
  };
  hooks.log_event = [this](std::string_view event, const bj::object& fields) {
    log_application_event(event, fields);
  };
  hooks.log_service_action = [this](std::string_view action, bool ok, std::string_view error,
                                    const bj::object& fields) {
    bj::object record = service_action_record(action, ok, error);
    for (const auto& [name, value] : fields) record[name] = value;
    try {
      emit(record);
    } catch (const std::exception&) {
    }
  };
  hooks.config = [this] {
    Facts now = facts();
    return config_record(now.install_root, now.channel_login, now.channel_id, paths_.state_db_path,
                         safe_pairing_status());
  };
  hooks.rebuild_projection = [this] { rebuild_projection(false); };
  return hooks;
}

bool OperatorApi::write_settings(const std::string& install_root,
                                 const FirstRunSetup& progress) const noexcept {
  OperatorSettings settings;
  settings.install_root = install_root;
  settings.first_run_setup = progress;
  settings.twitch_credential_disabled = facts().twitch_credential_disabled;
  return write_settings_file(paths_.settings_file(), settings);
}

bool OperatorApi::save_settings() noexcept {
  std::string install_root;
  FirstRunSetup progress;
  {
    std::lock_guard lock(state_lock_);
    install_root = install_root_;
    progress = first_run_setup_;
  }
  return write_settings(install_root, progress);
}

bool OperatorApi::commit_setup_settings(const std::string& install_root,
                                        const FirstRunSetup& progress) noexcept {
  if (!write_settings(install_root, progress)) return false;
  std::lock_guard lock(state_lock_);
  install_root_ = install_root;
  first_run_setup_ = progress;
  return true;
}

// Connects the pairing flow to this object through lambdas that capture it. The flow is created
// before watcher_runtime_, so the hooks that use the runtime may run only after the constructor
// has made it.
PairingHooks OperatorApi::pairing_hooks() {
  PairingHooks hooks;
  hooks.credential_disabled = [this] { return facts().twitch_credential_disabled; };
  hooks.set_credential_disabled = [this](bool disabled) {
    std::lock_guard lock(state_lock_);
    twitch_credential_disabled_ = disabled;
  };
  hooks.save_settings = [this] { return save_settings(); };
  hooks.set_channel = [this](const std::string& id, const std::string& login) {
    // Both values change under one lock, so facts() cannot return the id of one channel with the
    // login of another.
    std::lock_guard lock(state_lock_);
    channel_id_ = id;
    channel_login_ = login;
  };
  hooks.watcher_running = [this] { return watcher_runtime_->is_running(); };
  hooks.give_watcher_credential = [this](const std::optional<relay::UploadCredential>& credential) {
    give_watcher_credential(*watcher_runtime_, credential);
  };
  hooks.start_watcher = [this] {
    // Repeats the check of the service actions, so a pairing that completes during shutdown cannot
    // bring the watcher back.
    refuse_when_closing();
    ensure_watcher_runs();
  };
  hooks.stop_watcher = [this] { return watcher_runtime_->stop(); };
  hooks.log_event = [this](std::string_view event, const bj::object& fields) {
    log_application_event(event, fields);
  };
  hooks.rebuild_observing_relay = [this] { rebuild_projection(true); };
  return hooks;
}

bj::object OperatorApi::safe_pairing_status() const { return pairing_->safe_status(); }

bj::value OperatorApi::build_projection(const bridge::SnapshotReadResult* latest_read,
                                        const bj::object& relay_observation) {
  // One snapshot serves the whole projection, so a channel change midway cannot mix two channels
  // in it.
  Facts now = facts();
  ProjectionInputs inputs;
  inputs.companion_version = version_;
  inputs.install_root = now.install_root;
  inputs.channel_login = now.channel_login;
  inputs.channel_id = now.channel_id;
  inputs.state_db_path = paths_.state_db_path;
  inputs.event_log_path = paths_.event_log_path;
  inputs.pairing_status = safe_pairing_status();
  inputs.lobby = state::scan_lobby(bridge_log_path(now.install_root), latest_read);
  inputs.feedback = watcher::read_feedback_values(feedback_file_path(now.install_root));
  inputs.registry = read_registry_projection(*state_repository_);
  // Must come before the trail is read below: a change in what the relay serves is logged here,
  // and its record can then show up in this same projection.
  note_serving_transition(relay_observation);
  // Without a channel the tables are left out. With a channel but a fenced credential the build
  // throws, so no projection is made from that channel's data.
  if (!now.channel_login.empty()) {
    // The channel's tables are the credential holder's to see.
    if (!usable_credential_nonfatal())
      throw OperatorError(std::string(CHANNEL_NEEDS_CREDENTIAL_ERROR));
    inputs.channel = read_channel_tables(*state_repository_, now.channel_login);
  }
  inputs.watcher_degraded = watcher_runtime_->degraded_status().to_json();
  inputs.watcher_running = watcher_runtime_->is_running();
  inputs.trail = read_event_trail(paths_.event_log_path, now.channel_login);
  inputs.relay_observation = relay_observation;
  inputs.developer_overrides = developer_overrides_;
  return build_operator_projection(inputs);
}

void OperatorApi::note_serving_transition(const bj::object& relay_observation) {
  std::optional<bj::object> changed;
  {
    std::lock_guard lock(state_lock_);
    // The lock covers only the comparison with the previous observation. Logging waits until it is
    // released, because log_application_event calls facts(), which takes the same lock.
    changed = serving_transitions_.observe(relay_observation);
  }
  if (changed) log_application_event(RELAY_SERVING_CHANGED_EVENT, *changed);
}

}  // namespace velbrook::operator_service
