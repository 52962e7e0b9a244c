#include "companion/watcher/watch_cycle.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include "companion/common/errors.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/state/state_store/repository.h"
#include "companion/bridge/character_identity.h"
#include "companion/watcher/feedback.h"
#include "companion/watcher/public_state.h"
#include "companion/bridge/snapshot_validation.h"

namespace velbrook::watcher {

namespace {

using value::as_text;
using value::is_true;
using value::member;

constexpr std::size_t VALIDATION_ERRORS_SHOWN = 5;

std::string error_text_of(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Runs a store operation; a failure becomes a warning record (returned) and the fallback.
template <class Operation>
bool run_nonfatal(WatchArgs& args, std::string_view event, const bj::object& extra,
                  Operation&& operation, bj::object* warning_out = nullptr) {
  std::exception_ptr failure;
  try {
    operation();
    return true;
  } catch (...) {
    failure = std::current_exception();
  }
  bj::object warning =
      emit_state_store_warning(args.event_target(), event, error_text_of(failure), extra);
  if (warning_out) *warning_out = std::move(warning);
  return false;
}

std::string channel_login_of(WatchArgs& args) {
  std::lock_guard lock(*args.authority_lock);
  return args.relay.channel_login;
}

std::string join_first_errors(const bridge::ErrorList& errors) {
  std::string text;
  for (std::size_t i = 0; i < errors.size() && i < VALIDATION_ERRORS_SHOWN; ++i) {
    if (i) text += "; ";
    text += errors[i];
  }
  return text;
}

const bj::value* object_or_null(const bj::value& v) { return v.is_object() ? &v : nullptr; }

}  // namespace

state_store::StateStoreRepository& state_repository_for(WatchArgs& args) {
  if (!args.state_repository) {
    if (args.state_db.empty()) throw BridgeError("--state-db is required");
    args.state_repository =
        std::make_shared<state_store::StateStoreRepository>(args.state_db, args.now());
  }
  return *args.state_repository;
}

bj::object clear_relay_for_block(WatchArgs& args, std::string_view blocked_reason,
                                 const bj::value* snapshot) {
  ClearServices services;
  services.transport = args.transport;
  services.retention = args.category_retention.get();
  services.events = args.event_target();
  std::lock_guard lock(*args.authority_lock);
  return clear_public_state_due_to_block(args.relay, services, blocked_reason, snapshot);
}

void write_stdout_line(const bj::value& record) {
  std::string line = event_line(record);
  line.push_back('\n');
  // A process without a usable standard output loses the line and goes on.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void ingest_snapshot_nonfatal(WatchArgs& args, const bj::value& snapshot) {
  SnapshotIdentity identity{as_text(member(snapshot, "session_id")),
                            value::to_int(member(snapshot, "sequence"))};
  if (args.ingested_snapshot_identities.count(identity)) return;
  bool stored = run_nonfatal(
      args, "state_store_ingest_warning",
      bj::object{{"session_id", identity.first}, {"snapshot_sequence", identity.second}}, [&] {
        state_repository_for(args).observe_snapshot(snapshot, time::utc_text(args.now().now()));
      });
  // A failed ingest is not remembered, so the next cycle records the snapshot after all.
  if (stored) args.ingested_snapshot_identities.insert(std::move(identity));
}

bool publish_category_gate_nonfatal(WatchArgs& args, const bj::value& publish_source,
                                    std::string_view category, bool require_payload) {
  if (!is_true(member(member(publish_source, "categories"), category))) return false;
  if (require_payload) {
    const bj::value* payload = member(publish_source, category);
    if (!payload || !payload->is_object()) return false;
  }
  std::string login = channel_login_of(args);
  std::string character_id = as_text(member(publish_source, "character_id"));
  bool is_public = false;
  run_nonfatal(args, "state_store_composition_warning",
               bj::object{{"operation", "publish_category_is_public"},
                          {"channel_login", login},
                          {"character_id", character_id},
                          {"category", category}},
               [&] {
                 is_public = state_repository_for(args).publish_category_is_public(login, category,
                                                                                   character_id);
               });
  return is_public;
}

std::string record_public_state_nonfatal(WatchArgs& args, const bj::value& audit_source,
                                         const bj::value& public_state, bj::array* audit_warnings) {
  std::string character_id = as_text(member(audit_source, "character_id"));
  std::string observation_id = as_text(member(audit_source, "source_observation_id"));
  if (observation_id.empty()) observation_id = as_text(member(audit_source, "observation_id"));
  std::string public_state_id;
  bj::object warning;
  if (!run_nonfatal(
          args, "state_store_audit_warning",
          bj::object{{"operation", "record_public_state_snapshot"}},
          [&] {
            bj::object stored = state_repository_for(args).record_public_state_snapshot(
                channel_login_of(args), character_id, public_state, observation_id);
            public_state_id = as_text(member(bj::value(std::move(stored)), "public_state_id"));
          },
          &warning)) {
    public_state_id.clear();
    if (audit_warnings) audit_warnings->push_back(std::move(warning));
  }
  return public_state_id;
}

void record_publish_event_nonfatal(WatchArgs& args, std::string_view action, bool ok,
                                   std::string_view public_state_id, const bj::value& response,
                                   std::string_view error, bj::array* audit_warnings) {
  std::string login, relay_url;
  {
    std::lock_guard lock(*args.authority_lock);
    login = args.relay.channel_login;
    relay_url = args.relay.relay_url;
  }
  bj::object warning;
  if (!run_nonfatal(
          args, "state_store_audit_warning",
          bj::object{{"operation", "record_publish_event"}, {"action", action}},
          [&] {
            state_repository_for(args).record_publish_event(
                login, action, ok, public_state_id, relay_url, object_or_null(response), error);
          },
          &warning)) {
    if (audit_warnings) audit_warnings->push_back(std::move(warning));
  }
}

void record_category_retained_nonfatal(WatchArgs& args, std::string_view public_state_id,
                                       const bj::object& retained, bj::array* audit_warnings) {
  bj::object event{{"event_type", "category_retained"},
                   {"public_state_id", public_state_id},
                   {"retained_categories", retained}};
  bj::object warning;
  if (!run_nonfatal(
          args, "state_store_audit_warning",
          bj::object{{"operation", "record_operator_event"}, {"event_type", "category_retained"}},
          [&] { state_repository_for(args).record_operator_event(event); }, &warning)) {
    if (audit_warnings) audit_warnings->push_back(std::move(warning));
  }
}

void provision_talisman_icons_nonfatal(WatchArgs& args, const bj::value* snapshot) {
  std::shared_ptr<TalismanIconService> provisioner = args.talisman_icon_provisioner;
  if (!provisioner) return;
  try {
    provisioner->provision_talismans(snapshot);
  } catch (...) {
    emit_startup_diagnostic_event(
        args.event_target(), "local_talisman_icon_provisioning_failed",
        bj::object{{"ok", false}, {"warning", error_text_of(std::current_exception())}});
  }
}

void request_character_armory_id_nonfatal(CharacterArmoryIdService* resolver,
                                          std::string_view observed_key,
                                          const bj::value& character) {
  if (!resolver || !character.is_object()) return;
  try {
    resolver->request(observed_key, character);
  } catch (...) {
    // Enrichment never stops a cycle; the resolver reports its own failures.
  }
}

int run_once(WatchArgs& args, const bridge::SnapshotReadResult* snapshot_result) {
  // 1. The fence first, so a disconnect the operator just made is honoured by this very cycle.
  {
    std::lock_guard lock(*args.authority_lock);
    enforce_ebs_credential_fence(args.relay);
  }
  state_store::StateStoreRepository& repository = state_repository_for(args);
  bridge::SnapshotReadResult own_read;
  if (!snapshot_result) {
    own_read = args.reader->load_latest_snapshot(args.log);
    snapshot_result = &own_read;
  }
  const bridge::SnapshotReadResult& read = *snapshot_result;
  const bj::value* snapshot = read.snapshot.get();
  const bool newest_line_is_invalid = read.newest_line_is_invalid;
  const bool has_terminal_goodbye = static_cast<bool>(terminal_goodbye_for_snapshot(read));

  provision_talisman_icons_nonfatal(args, snapshot);

  const bool close_on_goodbye = has_terminal_goodbye && args.goodbye_close_immediate;
  const bool preserve_for_reload = args.preserve_public_state_for_reload_hello;

  if (snapshot) ingest_snapshot_nonfatal(args, *snapshot);

  const std::string login = channel_login_of(args);
  std::optional<std::string> key = snapshot ? bridge::character_key(*snapshot) : std::nullopt;
  const std::string session_id = snapshot ? as_text(member(snapshot, "session_id")) : std::string();

  // 6 and 7: the two reads that decide what may be shown. Without them nothing is published.
  bj::value action;
  try {
    action = repository.latest_character_action(login, key.value_or(""), session_id);
  } catch (const std::exception& e) {
    throw StateStoreAuthorityError(std::string("latest_character_action: ") + e.what());
  }
  std::optional<bj::object> stored_source;
  try {
    stored_source = repository.publish_source(login);
  } catch (const std::exception& e) {
    throw StateStoreAuthorityError(std::string("publish_source: ") + e.what());
  }

  // 8. The source pinned to this snapshot, with the in-memory corrections.
  bj::value stored_value = stored_source ? bj::value(std::move(*stored_source)) : bj::value();
  std::optional<bj::object> pinned =
      publish_source_for_latest_snapshot(object_or_null(stored_value), snapshot);
  bj::value source = pinned ? bj::value(std::move(*pinned)) : bj::value();
  if (!args.resistance_inference)
    args.resistance_inference = std::make_shared<CorporealResistanceInference>();
  source = publish_source_with_corporeal_resistance_workaround(source, snapshot,
                                                               *args.resistance_inference);
  source = mark_stale_publish_source(source, args.log, args.publish_max_log_age, args.now());

  // 9. The audit source.
  const bool approved = is_true(member(source, "approved"));
  const std::string public_character_id = as_text(member(source, "public_character_id"));

  if (approved) {
    request_character_armory_id_nonfatal(args.character_armory_id_resolver.get(),
                                         as_text(member(source, "observed_key")), source);
  }

  std::string block_reason(public_state_block_reason_from_publish_source(object_or_null(source)));
  if (close_on_goodbye) block_reason = BLOCK_ADDON_SESSION_GOODBYE;

  std::shared_ptr<CategoryRetention> retention = args.category_retention;
  std::optional<bj::object> document;
  std::string validation_error, upload_error, clear_error, public_state_id, upload_utc;
  bool uploaded = false;
  bj::value upload_result;  // null unless the relay accepted
  bj::value clear_event;    // null unless a clear ran
  bj::array audit_warnings;
  std::vector<std::pair<std::string, RetainedEvidence>> retained;

  if (approved && !close_on_goodbye && !preserve_for_reload) {
    // 12.1 The streamer's per-category decisions.
    CategoryGates gates;
    for (std::string_view category : TRANSPORTED_ADDON_CATEGORIES)
      gates[std::string(category)] =
          publish_category_gate_nonfatal(args, source, category, /*require_payload=*/!retention);

    // 12.2 Short gaps in the addon's categories are bridged only while everything else is fine.
    std::optional<CategoryRetentionCycle> retention_cycle;
    if (retention && source.is_object() && block_reason == BLOCK_OK) {
      std::string paired_channel_id;
      {
        std::lock_guard lock(*args.authority_lock);
        paired_channel_id = args.relay.channel_id;
      }
      retention_cycle = retention->prepare(
          source, category_retention_context(login, paired_channel_id, source, snapshot), gates,
          args.now().monotonic(), args.now().now());
      retained = retention_cycle->retained_categories;
    }

    // 12.3 Build.
    PublicStateOptions options;
    {
      std::lock_guard lock(*args.authority_lock);
      options.channel_id = args.relay.channel_id;
      options.channel_login = args.relay.channel_login;
    }
    options.generated_at = args.now().now();
    options.ttl_seconds = args.ttl_seconds;
    for (const auto& [category, is_public] : gates) options.set_public(category, is_public);
    std::shared_ptr<CharacterArmoryIdService> armory_ids = args.character_armory_id_resolver;
    std::shared_ptr<ItemIconService> icons = args.armory_icon_resolver;
    std::shared_ptr<AbilityMetadataService> abilities = args.ability_metadata_resolver;
    options.character_armory_id_resolver = armory_ids.get();
    options.armory_icon_resolver = icons.get();
    options.ability_metadata_resolver = abilities.get();
    options.reader = args.reader.get();

    auto build = [&](const bj::value& from) {
      PublicStateResult result =
          build_public_state_from_publish_source(object_or_null(from), options);
      if (!result.document && block_reason == BLOCK_OK) block_reason = result.reason;
      return std::move(result.document);
    };
    document = build(retention_cycle ? retention_cycle->publish_source : source);

    // 12.4 Validate; a retained value that breaks the contract is dropped, never sent.
    if (document) {
      std::erase_if(retained, [&](const auto& item) { return !document->contains(item.first); });
      bridge::ErrorList errors = args.reader->validate_public_state_contract(*document);
      if (!errors.empty() && !retained.empty()) {
        document = build(source);
        retained.clear();
        errors =
            document ? args.reader->validate_public_state_contract(*document) : bridge::ErrorList{};
      }
      if (!errors.empty()) {
        validation_error =
            "generated public state schema validation failed: " + join_first_errors(errors);
        block_reason = BLOCK_PUBLIC_STATE_SCHEMA_INVALID;
        document.reset();
      }
    }

    // 12.5 Record and upload.
    if (document) {
      bj::value document_value = *document;
      public_state_id = record_public_state_nonfatal(args, source, document_value, &audit_warnings);
      upload_utc = as_text(member(document_value, "generated_utc"));
      {
        std::lock_guard lock(*args.authority_lock);
        if (relay_network_ready(args.relay)) {
          try {
            upload_result =
                upload_public_state(args.relay.relay_url, document_value, args.relay.relay_token,
                                    args.relay.ebs_channel_id, args.relay.relay_timeout_seconds,
                                    args.transport, args.reader.get());
            uploaded = true;
            // The first clear after a publish is always written to the event log.
            args.relay.last_clear_success_event_signature.reset();
          } catch (const BridgeError& e) {
            upload_error = e.what();
          }
        }
      }
      // 12.6 What the relay accepted becomes what may be retained.
      if (uploaded && retention_cycle) {
        retention->promote_current(retention_cycle->generation, source,
                                   retention_cycle->current_categories, document_value, upload_utc);
        if (!public_state_id.empty() && !retained.empty()) {
          bj::object evidence;
          for (const auto& [category, item] : retained) evidence[category] = item.to_json();
          record_category_retained_nonfatal(args, public_state_id, evidence, &audit_warnings);
        }
      }
      // 12.7
      record_publish_event_nonfatal(args, "upload", uploaded, public_state_id, upload_result,
                                    upload_error, &audit_warnings);
    }
  }

  const bool freshness_only = is_freshness_only_block_reason(block_reason);
  if (!document && retention && (freshness_only || preserve_for_reload)) retention->wipe();

  // 14. Whatever the relay still shows must go, except while the log is merely quiet or a UI
  // reload is under way.
  if (!document && !freshness_only && !preserve_for_reload) {
    clear_event = clear_relay_for_block(args, block_reason, snapshot);
    clear_error = as_text(member(clear_event, "relay_error"));
    const bj::value* response = member(clear_event, "relay_response");
    record_publish_event_nonfatal(args, "delete", is_true(member(clear_event, "ok")), "",
                                  response ? *response : bj::value(), clear_error, &audit_warnings);
  }

  // 15. Upload health.
  bool connected = uploaded;
  std::string health_error = upload_error;
  if (std::shared_ptr<UploadFeedbackHealth> health = args.upload_health) {
    health->observe(uploaded, upload_error);
    connected = health->backend_connected();
    health_error = health->feedback_error();
  }

  // 16. The feedback's last error.
  std::string last_error;
  if (newest_line_is_invalid) {
    last_error = "snapshot_schema_invalid";
  } else if (!validation_error.empty()) {
    last_error = validation_error;
  } else if (!clear_error.empty()) {
    last_error = clear_error;
  } else if (!document && !block_reason.empty() && block_reason != BLOCK_OK) {
    // A cycle that keeps the public state through a UI reload builds nothing without being
    // blocked; "ok" is no error to show in game.
    last_error = block_reason;
  } else {
    last_error = health_error;
  }

  // 17.
  FeedbackContent feedback;
  feedback.snapshot = snapshot;
  feedback.companion_detected = true;
  feedback.character_approved = approved;
  feedback.backend_connected = connected;
  feedback.twitch_channel = login;
  feedback.last_upload_utc = document ? upload_utc : std::string();
  feedback.last_error = last_error;
  feedback.snapshot_schema_invalid_count = read.invalid_count;
  feedback.companion_action = &action;
  write_feedback_csv(args.feedback_out, feedback);

  // 18.
  std::optional<FileSignature> feedback_signature = file_signature(args.feedback_out);
  const bool cleared = !clear_event.is_null();
  std::string_view decision = DECISION_BLOCKED;
  if (document && uploaded) {
    decision = DECISION_PUBLISHED;
  } else if (document && !upload_error.empty()) {
    decision = DECISION_RELAY_ERROR;
  } else if (document) {
    decision = DECISION_PUBLIC_STATE_WRITTEN;
  } else if (!validation_error.empty()) {
    decision = DECISION_CONTRACT_ERROR;
  } else if (cleared && !clear_error.empty()) {
    decision = DECISION_BLOCKED_CLEAR_FAILED;
  }

  // 19. The poll record.
  std::string error_text;
  if (newest_line_is_invalid) {
    error_text = "snapshot_schema_invalid";
  } else {
    for (const std::string* candidate : {&validation_error, &upload_error, &clear_error}) {
      if (!candidate->empty()) {
        error_text = *candidate;
        break;
      }
    }
  }
  const bj::value* export_enabled = member(snapshot, "export_enabled");
  const bj::value* character = member(snapshot, "character");
  const bj::value* sequence = member(snapshot, "sequence");
  bj::array reasons;
  for (const std::string& reason : args.watch_reasons) reasons.emplace_back(reason);
  bj::array retained_names;
  for (const auto& item : retained) retained_names.emplace_back(item.first);
  std::string relay_url;
  {
    std::lock_guard lock(*args.authority_lock);
    relay_url = args.relay.relay_url;
  }

  bj::object record = event_record(COMPANION_POLL_EVENT, args.now());
  record["ok"] = snapshot != nullptr;
  record["log"] = args.log;
  record["valid_records"] = read.valid_count;
  record["malformed_records"] = read.malformed_count;
  record["invalid_records"] = read.invalid_count;
  record["ignored_records"] = read.ignored_count;
  record["newest_line_is_invalid"] = newest_line_is_invalid;
  record["latest_sequence"] = sequence ? *sequence : bj::value();
  record["session_id"] = session_id;
  record["character_key"] = key ? bj::value(*key) : bj::value();
  record["export_enabled"] = is_true(export_enabled);
  record["character_export_seen"] =
      snapshot && is_true(export_enabled) && character && character->is_object();
  record["approved"] = approved;
  record["approval_source"] = "state_store";
  record["public_character_id"] = public_character_id;
  record["public_state_id"] = public_state_id;
  record["companion_action"] = action;
  record["publish_decision"] = decision;
  record["public_state_written"] = document.has_value();
  record["public_state_clear"] = clear_event;
  record["needs_operator_attention"] = newest_line_is_invalid || !validation_error.empty() ||
                                       !upload_error.empty() || !clear_error.empty();
  record["error_text"] = unicode::truncate(error_text, POLL_ERROR_TEXT_MAX_CHARS);
  record["feedback_written"] = true;
  record["feedback_signature"] =
      feedback_signature ? bj::value(feedback_signature->to_json()) : bj::value();
  record["watch_reasons"] = std::move(reasons);
  record["relay_uploaded"] = uploaded;
  record["relay_url"] = relay_url;
  record["relay_error"] = upload_error;
  record["relay_response"] = upload_result;
  record["clear_error"] = clear_error;
  record["validation_error"] = validation_error;
  record["state_store_audit_warnings"] = std::move(audit_warnings);
  record["retained_categories"] = std::move(retained_names);
  record["blocked_reason"] = document ? bj::value() : bj::value(block_reason);
  record["feedback"] = args.feedback_out;
  emit_runtime_event(args.event_target(), record);
  write_stdout_line(record);

  // 20.
  if (!validation_error.empty() || !upload_error.empty()) return CYCLE_OUTCOME_FAILED;
  if (cleared && !is_true(member(clear_event, "ok"))) return clear_event_outcome(clear_event);
  if (!snapshot) return CYCLE_OUTCOME_NO_SNAPSHOT;
  return CYCLE_OUTCOME_OK;
}

}  // namespace velbrook::watcher
