// Putting the public state on the relay and taking it down again: the two state calls, the clear
// that runs whenever publishing is blocked, the outcome codes that decide on a timed retry, the
// retry back-off, and the watcher's authority to talk to the relay at all (credential reload and
// the fence the operator sets while disconnecting).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "companion/bridge/snapshot_validation.h"
#include "companion/common/http_transport.h"
#include "companion/common/json.h"
#include "companion/common/time.h"
#include "companion/relay/credential_store.h"
#include "companion/watcher/event_log.h"
#include "companion/watcher/retention.h"

namespace velbrook::bridge {
class Reader;
}

namespace velbrook::watcher {

namespace bj = boost::json;

inline constexpr double RELAY_REQUEST_TIMEOUT_SECONDS = 12;
inline constexpr std::string_view RELAY_STATE_PATH = "/v1/companion/state";
inline constexpr std::string_view RELAY_REVISION_HEADER = "X-Velbrook-Revision";
inline constexpr std::size_t RELAY_ERROR_BODY_MAX_BYTES = 32768;
inline constexpr int RELAY_STATE_BODY_SCHEMA_VERSION = 1;

// Outcome codes of a cycle or a clear.
inline constexpr int RELAY_OUTCOME_OK = 0;
inline constexpr int RELAY_OUTCOME_FAILED = 1;
inline constexpr int RELAY_OUTCOME_NO_SNAPSHOT = 2;
inline constexpr int BLOCKED_CLEAR_FAILED_EXIT_CODE = 3;
inline constexpr int BLOCKED_CLEAR_UNCONFIRMED_EXIT_CODE = 4;

inline constexpr double RELAY_RETRY_INITIAL_SECONDS = 5;
inline constexpr double RELAY_RETRY_MAX_SECONDS = 300;
inline constexpr double RELAY_RETRY_STAGGER_MAX_SECONDS = 2;

inline constexpr std::string_view CLEAR_EVENT_NAME = "public_state_cleared_due_to_block";
inline constexpr std::string_view CLEAR_UNCONFIRMED_ERROR =
    "production relay clear unconfirmed: a verified Twitch credential is required";

// (size in bytes, modification time in nanoseconds) of a path that can be examined.
struct FileSignature {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;

