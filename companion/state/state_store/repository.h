// StateStoreRepository: the state database seen as operations, the one object the program
// constructs for a database file. Its operations are grouped by what they hold: the character
// registry, the publish policy, the publish history and maintenance; every one of them runs in
// its own connection scope, so a repository can be shared between threads and processes.
#pragma once

#include <string>

#include "companion/common/time.h"
#include "companion/state/state_store/connection_scopes.h"
#include "companion/state/state_store/conventions.h"
#include "companion/state/state_store/maintenance.h"
#include "companion/state/state_store/publish_history.h"
#include "companion/state/state_store/publish_policy.h"
#include "companion/state/state_store/registry.h"

namespace velbrook::state_store {

class StateStoreRepository {
 public:
  // Opens and closes one connection at once, which creates the file when absent and migrates it;
  // a database of another schema raises MigrationError here. "Now" comes from the clock.
  explicit StateStoreRepository(std::string database_path,
                                const time::Clock& clock = time::system_clock())
      : scopes_(std::move(database_path), clock),
        registry_(scopes_),
        policy_(scopes_),
        history_(scopes_),
        maintenance_(scopes_) {}
  StateStoreRepository(const StateStoreRepository&) = delete;
  StateStoreRepository& operator=(const StateStoreRepository&) = delete;

  const std::string& database_path() const noexcept { return scopes_.database_path(); }

  CharacterRegistry& registry() noexcept { return registry_; }
  PublishPolicy& policy() noexcept { return policy_; }
  PublishHistory& history() noexcept { return history_; }
  Maintenance& maintenance() noexcept { return maintenance_; }

  // The connection scopes every operation runs in, for the operations built on the parts
  // (portability) and for tests that set a scene in SQL.
  template <class Operation>
  decltype(auto) read_scope(Operation&& operation) {
    return scopes_.read_scope(std::forward<Operation>(operation));
  }
  template <class Operation>
  decltype(auto) write_scope(Operation&& operation) {
    return scopes_.write_scope(std::forward<Operation>(operation));
  }
  // The current UTC time as stored.
  std::string now_utc() const { return scopes_.now_utc(); }

 private:
  ConnectionScopes scopes_;
  CharacterRegistry registry_;
  PublishPolicy policy_;
  PublishHistory history_;
  Maintenance maintenance_;
};

}  // namespace velbrook::state_store
