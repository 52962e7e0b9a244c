// The operator projection: the one document the operator window draws its main view from (status
// cards, roster, sharing rows, event trail, pairing status, the paths in use). The build is a
// function of what the service gathered for it (the lobby, the feedback file, the registry, the
// channel's tables, the trail, the watcher's status, the relay observation), so that every card
// can be judged from its inputs alone; the service gathers them and the watch runtime caches the
// result. Also the serving transitions: which character the relay started or stopped serving.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/common/json.h"
#include "companion/operator/event_trail.h"
#include "companion/state/state_store/registry.h"

namespace velbrook::operator_service {

namespace bj = boost::json;

inline constexpr std::size_t PROJECTION_EVENT_ROWS = 90;
inline constexpr std::size_t PUBLISH_STATUS_ERROR_MAX_CHARS = 300;
inline constexpr std::string_view RELAY_SERVING_CHANGED_EVENT = "relay_serving_changed";

// The tables of the paired channel that the roster and the sharing rows come from.
struct ChannelTables {
  std::vector<state_store::CharacterRow> stored_rows;  // the store's roster rows of the channel
  bj::object merge_candidates;   // key -> list of candidates (keys without any may be absent)
  bj::array publish_categories;  // the channel's publish category list, in category order
  bool publishing_enabled = false;
};

struct ProjectionInputs {
  std::string companion_version;
  std::string install_root;
  std::string channel_login;
  std::string channel_id;
  std::string state_db_path;
  std::string event_log_path;
  bj::object pairing_status;                    // the public status, free of secrets
  bj::object lobby;                             // the lobby scan's document
  std::map<std::string, std::string> feedback;  // the feedback file's values by key
  bj::object registry;                          // the registry projection
  std::optional<ChannelTables> channel;         // only with a paired channel
  bj::object watcher_degraded;                  // the runtime's degraded status
  bool watcher_running = false;
  EventTrail trail;
  bj::object relay_observation;  // normalised: status and document
  std::vector<std::string> developer_overrides;
};

// The configuration record (`config`): the paths and channel in use, and where the channel's
// identity comes from ("verified_twitch_pairing" while a pairing vouches for it, else "unpaired").
bj::object config_record(const std::string& install_root, const std::string& channel_login,
                         const std::string& channel_id, const std::string& state_db_path,
                         const bj::object& pairing_status);

// The projection document (without `revision`, which the runtime adds when it is read).
bj::object build_operator_projection(const ProjectionInputs& inputs);

// The sharing rows of a channel: each category decision row with `addon_shared`, whether the
// addon's newest snapshot in the lobby shares that category (only an exact true counts).
bj::array sharing_rows(const bj::array& decisions, const bj::object& lobby);

// Remembers the public character id the relay was last seen serving (empty: nothing), so that a
// change can be written as a "relay_serving_changed" event. Nothing is remembered before the
// first observation that says what the relay serves, and an "unknown" one changes nothing.
class ServingTransitions {
 public:
  // The event's own fields (serving, public_character_id, display_name) when this observation
  // changes what the relay is known to serve; nothing otherwise.
  std::optional<bj::object> observe(const bj::object& relay_observation);

 private:
  std::optional<std::string> served_id_;
};

}  // namespace velbrook::operator_service