  bool operator==(const FileSignature&) const = default;
  bj::object to_json() const;  // {"size", "mtime_ns"}
};
std::optional<FileSignature> file_signature(const std::string& path);

// The credential file's signature and that of its disabled marker: any save, replacement, fence
// or unfence changes it.
using CredentialRevision = std::pair<std::optional<FileSignature>, std::optional<FileSignature>>;

// The watcher's authority over the relay. Every field is read where it is used, so a change made
// by the operator service (under the runtime's lock) takes effect from its next use.
struct RelayAuthority {
  std::string relay_url;    // from the credential; empty when fenced or unpaired
  std::string relay_token;  // secret; empty when fenced or unpaired
  std::string channel_id;
  std::string channel_login;
  std::string ebs_channel_id;  // the channel the relay calls carry; empty when fenced
  bool ebs_credential_disabled = false;
  std::string ebs_fenced_relay_url;
  std::string ebs_credential_file;
  std::shared_ptr<relay::CredentialStore> credential_store;
  double relay_timeout_seconds = RELAY_REQUEST_TIMEOUT_SECONDS;
  std::int64_t relay_event_generation = 0;
  // The coalescing memory of clear events: the canonical text of their signatures.
  std::optional<std::string> last_clear_failure_event_signature;
  std::optional<std::string> last_clear_success_event_signature;
};

// The base URL without a trailing "/".
std::string relay_origin_text(std::string_view relay_url);

// Both calls return {"ok": true, "revision": <the relay's revision>} or raise BridgeError with a
// message fit for the operator; no relay body text ever reaches it. transport: the process's when
// null. reader: the one whose schema cache validates the upload; one of the call's own when null.
bj::object upload_public_state(std::string_view relay_url, const bj::value& public_state,
                               std::string_view relay_token, std::string_view ebs_channel_id,
                               double timeout_seconds = RELAY_REQUEST_TIMEOUT_SECONDS,
                               http::HttpTransport* transport = nullptr,
                               bridge::Reader* reader = nullptr);
bj::object delete_public_state(std::string_view relay_url, std::string_view relay_token,
                               std::string_view ebs_channel_id,
                               double timeout_seconds = RELAY_REQUEST_TIMEOUT_SECONDS,
                               http::HttpTransport* transport = nullptr);

// The exact body of an upload: compact, keys sorted, non-ASCII escaped.
std::string relay_state_body(std::string_view channel_id, const bj::value& public_state);

// Everything that makes a public state unfit to upload: the contract checks, then the relay's
// bound on the body that would carry it (relay::STATE_MAX_BODY_BYTES), so a document the relay
// would refuse every time fails validation instead of being sent. The upload checks with it, and
// so does the cycle before it records a document.
bridge::ErrorList public_state_upload_errors(bridge::Reader& reader, const bj::value& public_state);

// Whether any relay call may be made: relay URL, a canonical paired channel id, a token, and no
// fence.
bool relay_network_ready(const RelayAuthority& authority);

// What a clear needs besides the authority.
struct ClearServices {
  http::HttpTransport* transport = nullptr;  // the process's when null
  CategoryRetention* retention = nullptr;    // wiped by every clear
  RuntimeEventTarget events;                 // where the clear event goes, and the clock
};

// Deletes the relay's state because publishing is blocked, and returns the clear event (written
// to the event log unless it repeats the previous one of this retry generation). Raises only
// when the event cannot be written.
bj::object clear_public_state_due_to_block(RelayAuthority& authority, const ClearServices& services,
                                           std::string_view blocked_reason,
                                           const bj::value* snapshot);

int clear_event_outcome(const bj::value& clear_event);
bool clear_requires_credential_retry(const bj::value& clear_event);
bool clear_failure_requires_timed_retry(const bj::value& clear_event);
bool relay_outcome_requires_timed_retry(int code);

// Back-off for failed relay work: 5, 10, 20, 40, 80, 160 seconds plus the stagger, then 300.
class RelayRetrySchedule {
 public:
  void reset();
  // Counts a failure at now and returns the delay until the next attempt, in seconds.
  double record_failure(time::SteadyTime now, double stagger_seconds);
  bool is_due(time::SteadyTime now) const;

  int failures() const { return failures_; }
  time::SteadyTime next_attempt_at() const { return next_attempt_at_; }

 private:
  int failures_ = 0;
  time::SteadyTime next_attempt_at_{};
};

// A fixed fraction of up to 2 s per installation and channel, so that many companions do not
// retry in step.
double relay_retry_stagger_seconds(const RelayAuthority& authority);

// The relay context fingerprint: compared in memory only, never logged or stored; the token
// enters only as its digest.
struct RelayRetryContext {
  std::string relay_origin;
  std::string channel_id;
  std::string channel_login;
  std::string ebs_channel_id;
  std::string token_digest;
  std::optional<CredentialRevision> credential_revision;

  bool operator==(const RelayRetryContext&) const = default;
};
RelayRetryContext relay_retry_context(const RelayAuthority& authority);

// Nothing without a credential file path.
std::optional<CredentialRevision> ebs_credential_revision(const RelayAuthority& authority);

// Keeps the non-secret relay origin so a clear while fenced reports itself unconfirmed.
void remember_fenced_relay_origin(RelayAuthority& authority);
// Fences the authority when the credential's disabled marker exists; returns whether it did.
bool enforce_ebs_credential_fence(RelayAuthority& authority);
// Makes the credential the authority's: its channel, relay and token, unfenced.
void adopt_upload_credential(RelayAuthority& authority, const relay::UploadCredential& credential);
// Re-reads the active credential (or the fence). Credential store errors pass to the caller.
void reload_ebs_credential(RelayAuthority& authority);

}  // namespace velbrook::watcher
