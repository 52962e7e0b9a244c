// The pairing transaction of the operator service: connecting the companion to the streamer's
// Twitch channel, replacing that connection, recovering an interrupted replacement, and
// disconnecting. Its promises: a delivered credential is staged before the relay is asked to
// commit it; the active credential is replaced only after the relay confirmed the commit, or a
// recovery showed that the relay takes the staged credential and refuses the active one; a
// replacement stays on the same channel; and while the companion cannot prove which credential
// the relay holds, no credential is usable, so publishing stays stopped rather than reusing an
// older one.
//
// Every operation answers a public pairing status, which never holds a pairing id, poll token,
// commit token or upload token. The operations are serialised by the caller (the service's
// lifecycle lock); safe_status and fences_credential may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "companion/common/json.h"
#include "companion/common/time.h"
#include "companion/relay/pairing.h"

namespace velbrook::relay {
class CredentialStore;
}

namespace velbrook::operator_service {

namespace bj = boost::json;

inline constexpr std::string_view PAIRING_STARTED_EVENT = "twitch_pairing_started";
inline constexpr std::string_view PAIRING_COMPLETED_EVENT = "twitch_pairing_completed";
inline constexpr std::string_view PAIRING_CANCELLED_EVENT = "twitch_pairing_cancelled";
inline constexpr std::string_view DISCONNECT_FAILED_EVENT = "twitch_disconnect_failed";
inline constexpr std::string_view DISCONNECTED_EVENT = "twitch_disconnected";

// What the transaction needs of the service that owns it. Each hook is called with the
// lifecycle lock held and none of the flow's own locks.
struct PairingHooks {
  // The settings' disabled flag: read, set (the service's mirror only), and the settings saved.
  std::function<bool()> credential_disabled;
  std::function<void(bool disabled)> set_credential_disabled;
  std::function<bool()> save_settings;
  // The paired channel the service shows; empty texts when unpaired.
  std::function<void(const std::string& channel_id, const std::string& channel_login)> set_channel;
  // The watcher: whether it runs, its credential (none fences it), start (raises when it cannot),
  // stop (raises on failure; returns whether it ran).
  std::function<bool()> watcher_running;
  std::function<void(const std::optional<relay::UploadCredential>&)> give_watcher_credential;
  std::function<void()> start_watcher;
  std::function<bool()> stop_watcher;
  // Writes an application event with these own fields.
  std::function<void(std::string_view event, const bj::object& fields)> log_event;
  // Rebuilds the operator projection, observing the relay.
  std::function<void()> rebuild_observing_relay;
};

struct PairingFlowOptions {
  // Where a new pairing is created: the build setting when empty.
  std::string relay_base_url;
  // Transport, clock (its monotonic time paces the polls) and time-out of every relay call.
  relay::PairingContext context;
};

// The "connected" record of a credential: channel, paired time and the protection the stored
// file actually has.
bj::object connected_status(relay::CredentialStore& store,
                            const relay::UploadCredential& credential);
bj::object credential_error_status(std::string_view message, bool recoverable);

class PairingFlow {
 public:
  PairingFlow(std::shared_ptr<relay::CredentialStore> store, PairingHooks hooks,
              PairingFlowOptions options = {});
  PairingFlow(const PairingFlow&) = delete;
  PairingFlow& operator=(const PairingFlow&) = delete;
  ~PairingFlow();

  // The state the credential files left at start: the status to show, and whether a leftover
  // staged credential must be recovered first.
  void restore(bj::object status, bool recovery_required);

  // Raises OperatorError for the refusals before a pairing starts (recovery or a disconnect
  // unfinished, an unreadable credential); every other outcome is a status.
  bj::object start();
  bj::object poll();
  bj::object cancel();
  bj::object recover();
  bj::object disconnect();

  // What the page is shown: the active pairing's status, an unfinished disconnect, a pending
  // recovery, an unreadable credential, "connected", or the last status, with its facts.
  bj::object safe_status() const;
  // Whether the transaction keeps every credential from use: a recovery is required, or a
  // commit is confirmed but its credential not yet active.
  bool fences_credential() const;

 private:
  struct Transaction;
  struct Published;

  bj::object poll_relay();
  bj::object commit();
  bj::object activate();
  bj::object complete(const relay::UploadCredential& credential);
  bj::object finish(std::string_view outcome, std::string_view message, bool retryable = false);

  // The replacement credential while it is still the stored, usable active one.
  std::optional<relay::UploadCredential> current_replacement() const;
  bool credential_fenced_by_disconnect() const;
  void set_next_poll();
  void reset();
  void set_status(bj::object status);
  void require_recovery();
  bj::object with_facts(bj::object status) const;
  // Copies what other threads read; called after every change of the transaction.
  void publish();
  bj::object status_now();

  std::shared_ptr<relay::CredentialStore> store_;
  const PairingHooks hooks_;
  const PairingFlowOptions options_;
  std::unique_ptr<Transaction> tx_;

  mutable std::mutex published_lock_;
  std::unique_ptr<Published> published_;
};

}  // namespace velbrook::operator_service
