// Keeping the store bounded: retention of observations and publish events, and a one-time
// shrink of a database that grew large. One housekeeping run at a time per object.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "companion/common/json.h"
#include "companion/common/time.h"

namespace velbrook::state_store {

namespace bj = boost::json;

class ConnectionScopes;

class Maintenance {
 public:
  static constexpr std::int64_t ADDON_OBSERVATION_RETENTION_ROWS_PER_CHARACTER = 200;
  static constexpr std::int64_t ADDON_OBSERVATION_RETENTION_HOURS = 48;
  static constexpr std::int64_t PUBLISH_EVENT_RETENTION_ROWS = 5000;
  static constexpr std::int64_t RETENTION_VACUUM_THRESHOLD_BYTES = 33554432;
  static constexpr std::string_view RETENTION_VACUUM_MARKER = "retention_vacuum_v1";

  explicit Maintenance(ConnectionScopes& scopes) : scopes_(scopes) {}

  // Trims observations and publish events, then shrinks the file once when it reached the
  // threshold. Returns addon_observations_deleted, publish_events_deleted, database_size_bytes,
  // vacuum_attempted, vacuum_completed. Limits out of range raise std::invalid_argument.
  bj::object run_housekeeping(
      std::optional<time::SystemTime> now = std::nullopt,
      std::int64_t observation_rows_per_character = ADDON_OBSERVATION_RETENTION_ROWS_PER_CHARACTER,
      std::int64_t observation_hours = ADDON_OBSERVATION_RETENTION_HOURS,
      std::int64_t publish_event_rows = PUBLISH_EVENT_RETENTION_ROWS,
      std::int64_t vacuum_threshold_bytes = RETENTION_VACUUM_THRESHOLD_BYTES);
  // Trims the publish events alone; returns how many were deleted.
  std::int64_t purge_publish_events(std::int64_t max_rows = PUBLISH_EVENT_RETENTION_ROWS);

 private:
  ConnectionScopes& scopes_;
  std::mutex housekeeping_lock_;
};

}  // namespace velbrook::state_store
