#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velmo {

// A failure: a message that each layer may prefix with its own context, as
// "verb object: cause". Nothing is thrown across layers; functions return
// Result<T> or Status.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The failure value for a message.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// The cause with "prefix: " put in front of its message.
inline std::unexpected<Error> Wrap(std::string_view prefix, const Error& cause) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.message.size());
  message.append(prefix).append(": ").append(cause.message);
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace velmo
