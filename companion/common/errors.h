// Named error kinds. Every failure the system raises is a velbrook::Error whose kind() is the
// name that appears wherever an error's kind is written (events, tracebacks, crash files).
#pragma once

#include <stdexcept>
#include <string>

namespace velbrook {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* kind() const noexcept { return "Error"; }
};

#define VELBROOK_ERROR_KIND(Name)                                   \
  class Name : public ::velbrook::Error {                           \
   public:                                                          \
    using ::velbrook::Error::Error;                                 \
    const char* kind() const noexcept override { return #Name; }    \
  }

// The watcher's expected failures, with a message fit for the operator.
VELBROOK_ERROR_KIND(BridgeError);
// A failure of one of the two state store reads that decide publishing.
VELBROOK_ERROR_KIND(StateStoreAuthorityError);
VELBROOK_ERROR_KIND(MigrationError);
VELBROOK_ERROR_KIND(CredentialStoreError);
// A file the program cannot start without is missing or unusable (VERSION, catalogs).
VELBROOK_ERROR_KIND(StartupError);
// A file-system failure passed through to the caller (access refused, file vanished mid-read).
VELBROOK_ERROR_KIND(FileError);

// The kind name of any exception: ours report kind(), others a fixed name.
std::string error_kind(const std::exception& error);

}  // namespace velbrook
