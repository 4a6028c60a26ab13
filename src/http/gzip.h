#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velmo::http {

// The body of an answer with its gzip (or zlib) content coding undone, for a
// transport whose system library hands it over still packed. Fails with
// "Error while processing content unencoding: <zlib's reason>" (libcurl's
// wording) when the data is not gzip or zlib, is damaged, or ends early.
// Data after the end of the packed stream is ignored.
[[nodiscard]] Result<std::string> Inflate(std::string_view packed);

// Inflate piece by piece, for a body that arrives in pieces and is never
// whole in memory: the same formats, rules and error texts. Not copyable.
class Inflater {
 public:
  // Receives each inflated piece; a failure stops the inflation and is
  // returned by Feed as it stands.
  using Output = std::function<Status(std::string_view piece)>;

  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates the next packed bytes, handing what they give to out.
  [[nodiscard]] Status Feed(std::string_view packed, const Output& out);
  // The packed data has ended: fails when the packed stream did not.
  [[nodiscard]] Status Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmo::http
