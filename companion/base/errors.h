// One error taxonomy. Every failure the system raises is a velbrook::Error: an ErrorCode that
// says what failed, so a caller (the operator service above all) decides its answer without
// reading messages; whether trying again may succeed; and kind(), the name written wherever an
// error's kind appears (events, tracebacks, crash files). Named kinds (BridgeError, PairingError,
// ...) keep the names the texts use; an error without one is named after its code.
//
// Header only, with no includes of ours, so every layer down to platform/ can raise these.
#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velbrook {

enum class ErrorCode {
  invalid_argument,   // a value given to the call breaks a rule
  not_found,          // a file, record or key that must exist does not
  io,                 // the disk or the file system failed
  corrupt,            // stored or shipped data is unreadable or not shaped as it must be
  unavailable,        // a service or resource cannot serve now (busy, locked, not running)
  relay_rejected,     // the relay answered, but not what the call needs (3xx, 4xx, wrong shape)
  relay_unreachable,  // no usable answer from the relay (network failure, time-out, 5xx)
  unauthorised,       // the relay does not accept the credential, or there is none to send
  usage,              // a command line or an option that cannot run
};

class Error : public std::runtime_error {
 public:
  Error(ErrorCode code, const std::string& message, bool retryable = false)
      : std::runtime_error(message), code_(code), retryable_(retryable) {}

  ErrorCode error_code() const noexcept { return code_; }
  // Whether the same call may succeed later without anything else changing.
  bool retryable() const noexcept { return retryable_; }

  // The named kind; without one, the name of the code's family (the only place these wire
  // names are written, with error_kind below for exceptions that are not ours).
  virtual const char* kind() const noexcept {
    switch (code_) {
      case ErrorCode::invalid_argument:
        return "ValueError";
      case ErrorCode::not_found:
      case ErrorCode::io:
        return "OSError";
      default:
        return "RuntimeError";
    }
  }

 private:
  ErrorCode code_;
  bool retryable_;
};

// A named kind whose failures differ in code: every throw names its code.
#define VELBROOK_ERROR_KIND(Name)                                \
  class Name : public ::velbrook::Error {                        \
   public:                                                       \
    using ::velbrook::Error::Error;                              \
    const char* kind() const noexcept override { return #Name; } \
  }

// A named kind with one usual code, used when a throw gives only the message.
#define VELBROOK_ERROR_KIND_WITH_CODE(Name, Code, Retryable)                                   \
  class Name : public ::velbrook::Error {                                                      \
   public:                                                                                     \
    using ::velbrook::Error::Error;                                                            \
    explicit Name(const std::string& message) : ::velbrook::Error(Code, message, Retryable) {} \
    const char* kind() const noexcept override { return #Name; }                               \
  }

// The watcher's expected failures, with a message fit for the operator: relay calls, command
// line, schema files, runtime control.
VELBROOK_ERROR_KIND(BridgeError);
// A failure of one of the two state store reads that decide publishing; the cycle retries it.
VELBROOK_ERROR_KIND_WITH_CODE(StateStoreAuthorityError, ErrorCode::unavailable, true);
// The state database has a schema this program cannot use, or its migrations are unusable.
VELBROOK_ERROR_KIND_WITH_CODE(MigrationError, ErrorCode::corrupt, false);
VELBROOK_ERROR_KIND(CredentialStoreError);
// A file the program cannot start without is missing or unusable (VERSION, catalogs).
VELBROOK_ERROR_KIND(StartupError);
// A file-system failure passed through to the caller (access refused, file vanished mid-read).
VELBROOK_ERROR_KIND_WITH_CODE(FileError, ErrorCode::io, false);
// A value of the wrong type where an operation needs another ("snapshot must be a dict").
VELBROOK_ERROR_KIND_WITH_CODE(TypeError, ErrorCode::invalid_argument, false);

// The kind name of any exception: ours report kind(), others the name of their family.
inline std::string error_kind(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return ours->kind();
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "IndexError";
  return "RuntimeError";
}

}  // namespace velbrook
