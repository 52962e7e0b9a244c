// What the armory enrichment resolvers share: one way to ask the game server's armory GraphQL
// service, the readers of its icon addresses, the cache file beside the state database, and the
// one background worker each resolver may run.
//
// Every answer is believed only when it is exactly shaped; a lookup that fails raises BridgeError
// with a message that holds no outside text.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/common/http_transport.h"
#include "companion/common/json.h"
#include "companion/platform/env.h"

namespace velbrook::gamedata {

namespace bj = boost::json;

// The smallest request time-out a resolver accepts.
inline constexpr double ENRICHMENT_REQUEST_TIMEOUT_MIN_SECONDS = 0.05;

// Where armory requests go and which hosts its icon addresses may name, through the process's
// transport unless one is given. An empty address means no armory: the watcher installs no
// resolver. The program's front ends take both from the build settings; with no hosts given the
// build setting's hosts apply.
struct ArmoryConnection {
  std::string graphql_url;
  std::vector<std::string> allowed_icon_hosts;
  http::HttpTransport* transport = nullptr;

  // The armory the build settings name, through the process's transport.
  static ArmoryConnection from_build_settings();

  const std::vector<std::string>& icon_hosts() const;
};

// POSTs {"query": query, "variables": variables} as compact JSON and returns the parsed answer.
// A body over max_body_bytes raises BridgeError "<label> response was too large"; anything else but
// a 200 answer of UTF-8 JSON raises BridgeError "<label> failed: <reason>".
bj::value post_armory_query(std::string_view query, const bj::object& variables,
                            double timeout_seconds, std::size_t max_body_bytes,
                            std::string_view label, const ArmoryConnection& connection);

// Whether a GraphQL answer's "errors" member says something went wrong (present and not empty,
// false or zero).
bool has_graphql_errors(const bj::object& answer);

// An id from 1 to ARMORY_ICON_MAX written as decimal digits without a leading zero.
std::optional<std::int64_t> decimal_id(std::string_view text);
// An id from 1 to ARMORY_ICON_MAX given as a JSON integer or as decimal_id text.
std::optional<std::int64_t> armory_id_value(const bj::value* v);

// The icon id an icon address names: the last segment of its path (trailing slashes removed)
// read as a bare decimal number from 1 to ARMORY_ICON_MAX. ".../icons/12345/" gives 12345;
// ".../12345.png" gives nothing.
std::optional<std::int64_t> icon_id_from_address(std::string_view address);

// Whether an icon address may be shown to viewers: https, a host (compared in lower case) among
// allowed_hosts, no port other than 443, no user name or password. host is the address's host in
// lower case, when it has one.
struct IconAddressCheck {
  bool allowed = false;
  std::optional<std::string> host;
};
IconAddressCheck check_icon_address(std::string_view address,
                                    const std::vector<std::string>& allowed_hosts);

// filename in the folder of the state database.
std::string enrichment_cache_path(const std::string& state_db, std::string_view filename);

// The cache document at path when it is a JSON object carrying that schema_version. A missing
// file gives nothing; a file that cannot be used (unreadable, not JSON, another shape or version)
// gives nothing too and is moved aside to "<path>.rejected", replacing an older one, so the
// resolver rebuilds from empty and the refused content stays for a look. Never raises.
std::optional<bj::object> load_cache_document(const std::string& path, std::int64_t schema_version,
                                              platform::Env& env);

// Writes a cache document (sorted keys, two-space indentation, ASCII, final line feed) by atomic
// replacement, creating missing folders first. Never raises: a write that fails leaves the
// previous file, the resolver's memory keeps what it learned and its next write tries again.
void write_cache_document(const std::string& path, const bj::value& document, platform::Env& env);

// The one background worker of a resolver: started on demand, at most one alive. Every member is
// used under the resolver's lock (the mutex passed to wait_idle).
class ResolverWorker {
 public:
  // Starts a detached thread of that name when no worker is alive; it calls pass() until pass
  // returns false, having called finished() under the lock because nothing was left to do. When a
  // pass throws (only memory can run out there), give_up() runs under the lock to release what the
  // pass took, and the worker ends. The thread never delays the process's exit; pass and give_up
  // must keep alive whatever they use, this worker and its lock included. A thread that cannot be
  // started leaves the work queued for the next call.
  void start(std::string_view name, std::mutex& lock, std::function<bool()> pass,
             std::function<void()> give_up);
  bool alive() const { return alive_; }
  // Called by the worker itself, under the lock, as the last thing it does with the state.
  void finished();
  // Waits until no worker is alive or seconds have passed; true when idle.
  bool wait_idle(std::unique_lock<std::mutex>& lock, double seconds);

 private:
  bool alive_ = false;
  std::condition_variable idle_;
};

// The request time-out a resolver uses: configured seconds, at least the smallest allowed.
double enrichment_timeout(double seconds);

}  // namespace velbrook::gamedata
