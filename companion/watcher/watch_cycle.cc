/*
 * Runs one watch cycle in four steps. gather_cycle collects the log read, the state store's
 * decisions and the run's memory into the inputs. decide_cycle turns those into a plan,
 * publish_cycle uploads or clears on the relay, and report_cycle writes the in-game feedback and
 * the poll record and picks the outcome code. The plan carries either a document to upload or the
 * reason there is none, and a clear is planned only without a document. Inputs borrow pointers
 * from the log read and the settings record, so both must outlive the report. Audit writes to the
 * store may fail without stopping the cycle, while a failed read of what may be shown ends it.
 */
#include "companion/watcher/watch_cycle.h"

#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "companion/base/errors.h"
#include "companion/bridge/character_identity.h"
#include "companion/bridge/snapshot_validation.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/gamedata/character_armory_ids.h"
#include "companion/state/state_store/repository.h"
#include "companion/watcher/feedback.h"
#include "companion/watcher/nonfatal.h"
#include "companion/watcher/public_state.h"

namespace velbrook::watcher {

namespace {

using value::as_text;
using value::is_true;
using value::member;

// A document can break many rules at once; of eight errors the first five reach the text and the
// other three are left out.
constexpr std::size_t VALIDATION_ERRORS_SHOWN = 5;

// Two errors "a" and "b" become "a; b"; an empty list gives an empty text.
std::string join_first_errors(const bridge::ErrorList& errors) {
  std::string text;
  for (std::size_t i = 0; i < errors.size() && i < VALIDATION_ERRORS_SHOWN; ++i) {
    if (i) text += "; ";
    text += errors[i];
  }
  return text;
}

// Turns a JSON null, or any other value that is not an object, into a null pointer for callees
// that take "an object or nothing". The result points at the argument, so it must not be kept
// longer than that value.
const bj::value* object_or_null(const bj::value& v) { return v.is_object() ? &v : nullptr; }

}  // namespace

// The repository is kept in the services, so later calls share the one opened first. If opening
// throws, the pointer stays empty and the next call tries again. An already installed repository
// needs no path, which is why the path is checked only on first use.
state_store::StateStoreRepository& state_repository_for(WatchArgs& args) {
  if (!args.services.state_repository) {
    if (args.options.state_db.empty())
      throw BridgeError(ErrorCode::usage, "--state-db is required");
    args.services.state_repository =
        std::make_shared<state_store::StateStoreRepository>(args.options.state_db, args.now());
  }
  return *args.services.state_repository;
}

bj::object clear_relay_for_block(WatchArgs& args, std::string_view blocked_reason,
                                 const bj::value* snapshot) {
  // The retention pointer is null in a run without retention, such as the once command.
  ClearServices services;
  services.transport = args.services.transport;
  services.retention = args.run.category_retention.get();
  services.events = args.event_target();
  // The delete runs on a copy, so the operator is never kept waiting for the relay; the clear
  // event memory it changed is kept unless the operator changed the authority meanwhile.
  SharedRelayAuthority::Copy copy = args.relay.take();
  bj::object event =
      clear_public_state_due_to_block(copy.authority, services, blocked_reason, snapshot);
  args.relay.commit(copy);
  // This follows the relay's answer even when the commit above was refused: an unconfirmed clear
  // must be repeated in later cycles, whoever changed the authority meanwhile.
  args.run.clear_owed = !is_true(event.if_contains("ok"));
  return event;
}

// The newline is added before the write, so record and line end go out in one call.
void write_stdout_line(const bj::value& record) {
  std::string line = event_line(record);
  line.push_back('\n');
  // A process without a usable standard output loses the line and goes on.
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output is usually fully buffered when it is a pipe or a file; without the flush a
  // process reading the records would see them late.
  std::fflush(stdout);
}

void record_publish_attempt(WatchArgs& args, std::string_view action, bool ok,
                            std::string_view public_state_id, const bj::value& response,
                            std::string_view error, bj::array* audit_warnings) {
  // Both texts are copied out in one locked read, so they belong to the same authority and the
  // lock is released before the store is touched.
  auto [login, relay_url] = args.relay.read(
      [](const RelayAuthority& a) { return std::pair(a.channel_login, a.relay_url); });
  run_nonfatal(args.event_target(),
               FailureReport::state_store_warning(
                   "state_store_audit_warning",
                   {{"operation", "record_publish_event"}, {"action", action}}, audit_warnings),
               [&] {
                 // A response that is not an object, such as the null passed when a clear event
                 // has none, is handed over as nothing.
                 state_repository_for(args).history().record_publish_event(
                     login, action, ok, public_state_id, relay_url, object_or_null(response),
                     error);
               });
}

namespace {

// Records the snapshot once per (session id, sequence). A failed ingest is not remembered, so the
// next cycle records the snapshot after all.
void ingest_snapshot(WatchArgs& args, const bj::value& snapshot) {
  // Polls can see the same newest snapshot many times: sequence 7 of a session seen in three
  // cycles is stored in the first, and sequence 8 is a new identity and stored again.
  SnapshotIdentity identity{as_text(member(snapshot, "session_id")),
                            value::to_int(member(snapshot, "sequence"))};
  if (args.run.ingested_snapshot_identities.count(identity)) return;
  bool stored =
      run_nonfatal(args.event_target(),
                   FailureReport::state_store_warning(
                       "state_store_ingest_warning",
                       {{"session_id", identity.first}, {"snapshot_sequence", identity.second}}),
                   [&] {
                     state_repository_for(args).registry().observe_snapshot(
                         snapshot, time::utc_text(args.now().now()));
                   });
  if (stored) args.run.ingested_snapshot_identities.insert(std::move(identity));
}

// Stores the public state; returns its id, or empty on a failure.
std::string record_public_state(WatchArgs& args, std::string_view login,
                                const bj::value& audit_source, const bj::value& public_state,
                                bj::array* audit_warnings) {
  std::string character_id = as_text(member(audit_source, "character_id"));
  // The source's own source_observation_id wins; observation_id stands in when that is missing or
  // empty.
  std::string observation_id = as_text(member(audit_source, "source_observation_id"));
  if (observation_id.empty()) observation_id = as_text(member(audit_source, "observation_id"));
  // Filled by the callable through its reference capture. An empty id does not stop the upload,
  // but publish_cycle then skips the retention evidence, which would have no stored state to refer
  // to.
  std::string public_state_id;
  if (!run_nonfatal(args.event_target(),
                    FailureReport::state_store_warning(
                        "state_store_audit_warning",
                        {{"operation", "record_public_state_snapshot"}}, audit_warnings),
                    [&] {
                      bj::object stored =
                          state_repository_for(args).history().record_public_state_snapshot(
                              login, character_id, public_state, observation_id);
                      public_state_id = as_text(member(stored, "public_state_id"));
                    }))
    public_state_id.clear();
  return public_state_id;
}

// Stores the category_retained operator event (retained: category to evidence).
void record_category_retained(WatchArgs& args, std::string_view public_state_id,
                              const bj::object& retained, bj::array* audit_warnings) {
  // The id ties the evidence to the stored public state that showed the retained values, so the
  // caller must pass one that is not empty.
  bj::object event{{"event_type", "category_retained"},
                   {"public_state_id", public_state_id},
                   {"retained_categories", retained}};
  run_nonfatal(args.event_target(),
               FailureReport::state_store_warning(
                   "state_store_audit_warning",
                   {{"operation", "record_operator_event"}, {"event_type", "category_retained"}},
                   audit_warnings),
               [&] { state_repository_for(args).registry().record_operator_event(event); });
}

// Hands the snapshot (or nothing) to the installed talisman icon provisioner.
void provision_talisman_icons(WatchArgs& args, const bj::value* snapshot) {
  // The local shared pointer keeps the provisioner alive for the whole call, even if the run
  // state's own pointer is replaced.
  std::shared_ptr<TalismanIconService> provisioner = args.run.talisman_icon_provisioner;
  if (!provisioner) return;
  run_nonfatal(args.event_target(),
               FailureReport::diagnostic("local_talisman_icon_provisioning_failed"),
               [&] { provisioner->provision_talismans(snapshot); });
}

// Whether each category may be shown: the source's consent flag for it exactly true, then the
// store's decision, all seven from one read. A failed read makes them private, with the warning
// each category the addon shared would have had on its own. With require_payload (the once
// command, without retention) the source must also carry the category's payload as an object.
CategoryGates read_category_gates(WatchArgs& args, std::string_view login, const bj::value& source,
                                  bool require_payload) {
  CategoryGates gates;
  std::vector<std::size_t> shared;  // the categories the store is asked about
  for (std::size_t i = 0; i < TRANSPORTED_ADDON_CATEGORIES.size(); ++i) {
    std::string_view category = TRANSPORTED_ADDON_CATEGORIES[i];
    // Private is the starting value, so each way out of this loop leaves the category withheld,
    // and the gates hold an entry for every transported category.
    gates[std::string(category)] = false;
    if (!is_true(member(member(source, "categories"), category))) continue;
    if (require_payload) {
      const bj::value* payload = member(source, category);
      if (!payload || !payload->is_object()) continue;
    }
    // The index is kept, not the name, because decisions[i] below is looked up by position: the
    // store's decisions and the category list must stay in the same order.
    shared.push_back(i);
  }
  // With nothing shared the answer is already known, so the store is not asked and cannot fail.
  if (shared.empty()) return gates;
  const std::string character_id = as_text(member(source, "character_id"));
  state_store::CategoryDecisions decisions;
  std::exception_ptr failure;
  try {
    decisions = state_repository_for(args).policy().publish_category_decisions(login, character_id);
  } catch (...) {
    // The exception is held back so the loop below can report it once per shared category. With
    // three shared categories a failed read gives three warnings, and all three gates stay false.
    failure = std::current_exception();
  }
  for (std::size_t i : shared) {
    std::string_view category = TRANSPORTED_ADDON_CATEGORIES[i];
    if (!failure) {
      gates[std::string(category)] = decisions[i].is_public;
      continue;
    }
    report_nonfatal_failure(
        args.event_target(),
        FailureReport::state_store_warning("state_store_composition_warning",
                                           {{"operation", "publish_category_is_public"},
                                            {"channel_login", login},
                                            {"character_id", character_id},
                                            {"category", category}}),
        failure);
  }
  return gates;
}

// Text for the poll record, by precedence: an invalid newest line first, then the first filled
// error among validation, upload and clear. A plain block reason is no error here, so an
// ordinarily blocked cycle gives an empty text.
std::string outcome_error_text(const PublishPlan& plan, const PublishResult& result,
                               bool newest_line_is_invalid) {
  if (newest_line_is_invalid) return "snapshot_schema_invalid";
  for (const std::string* candidate :
       {&plan.validation_error, &result.upload_error, &result.clear_error})
    if (!candidate->empty()) return *candidate;
  return {};
}

// The order of the tests matters, as each relies on the earlier ones having failed. A document
// with neither an upload nor an error means the relay was not ready to be called, so it counts as
// written only. Without a document, a clear that succeeded and a clear that was not planned both
// count as blocked.
std::string_view publish_decision(const PublishPlan& plan, const PublishResult& result) {
  if (plan.document && result.uploaded) return DECISION_PUBLISHED;
  if (plan.document && !result.upload_error.empty()) return DECISION_RELAY_ERROR;
  if (plan.document) return DECISION_PUBLIC_STATE_WRITTEN;
  if (!plan.validation_error.empty()) return DECISION_CONTRACT_ERROR;
  if (!result.clear_event.is_null() && !result.clear_error.empty())
    return DECISION_BLOCKED_CLEAR_FAILED;
  return DECISION_BLOCKED;
}

}  // namespace

CycleInputs gather_cycle(WatchArgs& args, const bridge::SnapshotReadResult& read) {
  // The fence first, so a disconnect the operator just made is honoured by this very cycle.
  args.relay.update([](RelayAuthority& a) { enforce_ebs_credential_fence(a); });
  state_store::StateStoreRepository& repository = state_repository_for(args);

  CycleInputs in;
  // Borrowed, not copied: publish_cycle and report_cycle read the snapshot and the counts through
  // this pointer, so the caller's read must live until the report is done.
  in.read = &read;
  const bj::value* snapshot = read.snapshot.get();
  provision_talisman_icons(args, snapshot);
  // A goodbye closes publishing only while the run wants that at once; with the flag off the
  // snapshot is treated like any other.
  in.close_on_goodbye =
      terminal_goodbye_for_snapshot(read) != nullptr && args.run.goodbye_close_immediate;
  in.preserve_for_reload = args.run.preserve_public_state_for_reload_hello;
  in.clear_owed = args.run.clear_owed;
  // Goes before the two reads below, so that the store they query has already been given this
  // snapshot.
  if (snapshot) ingest_snapshot(args, *snapshot);

  // Channel id and login come from one copy, so they cannot mix two credentials if the operator
  // switches channels between two reads.
  RelayAuthority authority = args.relay.get();
  in.channel_id = authority.channel_id;
  in.channel_login = authority.channel_login;
  std::optional<std::string> key = snapshot ? bridge::character_key(*snapshot) : std::nullopt;
  const std::string session_id = snapshot ? as_text(member(snapshot, "session_id")) : std::string();

  // The two reads that decide what may be shown. Without them nothing is published.
  try {
    in.action = repository.registry().latest_character_action(in.channel_login, key.value_or(""),
                                                              session_id);
  } catch (const std::exception& e) {
    // Unlike the audit writes, this failure leaves the cycle: run_once does not catch it, so
    // nothing is uploaded, cleared or reported on the strength of an unknown decision.
    throw StateStoreAuthorityError(std::string("latest_character_action: ") + e.what());
  }
  std::optional<state_store::PublishSource> stored_source;
  try {
    stored_source = repository.history().publish_source(in.channel_login);
  } catch (const std::exception& e) {
    throw StateStoreAuthorityError(std::string("publish_source: ") + e.what());
  }

  // The source pinned to this snapshot, with the in-memory corrections and the log's age.
  bj::value stored = stored_source ? bj::value(stored_source->to_json()) : bj::value();
  // Without a stored source, or when it cannot be pinned to this snapshot, in.source becomes null.
  // The two corrections below pass a null source through unchanged, so they need no check here.
  std::optional<bj::object> pinned =
      publish_source_for_latest_snapshot(object_or_null(stored), snapshot);
  in.source = pinned ? bj::value(std::move(*pinned)) : bj::value();
  // Kept in the run state because the inference compares consecutive snapshots; one made anew for
  // each cycle would have no earlier values to compare with.
  if (!args.run.resistance_inference)
    args.run.resistance_inference = std::make_shared<CorporealResistanceInference>();
  in.source = publish_source_with_corporeal_resistance_workaround(in.source, snapshot,
                                                                  *args.run.resistance_inference);
  // Must come before the approval and block reason are read below, as it may replace the source
  // with a marked copy. With the default limit of 180 seconds a log written 200 seconds ago marks
  // it and one written 150 seconds ago does not.
  in.source = mark_stale_publish_source(in.source, args.options.log,
                                        args.options.publish_max_log_age, args.now());

  const bool approved = is_true(member(in.source, "approved"));
  if (approved)
    gamedata::request_character_armory_id_nonfatal(args.services.character_armory_id_resolver.get(),
                                                   as_text(member(in.source, "observed_key")),
                                                   in.source);

  std::shared_ptr<CategoryRetention> retention = args.run.category_retention;
  in.has_retention = retention != nullptr;
  // decide_cycle builds a document under this same condition. Keep the two in step: a build
  // without the gates read here would treat each category as private.
  if (approved && !in.close_on_goodbye && !in.preserve_for_reload) {
    // With retention the payload is not demanded, because a shared category missing from the
    // snapshot is just what retention may fill, and its gate has to stay open for that. Without
    // retention nothing can fill the gap.
    in.gates = read_category_gates(args, in.channel_login, in.source,
                                   /*require_payload=*/!retention);
    // Short gaps in the addon's categories are bridged only while everything else is fine.
    if (retention && in.source.is_object() &&
        public_state_block_reason_from_publish_source(&in.source) == BLOCK_OK) {
      // The monotonic time measures how long a value has been missing, so a change of the wall
      // clock neither extends nor cuts the retention; the UTC time serves the evidence.
      in.retention_cycle = retention->prepare(
          in.source,
          category_retention_context(in.channel_login, in.channel_id, in.source, snapshot),
          in.gates, args.now().monotonic(), args.now().now());
    }
  }

  // Taken once, so a document built a second time in decide_cycle carries the same generation time
  // as the first.
  in.generated_at = args.now().now();
  in.ttl_seconds = args.options.ttl_seconds;
  // These are plain pointers into services owned by args. They may be null, and stay valid only
  // while args keeps the services it has now.
  in.character_armory_ids = args.services.character_armory_id_resolver.get();
  in.item_icons = args.run.armory_icon_resolver.get();
  in.ability_metadata = args.run.ability_metadata_resolver.get();
  in.reader = args.services.reader.get();
  return in;
}

// Uses nothing but the inputs, with no access to args, the relay or the run state, so the wipe and
// the clear are only flagged here and carried out by publish_cycle.
PublishPlan decide_cycle(const CycleInputs& in) {
  PublishPlan plan;
  plan.approved = is_true(member(in.source, "approved"));
  plan.public_character_id = as_text(member(in.source, "public_character_id"));
  plan.block_reason = public_state_block_reason_from_publish_source(object_or_null(in.source));
  // The goodbye replaces whatever reason the source gave, even "ok", because an approved source
  // says nothing about the session having ended.
  if (in.close_on_goodbye) plan.block_reason = BLOCK_ADDON_SESSION_GOODBYE;

  if (plan.approved && !in.close_on_goodbye && !in.preserve_for_reload) {
    PublicStateOptions options;
    options.channel_id = in.channel_id;
    options.channel_login = in.channel_login;
    options.generated_at = in.generated_at;
    options.ttl_seconds = in.ttl_seconds;
    for (const auto& [category, is_public] : in.gates) options.set_public(category, is_public);
    options.character_armory_id_resolver = in.character_armory_ids;
    options.armory_icon_resolver = in.item_icons;
    options.ability_metadata_resolver = in.ability_metadata;
    options.reader = in.reader;
    // Called for the composite source and, if that fails validation, again for the plain one; both
    // builds share the options captured here.
    auto build = [&](const bj::value& from) {
      PublicStateResult result =
          build_public_state_from_publish_source(object_or_null(from), options);
      // The builder's reason is taken only when nothing blocked the cycle before, so an earlier
      // and more specific reason is not overwritten.
      if (!result.document && plan.block_reason == BLOCK_OK) plan.block_reason = result.reason;
      return std::move(result.document);
    };

    const CategoryRetentionCycle* retention_cycle =
        in.retention_cycle ? &*in.retention_cycle : nullptr;
    if (retention_cycle) plan.retained = retention_cycle->retained_categories;
    plan.document = build(retention_cycle ? retention_cycle->publish_source : in.source);

    // A retained value that breaks the contract is dropped, never sent.
    std::optional<bridge::Reader> own_reader;
    // The fallback reader is declared outside the branches so that both validations below can use
    // the same one.
    bridge::Reader& reader = in.reader ? *in.reader : own_reader.emplace();
    if (plan.document) {
      // A retained category that the builder left out is not shown, so it must not appear in the
      // report or in the stored evidence either.
      std::erase_if(plan.retained,
                    [&](const auto& item) { return !plan.document->contains(item.first); });
      bridge::ErrorList errors = public_state_upload_errors(reader, *plan.document);
      // The retained values may be what breaks the contract, so the document is built once more
      // from the snapshot's own source. If that one passes, the cycle still publishes, only
      // without them. Without retained values a rebuild would give the same errors and is skipped.
      if (!errors.empty() && !plan.retained.empty()) {
        plan.document = build(in.source);
        plan.retained.clear();
        // The second build may give no document at all; there is then nothing to validate, and the
        // block reason explains the cycle instead.
        errors = plan.document ? public_state_upload_errors(reader, *plan.document)
                               : bridge::ErrorList{};
      }
      // Dropping the document turns the cycle into a blocked one: nothing is uploaded, and the
      // rules below decide about the clear.
      if (!errors.empty()) {
        plan.validation_error =
            "generated public state schema validation failed: " + join_first_errors(errors);
        plan.block_reason = BLOCK_PUBLIC_STATE_SCHEMA_INVALID;
        plan.document.reset();
      }
    }
    // Stays true after the fallback build, since promotion takes only the snapshot's current
    // categories and none of the dropped ones.
    plan.promote_retention = plan.document && retention_cycle;
  }

  // Whatever the relay still shows must go, except while the log is merely quiet or a UI reload
  // is under way; a clear the relay has not confirmed yet goes on whatever blocks publishing now.
  const bool freshness_only = is_freshness_only_block_reason(plan.block_reason);
  // Covers the cycles that may leave the relay alone; a clear wipes the retention by itself.
  // Without this, values kept from before the pause could be published again after it.
  plan.wipe_retention =
      !plan.document && in.has_retention && (freshness_only || in.preserve_for_reload);
  // A stale log alone wipes but does not clear; with a clear still owed it does both. Any other
  // block clears at once unless a reload is under way. During a reload with reason "ok" even an
  // owed clear waits, because nothing blocks publishing.
  plan.clear = !plan.document && ((!freshness_only && !in.preserve_for_reload) ||
                                  (in.clear_owed && plan.block_reason != BLOCK_OK));
  return plan;
}

// Uploads or clears, not both, since plan.clear requires a missing document. A BridgeError from
// the upload is kept in the result for the report; other exceptions, including a clear event that
// cannot be written, pass to the caller.
PublishResult publish_cycle(WatchArgs& args, const CycleInputs& in, const PublishPlan& plan) {
  PublishResult result;
  if (plan.document) {
    const bj::value document = *plan.document;
    // Stored before the upload, so the attempt recorded below can name its public state even when
    // the relay refuses it.
    result.public_state_id =
        record_public_state(args, in.channel_login, in.source, document, &result.audit_warnings);
    const std::string upload_utc = as_text(member(document, "generated_utc"));
    // The upload runs on a copy of the authority, outside its lock (it may take the whole relay
    // time-out).
    SharedRelayAuthority::Copy copy = args.relay.take();
    const RelayAuthority& relay = copy.authority;
    // When the relay is not ready no call is made and no error is set: the attempt is recorded as
    // not ok with an empty error.
    if (relay_network_ready(relay)) {
      try {
        result.upload_result =
            upload_public_state(relay.relay_url, document, relay.relay_token, relay.ebs_channel_id,
                                relay.relay_timeout_seconds, args.services.transport);
        result.uploaded = true;
        args.run.clear_owed = false;  // what the relay shows now is what may be shown
        // The first clear after a publish is always written to the event log.
        copy.authority.last_clear_success_event_signature.reset();
        args.relay.commit(copy);
      } catch (const BridgeError& e) {
        result.upload_error = e.what();
      }
    }
    // What the relay accepted becomes what may be retained.
    if (result.uploaded && plan.promote_retention && args.run.category_retention) {
      const CategoryRetentionCycle& cycle = *in.retention_cycle;
      // The generation is the one from prepare, so a wipe made during the upload makes this store
      // nothing. It passes the plain source, not the composite: promoting a retained value would
      // restart its time, and one missing for 290 of 300 seconds could be shown far beyond the
      // limit.
      args.run.category_retention->promote_current(cycle.generation, in.source,
                                                   cycle.current_categories, document, upload_utc);
      if (!result.public_state_id.empty() && !plan.retained.empty()) {
        bj::object evidence;
        for (const auto& [category, item] : plan.retained) evidence[category] = item.to_json();
        record_category_retained(args, result.public_state_id, evidence, &result.audit_warnings);
      }
    }
    record_publish_attempt(args, "upload", result.uploaded, result.public_state_id,
                           result.upload_result, result.upload_error, &result.audit_warnings);
  }

  if (plan.wipe_retention && args.run.category_retention) args.run.category_retention->wipe();

  if (plan.clear) {
    result.clear_event = clear_relay_for_block(args, plan.block_reason, in.read->snapshot.get());
    result.clear_error = as_text(member(result.clear_event, "relay_error"));
    const bj::value* response = member(result.clear_event, "relay_response");
    // A delete belongs to no stored public state, hence the empty id.
    record_publish_attempt(args, "delete", is_true(member(result.clear_event, "ok")), "",
                           response ? *response : bj::value(), result.clear_error,
                           &result.audit_warnings);
  }
  return result;
}

int report_cycle(WatchArgs& args, const CycleInputs& in, const PublishPlan& plan,
                 const PublishResult& result) {
  const bridge::SnapshotReadResult& read = *in.read;
  const bj::value* snapshot = read.snapshot.get();
  const bool newest_line_is_invalid = read.newest_line_is_invalid;

  bool connected = result.uploaded;
  std::string health_error = result.upload_error;
  if (std::shared_ptr<UploadFeedbackHealth> health = args.run.upload_health) {
    // Observed in every cycle of the loop, also one that tried no upload, and its verdict then
    // replaces this cycle's own result. The once command has no health record and reports the
    // plain result.
    health->observe(result.uploaded, result.upload_error);
    connected = health->backend_connected();
    health_error = health->feedback_error();
  }

  // The feedback's last error.
  std::string last_error;
  // First match wins: what is wrong with the newest data comes before relay trouble, and the
  // health error is shown only when nothing more direct explains the cycle. Unlike
  // outcome_error_text this also tells the player a plain block reason.
  if (newest_line_is_invalid) {
    last_error = "snapshot_schema_invalid";
  } else if (!plan.validation_error.empty()) {
    last_error = plan.validation_error;
  } else if (!result.clear_error.empty()) {
    last_error = result.clear_error;
  } else if (!plan.document && !plan.block_reason.empty() && plan.block_reason != BLOCK_OK) {
    // A cycle that keeps the public state through a UI reload builds nothing without being
    // blocked; "ok" is no error to show in game.
    last_error = plan.block_reason;
  } else {
    last_error = health_error;
  }

  const std::string upload_utc =
      plan.document ? as_text(plan.document->if_contains("generated_utc")) : std::string();
  FeedbackContent feedback;
  feedback.snapshot = snapshot;
  feedback.companion_detected = true;
  feedback.character_approved = plan.approved;
  feedback.backend_connected = connected;
  feedback.twitch_channel = in.channel_login;
  feedback.last_upload_utc = upload_utc;
  feedback.last_error = last_error;
  feedback.snapshot_schema_invalid_count = read.invalid_count;
  feedback.companion_action = &in.action;
  const bool feedback_written = write_feedback_csv(args.options.feedback_out, feedback);
  // Read after the write, so the record describes the file as this cycle left it.
  std::optional<FileSignature> feedback_signature = file_signature(args.options.feedback_out);

  const bj::value* export_enabled = member(snapshot, "export_enabled");
  const bj::value* character = member(snapshot, "character");
  const bj::value* sequence = member(snapshot, "sequence");
  std::optional<std::string> key = snapshot ? bridge::character_key(*snapshot) : std::nullopt;
  bj::array reasons;
  for (const std::string& reason : args.run.watch_reasons) reasons.emplace_back(reason);
  bj::array retained_names;
  for (const auto& item : plan.retained) retained_names.emplace_back(item.first);
  std::string relay_url = args.relay.read([](const RelayAuthority& a) { return a.relay_url; });

  bj::object record = event_record(COMPANION_POLL_EVENT, args.now());
  record["ok"] = snapshot != nullptr;
  record["log"] = args.options.log;
  record["valid_records"] = read.valid_count;
  record["malformed_records"] = read.malformed_count;
  record["invalid_records"] = read.invalid_count;
  record["ignored_records"] = read.ignored_count;
  record["newest_line_is_invalid"] = newest_line_is_invalid;
  // A missing sequence or character key is reported as null, so the record has the same fields in
  // each cycle.
  record["latest_sequence"] = sequence ? *sequence : bj::value();
  record["session_id"] = snapshot ? as_text(member(snapshot, "session_id")) : std::string();
  record["character_key"] = key ? bj::value(*key) : bj::value();
  record["export_enabled"] = is_true(export_enabled);
  record["character_export_seen"] =
      snapshot && is_true(export_enabled) && character && character->is_object();
  record["approved"] = plan.approved;
  record["approval_source"] = "state_store";
  record["public_character_id"] = plan.public_character_id;
  record["public_state_id"] = result.public_state_id;
  record["companion_action"] = in.action;
  record["publish_decision"] = publish_decision(plan, result);
  record["public_state_written"] = plan.document.has_value();
  record["public_state_clear"] = result.clear_event;
  // An ordinary block does not ask for attention; an invalid newest line or a failed validation,
  // upload or clear does.
  record["needs_operator_attention"] = newest_line_is_invalid || !plan.validation_error.empty() ||
                                       !result.upload_error.empty() || !result.clear_error.empty();
  // Shortened for display; relay_error, clear_error and validation_error in this record keep their
  // full text.
  record["error_text"] = unicode::truncate(outcome_error_text(plan, result, newest_line_is_invalid),
                                           POLL_ERROR_TEXT_MAX_CHARS);
  record["feedback_written"] = feedback_written;
  record["feedback_signature"] =
      feedback_signature ? bj::value(feedback_signature->to_json()) : bj::value();
  record["watch_reasons"] = std::move(reasons);
  record["relay_uploaded"] = result.uploaded;
  record["relay_url"] = relay_url;
  record["relay_error"] = result.upload_error;
  record["relay_response"] = result.upload_result;
  record["clear_error"] = result.clear_error;
  record["validation_error"] = plan.validation_error;
  record["state_store_audit_warnings"] = result.audit_warnings;
  record["retained_categories"] = std::move(retained_names);
  // Null when a document was built. A cycle that only waits out a reload has no document and no
  // block, so it shows "ok" here.
  record["blocked_reason"] = plan.document ? bj::value() : bj::value(plan.block_reason);
  record["feedback"] = args.options.feedback_out;
  emit_runtime_event(args.event_target(), record);
  write_stdout_line(record);

  // Tested before the clear, so a cycle that failed validation and then also failed to clear
  // returns the general failure code. A failed clear alone gets its own code, and a missing
  // snapshot counts only when no relay work failed.
  if (!plan.validation_error.empty() || !result.upload_error.empty()) return CYCLE_OUTCOME_FAILED;
  if (!result.clear_event.is_null() && !is_true(member(result.clear_event, "ok")))
    return clear_event_outcome(result.clear_event);
  if (!snapshot) return CYCLE_OUTCOME_NO_SNAPSHOT;
  return CYCLE_OUTCOME_OK;
}

int run_once(WatchArgs& args, const bridge::SnapshotReadResult* snapshot_result) {
  // Declared at function level because the inputs point into it until report_cycle returns. It
  // stays empty when the caller hands in a read, and then the log is not opened here.
  bridge::SnapshotReadResult own_read;
  if (!snapshot_result) {
    own_read = args.services.reader->load_latest_snapshot(args.options.log);
    snapshot_result = &own_read;
  }
  CycleInputs inputs = gather_cycle(args, *snapshot_result);
  PublishPlan plan = decide_cycle(inputs);
  PublishResult result = publish_cycle(args, inputs, plan);
  return report_cycle(args, inputs, plan, result);
}

}  // namespace velbrook::watcher
