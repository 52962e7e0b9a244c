/*
 * Composes the public state document step by step: the read result gives a snapshot, the snapshot
 * a character key, and the key the stored publish source. That source, pinned to the snapshot,
 * then passes through the resistance correction and the staleness mark into the public state
 * builder. A step that cannot go on throws PreviewUnavailableError, so the first failed check
 * decides the message the caller gets. The finished document is returned once the reader's
 * contract check has found nothing.
 */
#include "companion/operator/overlay_preview.h"

#include <optional>
#include <utility>

#include "companion/bridge/character_identity.h"
#include "companion/bridge/reader.h"
#include "companion/common/value.h"
#include "companion/state/state_store/repository.h"
#include "companion/watcher/public_state.h"
#include "companion/watcher/retention.h"

namespace velbrook::operator_service {

namespace bj = boost::json;
using value::is_true;
using value::member;

namespace {

// Reasons named here rather than by the watcher. They are lookup keys for the message table; the
// caller sees the message, not the key.
constexpr std::string_view INVALID_SNAPSHOT = "invalid_snapshot";
constexpr std::string_view SCHEMA_INVALID = "public_state_schema_invalid";

// Must keep throwing on every path: the guards below dereference snapshot, key, pinned and
// built.document right after calling it.
[[noreturn]] void unavailable(std::string_view reason) {
  throw PreviewUnavailableError(std::string(preview_unavailable_message(reason)));
}

// The stored publish source of the character, with its category payloads; null while the store
// has not recorded the character yet (the preview then sees an unapproved source).
bj::value stored_publish_source(state_store::StateStoreRepository& repository,
                                const std::string& channel_login, const std::string& key) {
  // An invalid_argument error counts as "not recorded yet" and ends as null, like a context
  // without a publish source. Other error codes go on to the caller, so a failing store is not
  // mistaken for an unapproved character.
  try {
    state_store::CharacterPublishContext context =
        repository.history().character_publish_context(channel_login, key);
    if (context.publish_source) return context.publish_source->to_json();
  } catch (const Error& error) {
    if (error.error_code() != ErrorCode::invalid_argument) throw;
  }
  return nullptr;
}

}  // namespace

std::string_view preview_unavailable_message(std::string_view reason) {
  // The views refer to constant text, so the returned message outlives the call. A reason that is
  // not listed falls through to the general message at the end.
  static const std::pair<std::string_view, std::string_view> MESSAGES[] = {
      {watcher::BLOCK_NO_SNAPSHOT, "Log into a character, then refresh the preview."},
      {INVALID_SNAPSHOT, "The newest game update could not be read yet."},
      {watcher::BLOCK_ADDON_EXPORT_DISABLED, "Enable Export in the game addon first."},
      {watcher::BLOCK_MISSING_CHARACTER, "Log into a character, then refresh the preview."},
      {watcher::BLOCK_COMPANION_NOT_APPROVED, "Approve this character in the Companion first."},
      {watcher::BLOCK_STALE_SESSION_LOG, "The game data is no longer current."},
      {SCHEMA_INVALID, PREVIEW_FAILED_ERROR},
  };
  for (const auto& [known, message] : MESSAGES)
    if (known == reason) return message;
  return "The current Overlay data is unavailable.";
}

bj::object compose_overlay_preview(const PreviewInputs& inputs) {
  // Tested before the snapshot, so a snapshot held from an earlier line is not previewed as the
  // newest one. A null read skips this test and ends as "no snapshot" below.
  if (inputs.read && inputs.read->newest_line_is_invalid) unavailable(INVALID_SNAPSHOT);
  const bj::value* snapshot = inputs.read ? inputs.read->snapshot.get() : nullptr;
  if (!snapshot) unavailable(watcher::BLOCK_NO_SNAPSHOT);
  const std::optional<std::string> key = bridge::character_key(*snapshot);
  // A snapshot without a usable key has two explanations: with export_enabled true the character
  // is missing, otherwise the addon's export is off.
  if (!key || key->empty())
    unavailable(is_true(member(snapshot, "export_enabled")) ? watcher::BLOCK_MISSING_CHARACTER
                                                            : watcher::BLOCK_ADDON_EXPORT_DISABLED);
  // Thrown directly because this text has no reason in the table. The login is needed for the
  // store lookups below, and both values go into the builder's options.
  if (inputs.channel_login.empty() || inputs.channel_id.empty())
    throw PreviewUnavailableError(std::string(PREVIEW_NEEDS_CHANNEL_ERROR));

  state_store::StateStoreRepository& repository = *inputs.repository;
  const bj::value stored = stored_publish_source(repository, inputs.channel_login, *key);
  std::optional<bj::object> pinned =
      watcher::publish_source_for_latest_snapshot(stored.is_object() ? &stored : nullptr, snapshot);
  if (!pinned) unavailable(watcher::BLOCK_NO_SNAPSHOT);
  if (!is_true(pinned->if_contains("approved"))) unavailable(watcher::BLOCK_COMPANION_NOT_APPROVED);

  // The watcher's inference belongs to its thread; a fresh one corrects what this one snapshot
  // shows and leaves the watcher's baseline alone.
  watcher::CorporealResistanceInference inference;
  // pinned is moved from here, so the approval check has to stay above this line.
  bj::value source = watcher::publish_source_with_corporeal_resistance_workaround(
      bj::value(std::move(*pinned)), snapshot, inference);
  source = watcher::mark_stale_publish_source(source, inputs.bridge_log_path);
  // Must precede the as_object() call below, which throws on a value of another kind.
  if (!source.is_object()) unavailable(watcher::BLOCK_NO_SNAPSHOT);
  if (is_true(member(source, "stale_log"))) unavailable(watcher::BLOCK_STALE_SESSION_LOG);
  // A paused channel still previews: the streamer checks what resuming would show.
  source.as_object()["publishing_enabled"] = true;

  watcher::PublicStateOptions options;
  options.channel_id = inputs.channel_id;
  options.channel_login = inputs.channel_login;
  // The decisions are looked up by the source's character_id, not by the bridge key that found the
  // source.
  const state_store::CategoryDecisions decisions = repository.policy().publish_category_decisions(
      inputs.channel_login, value::as_text(member(source, "character_id")));
  for (const state_store::CategoryDecision& decision : decisions)
    options.set_public(decision.category, decision.is_public);
  // Every resolver is read through its cache alone: a preview starts no armory lookup.
  options.character_armory_id_resolver = inputs.character_armory_id_resolver;
  // Declared outside the if because options keeps a plain pointer to the wrapper, which has to
  // live until the builder has run. The same holds for ability_metadata.
  std::optional<gamedata::CachedItemIcons> item_icons;
  if (inputs.item_icons) options.armory_icon_resolver = &item_icons.emplace(*inputs.item_icons);
  std::optional<gamedata::CachedAbilityMetadata> ability_metadata;
  if (inputs.ability_metadata)
    options.ability_metadata_resolver = &ability_metadata.emplace(*inputs.ability_metadata);
  options.reader = inputs.reader;
  watcher::PublicStateResult built =
      watcher::build_public_state_from_publish_source(&source, options);
  if (!built.document) unavailable(built.reason);

  // A reader is constructed here just when the caller gave none; the optional keeps it alive for
  // the contract check.
  std::optional<bridge::Reader> own_reader;
  bridge::Reader& reader = inputs.reader ? *inputs.reader : own_reader.emplace();
  const bj::value document(std::move(*built.document), bj::storage_ptr());
  if (!reader.validate_public_state_contract(document).empty()) unavailable(SCHEMA_INVALID);
  return document.as_object();
}

}  // namespace velbrook::operator_service
