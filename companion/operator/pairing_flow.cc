/*
 * Carries a Twitch pairing from a displayed code to an active credential, one poll at a time.
 * Starting opens a session at the relay; later polls fetch the delivery, stage it, commit it and
 * promote it, and what is kept in tx_ tells the next poll where to resume. tx_ is working state
 * for the serialised operations, while publish() copies the part other threads may read into
 * published_ under its lock. An undecided commit or a failed promotion sets recovery_required,
 * which bars a new pairing and a disconnect until it is cleared.
 */
#include "companion/operator/pairing_flow.h"

#include <cmath>
#include <utility>

#include "companion/common/build_settings.h"
#include "companion/common/value.h"
#include "companion/operator/operator_api.h"
#include "companion/operator/relay_observation.h"
#include "companion/relay/credential_store.h"

namespace velbrook::operator_service {

namespace {

// Texts shown to the operator. They go into the "message" member of a status or into an
// OperatorError, so they must not carry tokens or pairing ids.
constexpr std::string_view PENDING_MESSAGE =
    "Enter this code in the Extension configuration on Twitch.";
constexpr std::string_view RECOVER_BEFORE_PAIRING =
    "Finish recovery of the interrupted Twitch replacement before pairing again.";
constexpr std::string_view DISCONNECT_BEFORE_PAIRING =
    "Finish disconnecting the current Twitch connection before pairing again.";
// Begins with a space because it is appended directly to another message; COMMIT_RETRYING does the
// same, and STAGING_FAILED ends with one for the error text that follows.
constexpr std::string_view UNCHANGED_SUFFIX = " Your existing Twitch connection is unchanged.";
constexpr std::string_view OTHER_CHANNEL =
    "This code was approved for a different Twitch channel. Disconnect Twitch before changing "
    "channels.";
constexpr std::string_view INCOMPLETE_DELIVERY =
    "The pairing service returned an incomplete delivery.";
constexpr std::string_view STAGING_FAILED =
    "Companion could not stage the new Twitch connection securely. Fix local storage and retry. ";
constexpr std::string_view COMMIT_UNDECIDED =
    "Companion could not determine which Twitch credential the relay committed. Publishing stays "
    "stopped so the older connection is not reused.";
constexpr std::string_view COMMIT_RETRYING =
    " Viewer state stays in place while Companion retries.";
constexpr std::string_view STAGED_UNAVAILABLE = "The staged Twitch connection is unavailable.";
constexpr std::string_view RESTART_FAILED =
    "Twitch is connected, but the game link could not be started automatically.";
constexpr std::string_view CANCEL_AFTER_COMMIT =
    "Companion must finish confirming this Twitch replacement before it can be canceled. Retry in "
    "a moment.";
constexpr std::string_view CANCELLED = "Pairing canceled.";
constexpr std::string_view RECOVER_DURING_PAIRING =
    "Finish the current Twitch pairing before recovery.";
constexpr std::string_view STAGED_MISSING =
    "The staged Twitch connection is missing, so Companion cannot safely choose an older "
    "credential.";
constexpr std::string_view RECOVERY_UNDECIDED =
    "Companion could not yet prove which Twitch connection is active. Publishing stays stopped. "
    "Retry recovery when the relay is reachable.";
constexpr std::string_view DISCONNECT_DURING_PAIRING =
    "Finish or cancel the current Twitch replacement before disconnecting.";
constexpr std::string_view DISCONNECT_DURING_COMMIT =
    "Finish confirming the current Twitch replacement before disconnecting.";
constexpr std::string_view UNREADABLE_STOPPED =
    "Publishing is stopped, but the saved Twitch credential is unreadable and could not be "
    "revoked. Keep this Companion disconnected and repair or remove the protected credential "
    "before reconnecting.";
constexpr std::string_view UNREADABLE_NOT_STOPPED =
    "The Companion could not stop publishing or read the saved Twitch credential. Retry after "
    "stopping the game link.";
constexpr std::string_view NOT_FENCED =
    "The Companion could not stop or fence publishing. Retry after stopping the game link.";
constexpr std::string_view CLEANUP_FAILED =
    "Publishing is stopped, but local disconnect cleanup failed. Retry Disconnect.";
constexpr std::string_view REVOKE_NOT_STOPPED =
    "Companion could not stop publishing safely or remove the Twitch connection. Stop Game Link "
    "and try again.";
constexpr std::string_view REVOKED_NOT_REMOVED =
    "The relay credential is revoked, but its protected local record could not be removed. Retry "
    "Disconnect.";
constexpr std::string_view DISCONNECTED_MESSAGE =
    "Twitch is disconnected. Publishing remains stopped until you connect again.";

std::string text_of(const bj::object& status, std::string_view name) {
  return value::as_text(status.if_contains(name));
}

// The disconnect catches any std::exception from the revocation, so an error that is not a
// PairingError has no code of its own and is logged under the general pairing failure code.
std::string pairing_code_of(const std::exception& error) {
  if (const auto* pairing = dynamic_cast<const relay::PairingError*>(&error))
    return pairing->code();
  return std::string(relay::CODE_PAIRING_FAILED);
}

}  // namespace

bj::object connected_status(relay::CredentialStore& store,
                            const relay::UploadCredential& credential) {
  return {{"status", "connected"},
          {"channel_id", credential.channel_id},
          {"channel_login", credential.channel_login},
          {"paired_utc", credential.paired_utc},
          {"protection", store.stored_protection()}};
}

bj::object credential_error_status(std::string_view message, bool recoverable) {
  return {{"status", "credential_error"}, {"message", message}, {"recoverable", recoverable}};
}

// The working state of one pairing. A session means a pairing is in progress; the members below it
// fill up in the order stage, commit token, attempted, confirmed. Only the serialised operations
// may touch it, since no lock of this class guards it.
struct PairingFlow::Transaction {
  std::optional<relay::PairingSession> session;
  bool replacement = false;
  // The credential that was active when the pairing started. current_replacement() compares the
  // store with it to tell whether the old connection still stands.
  std::optional<relay::UploadCredential> replacement_credential;
  std::optional<relay::UploadCredential> staged;
  // Set only after staging succeeded, so its presence tells poll() to go on with the commit
  // instead of asking the relay for the delivery again.
  std::optional<std::string> commit_token;
  // Set before the commit request is sent. From then on the relay may have acted, so cancel()
  // refuses.
  bool commit_attempted = false;
  // An earlier commit request failed in a retryable way, leaving it unknown whether the relay
  // carried it out. A later refusal then no longer proves that the old credential is still good.
  bool commit_uncertain = false;
  // The relay accepted the commit, but the staged credential may not be promoted yet. Later polls
  // skip the relay and retry only the local promotion.
  bool commit_confirmed = false;
  // Kept by a reset, like the public status.
  bool recovery_required = false;
  // Monotonic time before which poll() does not contact the relay.
  time::SteadyTime next_poll{};
  bj::object public_status{{"status", "disconnected"}};
};

// What other threads see of the transaction.
struct PairingFlow::Published {
  bool active = false;
  bool recovery_required = false;
  bool commit_confirmed = false;
  // The facts are worked out when publishing, so readers on other threads need not look into tx_.
  bj::object status_with_facts{{"status", "disconnected"}};
};

PairingFlow::PairingFlow(std::shared_ptr<relay::CredentialStore> store, PairingHooks hooks,
                         PairingFlowOptions options)
    : store_(std::move(store)),
      hooks_(std::move(hooks)),
      options_(std::move(options)),
      tx_(std::make_unique<Transaction>()),
      published_(std::make_unique<Published>()) {}

// Defined here because Transaction and Published are incomplete types in the header, and
// unique_ptr needs the complete type to delete them.
PairingFlow::~PairingFlow() = default;

void PairingFlow::restore(bj::object status, bool recovery_required) {
  tx_->public_status = std::move(status);
  tx_->recovery_required = recovery_required;
  publish();
}

// Either mark is enough. disconnect() sets the flag and the store's marker in separate steps, and
// the marker can fail on its own.
bool PairingFlow::credential_fenced_by_disconnect() const {
  return hooks_.credential_disabled() || store_->is_disabled();
}

// Reads the store afresh and compares whole credentials, so one that was swapped, removed or
// disabled since start() no longer counts. An unreadable store also answers nothing, which keeps
// callers from promising that the old connection is intact.
std::optional<relay::UploadCredential> PairingFlow::current_replacement() const {
  if (!tx_->replacement_credential || credential_fenced_by_disconnect()) return std::nullopt;
  try {
    std::optional<relay::UploadCredential> active = store_->load();
    if (active && *active == *tx_->replacement_credential) return active;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Drops both facts before working them out again, so a status passed in with old ones cannot keep
// them. "replacement" is shown only until the commit is confirmed, because the old credential is
// gone from the relay after that.
bj::object PairingFlow::with_facts(bj::object status) const {
  status.erase("replacement");
  status.erase("commit_confirmation");
  if (tx_->session && tx_->replacement && !tx_->commit_confirmed && current_replacement())
    status["replacement"] = true;
  if (tx_->session && tx_->replacement && tx_->commit_attempted)
    status["commit_confirmation"] = true;
  return status;
}

// The new record is built before the lock is taken: with_facts() may read the credential store and
// call a hook, and neither should run while readers wait on published_lock_.
void PairingFlow::publish() {
  Published now{tx_->session.has_value(), tx_->recovery_required, tx_->commit_confirmed,
                with_facts(tx_->public_status)};
  std::lock_guard lock(published_lock_);
  *published_ = std::move(now);
}

void PairingFlow::set_status(bj::object status) {
  tx_->public_status = std::move(status);
  publish();
}

bj::object PairingFlow::status_now() { return with_facts(tx_->public_status); }

// Publishes the fence before taking the credential from the watcher, so fences_credential() is
// already true when the watcher loses it. Callers with a new status put it in tx_ first, so that
// status and fence become visible together.
void PairingFlow::require_recovery() {
  tx_->recovery_required = true;
  publish();
  // Neither credential may be used until the recovery decides; the window shows it at once.
  hooks_.give_watcher_credential(std::nullopt);
  hooks_.rebuild_observing_relay();
}

// Counts from the present moment, not from the previous due time, so a slow relay call does not
// shorten the next wait. Without a session the wait is one second.
void PairingFlow::set_next_poll() {
  tx_->next_poll = options_.context.now_clock().monotonic() +
                   std::chrono::seconds(tx_->session ? tx_->session->poll_after_seconds : 1);
}

// Clears the session, tokens and commit progress at once, which also lifts the fence of a
// confirmed commit. recovery_required survives, so a caller that has settled the recovery must
// clear it before calling this.
void PairingFlow::reset() {
  bool recovery_required = tx_->recovery_required;
  bj::object status = std::move(tx_->public_status);
  *tx_ = Transaction{};
  tx_->recovery_required = recovery_required;
  tx_->public_status = std::move(status);
  publish();
}

bool PairingFlow::fences_credential() const {
  std::lock_guard lock(published_lock_);
  return published_->recovery_required || published_->commit_confirmed;
}

// Takes a copy under the lock and reads the store after releasing it. An active pairing, a failed
// disconnect or a pending recovery takes precedence over the store; otherwise a credential still
// on disk would show as "connected" and hide the unfinished work.
bj::object PairingFlow::safe_status() const {
  Published now;
  {
    std::lock_guard lock(published_lock_);
    now = *published_;
  }
  const std::string status = text_of(now.status_with_facts, "status");
  if (now.active || status == "disconnect_failed" || now.recovery_required)
    return now.status_with_facts;
  std::optional<relay::UploadCredential> active;
  try {
    active = store_->load();
  } catch (const std::exception& e) {
    return credential_error_status(e.what(), false);
  }
  if (active && !credential_fenced_by_disconnect()) return connected_status(*store_, *active);
  return now.status_with_facts;
}

// Calling this during a pairing returns the current status and opens no second session. The checks
// run before the relay is contacted, so a refusal leaves nothing behind there.
bj::object PairingFlow::start() {
  if (tx_->session) return status_now();
  if (tx_->recovery_required) throw OperatorError(std::string(RECOVER_BEFORE_PAIRING));
  std::optional<relay::UploadCredential> existing = store_->load();
  // A stored credential that is fenced belongs to a disconnect that did not finish; pairing over
  // it would skip its revocation.
  if (existing && credential_fenced_by_disconnect())
    throw OperatorError(std::string(DISCONNECT_BEFORE_PAIRING));
  const std::string& base =
      options_.relay_base_url.empty() ? build_settings::relay_base_url() : options_.relay_base_url;
  try {
    tx_->session = relay::create_pairing(base, options_.context);
  } catch (const relay::PairingError& e) {
    // The session was never set, so there is nothing to undo. With an existing credential the
    // status stays "connected" and carries the failure as extra members, since that connection
    // still works as before.
    if (existing) {
      bj::object status = connected_status(*store_, *existing);
      status["message"] = std::string(e.what()) + std::string(UNCHANGED_SUFFIX);
      status["replacement_failed"] = true;
      status["retryable"] = e.retryable();
      set_status(std::move(status));
    } else {
      set_status({{"status", "error"}, {"message", e.what()}, {"retryable", e.retryable()}});
    }
    return status_now();
  }
  // Remembers what is being replaced, for the channel check on delivery and for falling back to
  // "connected" if the pairing fails.
  tx_->replacement = existing.has_value();
  tx_->replacement_credential = existing;
  set_next_poll();
  tx_->public_status = tx_->session->public_status("pending", std::string(PENDING_MESSAGE));
  publish();
  hooks_.log_event(PAIRING_STARTED_EVENT, {});
  return status_now();
}

// One step of the pairing: too early only reports the wait, a held commit token resumes the
// commit, and otherwise the relay is asked for the delivery.
bj::object PairingFlow::poll() {
  if (!tx_->session) {
    publish();
    return safe_status();
  }
  const time::SteadyTime now = options_.context.now_clock().monotonic();
  if (now < tx_->next_poll) {
    double remaining = std::chrono::duration<double>(tx_->next_poll - now).count();
    // Rounds up to whole seconds: 2.3 becomes 3.299 and truncates to 3, while exactly 2 stays 2. A
    // wait below a millisecond would truncate to 0, so the next line raises it to 1.
    auto seconds = static_cast<std::int64_t>(std::trunc(remaining + 0.999));
    bj::object status = tx_->session->public_status("pending");
    status["retry_after_seconds"] = std::max<std::int64_t>(seconds, 1);
    set_status(std::move(status));
    return status_now();
  }
  if (tx_->commit_token) return commit();
  return poll_relay();
}

bj::object PairingFlow::poll_relay() {
  // A copy, because finish() resets the transaction that owns the session.
  const relay::PairingSession session = *tx_->session;
  relay::PollResult result;
  try {
    result = relay::poll_pairing(session, options_.context);
  } catch (const relay::PairingError& e) {
    if (e.code() == relay::CODE_PAIRING_EXPIRED) return finish("expired", e.what());
    // A retryable failure keeps the session and waits for the next poll; anything else ends the
    // pairing through finish().
    if (e.retryable()) {
      set_next_poll();
      set_status(session.public_status("network_error", std::string(e.what())));
      return status_now();
    }
    return finish("error", e.what());
  }
  if (!result.delivered()) {
    set_next_poll();
    set_status(session.public_status("pending"));
    return status_now();
  }
  // Checked before staging, so a credential for another channel never reaches the store. For
  // example, an active channel "100" and a delivery for "200" cancels the pairing. The same
  // happens when the old credential is no longer stored and usable, as there is then no channel to
  // match.
  if (tx_->replacement) {
    std::optional<relay::UploadCredential> replaced = current_replacement();
    if (!replaced || replaced->channel_id != result.channel_id) {
      try {
        // The session is dropped only once the relay has taken the cancellation. If that fails, it
        // stays, and the next poll runs into this check again.
        relay::cancel_pairing(session, options_.context);
      } catch (const relay::PairingError& e) {
        bj::object status = session.public_status(
            "cancel_error", std::string(OTHER_CHANNEL) + " " + std::string(e.what()));
        status["retryable"] = true;
        set_status(std::move(status));
        return status_now();
      }
      return finish("error", OTHER_CHANNEL);
    }
  }
  // All four texts are needed later: three make up the staged credential and the fourth is the
  // commit token.
  if (result.channel_id.empty() || result.channel_login.empty() || result.upload_token.empty() ||
      result.commit_token.empty())
    return finish("error", INCOMPLETE_DELIVERY);
  try {
    tx_->staged = store_->stage(session.relay_url, result.channel_id, result.channel_login,
                                result.upload_token);
  } catch (const std::exception& e) {
    // The commit token is not kept, so the next due poll asks the relay again and retries the
    // staging with its answer. Nothing has been committed, so the old credential is untouched.
    set_next_poll();
    bj::object status = credential_error_status(std::string(STAGING_FAILED) + e.what(), true);
    // emplace() leaves existing members alone, so the session's members are added while the
    // storage error keeps its own message.
    for (const auto& [name, member] : session.public_status()) status.emplace(name, member);
    status["status"] = "credential_error";
    status["retry_after_seconds"] = session.poll_after_seconds;
    set_status(std::move(status));
    return status_now();
  }
  tx_->commit_token = result.commit_token;
  publish();
  return commit();
}

// Reached straight after staging and again from each due poll while the commit token is held, so
// it must cope with a commit that was already sent or already confirmed.
bj::object PairingFlow::commit() {
  if (tx_->commit_confirmed) return activate();
  if (!tx_->commit_token) return finish("error", INCOMPLETE_DELIVERY);
  const relay::PairingSession session = *tx_->session;
  // Set and published before the request, so a reader during the call already sees that the commit
  // is being confirmed.
  tx_->commit_attempted = true;
  publish();
  try {
    relay::commit_pairing(session, *tx_->commit_token, options_.context);
  } catch (const relay::PairingError& e) {
    // A final refusal of the first attempt means the old credential still stands, and finish() may
    // discard the staged one. After an uncertain attempt the same answer proves nothing, so the
    // staged credential is kept for recover().
    if (e.code() == relay::CODE_PAIRING_EXPIRED || !e.retryable()) {
      if (tx_->commit_uncertain) {
        // The first attempt may have reached the relay, which then dropped the older credential.
        tx_->session.reset();
        // The session goes so that recover() is no longer refused, and the old credential goes so
        // that no status presents it as unchanged.
        tx_->replacement_credential.reset();
        tx_->commit_token.reset();
        tx_->public_status = credential_error_status(COMMIT_UNDECIDED, true);
        require_recovery();
        return status_now();
      }
      return finish(e.code() == relay::CODE_PAIRING_EXPIRED ? "expired" : "error", e.what());
    }
    // The request may have arrived even though its answer did not. Token and staged credential
    // stay for the next poll to repeat the commit.
    tx_->commit_uncertain = true;
    set_next_poll();
    bj::object status = session.public_status("network_error",
                                              std::string(e.what()) + std::string(COMMIT_RETRYING));
    status["retryable"] = true;
    set_status(std::move(status));
    return status_now();
  }
  // Published before the watcher loses its credential, so fences_credential() already bars the old
  // one; complete() lifts this fence through reset().
  tx_->commit_confirmed = true;
  publish();
  // The relay dropped the older credential: the watcher must not use it any more.
  hooks_.give_watcher_credential(std::nullopt);
  return activate();
}

// Local half of the commit: makes the staged credential the active one. A failure keeps the
// session and commit_confirmed, so the next due poll comes back here without another relay
// request.
bj::object PairingFlow::activate() {
  if (!tx_->staged) return finish("error", STAGED_UNAVAILABLE);
  std::optional<relay::UploadCredential> active;
  try {
    active = store_->promote_staged(*tx_->staged);
  } catch (const std::exception& e) {
    bj::object status = credential_error_status(e.what(), true);
    status["retry_after_seconds"] = tx_->session ? tx_->session->poll_after_seconds : 1;
    tx_->public_status = std::move(status);
    set_next_poll();
    require_recovery();
    return status_now();
  }
  return complete(*active);
}

// Common end of a finished pairing and a successful recovery. The settings are saved and the
// fences lifted before the watcher gets the credential, so it is not handed one that
// fences_credential() still bars.
bj::object PairingFlow::complete(const relay::UploadCredential& credential) {
  tx_->recovery_required = false;
  hooks_.set_channel(credential.channel_id, credential.channel_login);
  hooks_.set_credential_disabled(false);
  hooks_.save_settings();
  reset();
  bj::object status = connected_status(*store_, credential);
  set_status(status);

  // Read before the credential is handed over, to tell a running watcher that only needs the new
  // credential from a stopped one that must be started.
  const bool was_running = hooks_.watcher_running();
  hooks_.give_watcher_credential(credential);
  bool services_restarted = false;
  if (!was_running) {
    try {
      hooks_.start_watcher();
      services_restarted = true;
    } catch (const std::exception&) {
      // A failed start does not undo the pairing: the status stays "connected" and carries the
      // failure beside it.
      status["message"] = RESTART_FAILED;
      status["service_restart_failed"] = true;
      set_status(status);
    }
  }
  hooks_.log_event(PAIRING_COMPLETED_EVENT, {{"twitch_channel_id", credential.channel_id},
                                             {"twitch_channel_login", credential.channel_login},
                                             {"services_restarted", services_restarted},
                                             {"live_watcher_reconfigured", was_running}});
  hooks_.rebuild_observing_relay();
  return status_now();
}

// Ends a pairing that did not succeed: drops the staged credential, clears the transaction and
// reports either the surviving old connection or the outcome. The old credential and the session
// are copied first, because reset() discards both.
bj::object PairingFlow::finish(std::string_view outcome, std::string_view message, bool retryable) {
  std::optional<relay::UploadCredential> replaced = current_replacement();
  const bool replacement = tx_->replacement;
  const std::optional<relay::PairingSession> session = tx_->session;
  std::optional<std::string> discard_error;
  try {
    store_->discard_staged();
    tx_->recovery_required = false;
  } catch (const std::exception& e) {
    tx_->recovery_required = true;
    discard_error = e.what();
  }
  reset();
  // A staged credential that could not be removed would look like an interrupted replacement
  // later, so it is treated as one now and a recovery is required.
  if (discard_error) {
    tx_->public_status = credential_error_status(*discard_error, false);
    require_recovery();
    return status_now();
  }
  // The old connection still works, so the status is "connected" with the message added. A
  // cancellation by the operator does not count as a failed replacement.
  if (replacement && replaced) {
    bj::object status = connected_status(*store_, *replaced);
    status["message"] = std::string(message) + std::string(UNCHANGED_SUFFIX);
    status["replacement_failed"] = outcome != "cancelled";
    status["retryable"] = retryable;
    set_status(std::move(status));
    return status_now();
  }
  // "cancelled" is only an internal outcome; the public status calls it "disconnected". Other
  // outcomes, such as "expired", are passed on unchanged.
  bj::object status =
      session ? session->public_status(outcome == "cancelled" ? "disconnected" : outcome,
                                       std::string(message))
              : bj::object{{"status", outcome == "cancelled" ? "disconnected" : outcome},
                           {"message", message}};
  if (retryable) status["retryable"] = true;
  set_status(std::move(status));
  return status_now();
}

bj::object PairingFlow::cancel() {
  if (!tx_->session) {
    publish();
    return safe_status();
  }
  // Once a commit was sent, the relay may already have switched credentials, and discarding the
  // staged one could lose the only valid credential. The session stays, so polling goes on to
  // settle it.
  if (tx_->commit_attempted) {
    bj::object status =
        tx_->session->public_status("network_error", std::string(CANCEL_AFTER_COMMIT));
    status["retryable"] = true;
    set_status(std::move(status));
    return status_now();
  }
  // The relay is told first. If it cannot be reached, the pairing stays active locally and the
  // cancellation can be tried again.
  try {
    relay::cancel_pairing(*tx_->session, options_.context);
  } catch (const relay::PairingError& e) {
    bj::object status = tx_->session->public_status("cancel_error", std::string(e.what()));
    status["retryable"] = true;
    set_status(std::move(status));
    return status_now();
  }
  bj::object status = finish("cancelled", CANCELLED);
  hooks_.log_event(PAIRING_CANCELLED_EVENT, {});
  return status;
}

// Decides which of two credentials survives by asking the relay about both. It acts only when
// exactly one is valid and the other invalid; any other pair of answers leaves the fence up for a
// later retry.
bj::object PairingFlow::recover() {
  if (tx_->session) return credential_error_status(RECOVER_DURING_PAIRING, true);
  std::optional<relay::UploadCredential> staged;
  std::optional<relay::UploadCredential> active;
  try {
    staged = store_->load_staged();
    active = store_->load();
  } catch (const std::exception& e) {
    tx_->public_status = credential_error_status(e.what(), true);
    require_recovery();
    return status_now();
  }
  const bool fenced = credential_fenced_by_disconnect();
  if (!staged) {
    // With a replacement known to be unfinished, a missing staged credential is an error, since
    // the active one may be the one the relay dropped. Without such signs there is nothing to
    // recover, and the status is simply taken from the store.
    if (tx_->recovery_required || tx_->commit_attempted || tx_->commit_uncertain ||
        tx_->commit_confirmed) {
      tx_->public_status = credential_error_status(STAGED_MISSING, false);
      require_recovery();
      return status_now();
    }
    tx_->recovery_required = false;
    set_status(active && !fenced ? connected_status(*store_, *active)
                                 : bj::object{{"status", "disconnected"}});
    return status_now();
  }
  // Raised before the relay is asked, so neither credential is in use while the answers are
  // awaited.
  require_recovery();
  const std::string staged_authority = inspect_relay(*staged, options_.context.transport).authority;
  // No active credential counts as "invalid", so a valid staged one can be promoted on its own.
  const std::string active_authority =
      active ? inspect_relay(*active, options_.context.transport).authority : "invalid";
  if (staged_authority == "valid" && active_authority == "invalid") {
    try {
      return complete(store_->promote_staged(*staged));
    } catch (const std::exception& e) {
      set_status(credential_error_status(e.what(), true));
      return status_now();
    }
  }
  // The old credential may return only if no disconnect has fenced it, since complete() would
  // clear the disabled flag. The staged one is discarded first, so it cannot call for another
  // recovery.
  if (staged_authority == "invalid" && active_authority == "valid" && active && !fenced) {
    try {
      store_->discard_staged();
    } catch (const std::exception& e) {
      set_status(credential_error_status(e.what(), true));
      return status_now();
    }
    return complete(*active);
  }
  set_status(credential_error_status(RECOVERY_UNDECIDED, true));
  return status_now();
}

// Works in the order fence, stop, revoke, remove. Each failure leaves the credential and its
// disabled flag in place, so the operator can run the disconnect again and start() refuses to pair
// over it.
bj::object PairingFlow::disconnect() {
  if (tx_->session || tx_->recovery_required)
    return credential_error_status(
        tx_->commit_attempted ? DISCONNECT_DURING_COMMIT : DISCONNECT_DURING_PAIRING, true);

  // Fence first, in the settings and with the marker the watcher reads.
  hooks_.set_credential_disabled(true);
  std::string fence_error;
  try {
    // A failure here is noted but does not end the disconnect, because stopping the watcher and
    // revoking the credential can still end publishing.
    store_->disable();
  } catch (const std::exception& e) {
    fence_error = e.what();
  }
  const bool fence_failed = !fence_error.empty();
  hooks_.save_settings();

  hooks_.give_watcher_credential(std::nullopt);
  std::string stop_error;
  bool watcher_stopped = false;
  try {
    hooks_.stop_watcher();
    watcher_stopped = !hooks_.watcher_running();
  } catch (const std::exception& e) {
    stop_error = e.what();
  }
  // Either is enough: a stopped watcher does not publish, and the store's marker fences one that
  // could not be stopped.
  const bool publishing_stopped = watcher_stopped || !fence_failed;

  // A "disconnect_failed" record on top of status (the "connected" members after a failed
  // revoke), with local_fence_failed where the fence's outcome is what the operator must know.
  auto failed = [&](bj::object status, std::string_view message, bool stopped, bool with_fence) {
    status["status"] = "disconnect_failed";
    status["message"] = message;
    status["publishing_stopped"] = stopped;
    if (with_fence) status["local_fence_failed"] = fence_failed;
    set_status(std::move(status));
    // The window must not go on showing the connection as it was.
    hooks_.rebuild_observing_relay();
    return status_now();
  };

  std::optional<relay::UploadCredential> active;
  try {
    active = store_->load();
  } catch (const std::exception&) {
    bj::object status = failed({}, publishing_stopped ? UNREADABLE_STOPPED : UNREADABLE_NOT_STOPPED,
                               publishing_stopped, true);
    hooks_.log_event(DISCONNECT_FAILED_EVENT, {{"publishing_stopped", publishing_stopped},
                                               {"error_code", "credential_unreadable"}});
    return status;
  }

  // Clears the disabled flag only after the local record is gone, so the flag no longer guards
  // anything and a new pairing can start.
  auto finish_disconnect = [&](bj::object status) {
    hooks_.set_credential_disabled(false);
    hooks_.set_channel("", "");
    set_status(std::move(status));
    hooks_.save_settings();
  };

  // Nothing is stored, so there is nothing to revoke and the relay is not called; only the local
  // cleanup remains.
  if (!active) {
    if (!watcher_stopped) return failed({}, NOT_FENCED, false, true);
    try {
      store_->remove();
    } catch (const std::exception&) {
      return failed({}, CLEANUP_FAILED, true, false);
    }
    finish_disconnect({{"status", "disconnected"}});
    hooks_.rebuild_observing_relay();
    return status_now();
  }

  // Revoked before the local record is removed, because the revocation needs the credential.
  // Removing it first would leave no way to retry after a relay failure.
  try {
    relay::revoke_credential(*active, options_.context);
  } catch (const std::exception& e) {
    bj::object status = failed(connected_status(*store_, *active),
                               publishing_stopped ? std::string_view(e.what()) : REVOKE_NOT_STOPPED,
                               publishing_stopped, true);
    hooks_.log_event(DISCONNECT_FAILED_EVENT, {{"publishing_stopped", publishing_stopped},
                                               {"error_code", pairing_code_of(e)},
                                               {"twitch_channel_id", active->channel_id}});
    return status;
  }
  try {
    store_->remove();
  } catch (const std::exception&) {
    // Publishing counts as stopped whatever the watcher did, since the relay has already revoked
    // the credential.
    return failed(connected_status(*store_, *active), REVOKED_NOT_REMOVED, true, false);
  }
  finish_disconnect({{"status", "disconnected"}, {"message", DISCONNECTED_MESSAGE}});
  // Stop and fence errors are still logged on success: the revocation made them harmless to the
  // outcome, but they would otherwise go unreported.
  hooks_.log_event(DISCONNECTED_EVENT, {{"twitch_channel_id", active->channel_id},
                                        {"watcher_stop_error", stop_error},
                                        {"local_fence_error", fence_error}});
  hooks_.rebuild_observing_relay();
  return status_now();
}

}  // namespace velbrook::operator_service
