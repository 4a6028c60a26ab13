#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velmo {

// What kind of failure an error is, for callers that must tell failures apart
// without reading the message (the page words a failed step by its kind, a
// connect names its reason). The layer that fails sets the kind it knows;
// Wrap keeps it, WrapAs replaces it with the caller's.
enum class ErrorKind : uint8_t {
  kOther,            // none of those below
  kCancelled,        // abandoned because a stop was requested
  kUnreachable,      // no complete answer: connection, name lookup, TLS, time limit, a body cut off
  kHttpStatus,       // an answer with a status outside 200-299; code holds the status
  kProgramStart,     // a program that cannot be found or started
  kExitStatus,       // a child that exited with a status other than 0; code holds the status
  kSignal,           // a child ended by a signal
  kDownload,         // a script that could not be downloaded; code holds the HTTP status when one came
  kDigest,           // downloaded bytes that do not match their published digest
  kTemplate,         // a template whose substitution does not end
  kInvalidStep,      // a catalog step that cannot run as given (no route, no URL, a bad id)
  kUnsupportedKind,  // a catalog step of a kind the wizard does not know
  kFile,             // a file or directory that cannot be written
  kTooLarge,         // an answer refused for being longer than its ceiling
};

// A failure: a message that each layer may prefix with its own context, as
// "verb object: cause", and its kind. Nothing is thrown across layers;
// functions return Result<T> or Status.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
  int64_t code = 0;  // the status that kHttpStatus, kExitStatus and kDownload name; else 0
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The failure value for a message.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// The failure value for a message of a known kind.
inline std::unexpected<Error> Fail(ErrorKind kind, std::string message, int64_t code = 0) {
  return std::unexpected<Error>(Error{.message = std::move(message), .kind = kind, .code = code});
}

// The cause with "prefix: " put in front of its message; kind and code kept.
inline std::unexpected<Error> Wrap(std::string_view prefix, const Error& cause) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.message.size());
  message.append(prefix).append(": ").append(cause.message);
  return std::unexpected<Error>(Error{.message = std::move(message), .kind = cause.kind, .code = cause.code});
}

// As Wrap, but the failure is of the given kind (the code is kept).
inline std::unexpected<Error> WrapAs(ErrorKind kind, std::string_view prefix, const Error& cause) {
  auto wrapped = Wrap(prefix, cause);
  wrapped.error().kind = kind;
  return wrapped;
}

// The cause unchanged in its message, of the given kind.
inline std::unexpected<Error> FailAs(ErrorKind kind, Error cause) {
  cause.kind = kind;
  return std::unexpected<Error>(std::move(cause));
}

}  // namespace velmo
