#include "http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace velmo::http {
namespace {

constexpr std::string_view kPrefix = "Error while processing content unencoding: ";
constexpr size_t kChunk = 64 * 1024;

}  // namespace

struct Inflater::State {
  z_stream zs{};
  bool ready = false;  // inflateInit2 succeeded
  bool ended = false;  // the packed stream is complete; the rest is ignored
  std::string failure;  // set once the data turned out damaged
  std::string chunk = std::string(kChunk, '\0');

  ~State() {
    if (ready) inflateEnd(&zs);
  }
};

Inflater::Inflater() : state_(std::make_unique<State>()) {
  // 32 + 15 window bits: a gzip or a zlib wrapper, told apart by its header.
  state_->ready = inflateInit2(&state_->zs, 32 + 15) == Z_OK;
  if (!state_->ready) state_->failure = std::string(kPrefix) + "out of memory";
}

Inflater::~Inflater() = default;

Status Inflater::Feed(std::string_view packed, const Output& out) {
  State& st = *state_;
  if (!st.failure.empty()) return Fail(st.failure);
  z_stream& zs = st.zs;
  while (!packed.empty() && !st.ended) {
    const size_t n = std::min<size_t>(packed.size(), UINT_MAX);
    // zlib takes a non-const pointer but never writes through next_in.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(n);
    // Goes on while input is left, or while a full chunk says that zlib may
    // hold more output.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(st.chunk.data());
      zs.avail_out = static_cast<uInt>(st.chunk.size());
      const int rc = inflate(&zs, Z_NO_FLUSH);
      const size_t made = st.chunk.size() - zs.avail_out;
      if (made > 0) {
        if (auto taken = out(std::string_view(st.chunk.data(), made)); !taken) return taken;
      }
      if (rc == Z_STREAM_END) {
        st.ended = true;
      } else if (rc == Z_BUF_ERROR) {
        break;  // no progress without more input
      } else if (rc != Z_OK) {
        st.failure = std::string(kPrefix) + (zs.msg != nullptr ? zs.msg : "incomplete data");
        return Fail(st.failure);
      }
    } while (!st.ended && (zs.avail_in > 0 || zs.avail_out == 0));
    const size_t used = n - zs.avail_in;
    if (used == 0 && !st.ended) break;  // cannot happen with room to write; never loop for ever
    packed.remove_prefix(used);
  }
  return {};
}

Status Inflater::Finish() {
  State& st = *state_;
  if (!st.failure.empty()) return Fail(st.failure);
  if (st.ended) return {};
  // Whatever zlib still holds comes out here; the stream has to end too.
  return Fail(std::string(kPrefix) + (st.zs.msg != nullptr ? st.zs.msg : "incomplete data"));
}

Result<std::string> Inflate(std::string_view packed) {
  Inflater inflater;
  std::string out;
  auto fed = inflater.Feed(packed, [&out](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
  if (!fed) return std::unexpected(fed.error());
  if (auto finished = inflater.Finish(); !finished) return std::unexpected(finished.error());
  return out;
}

}  // namespace velmo::http
