#include "http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace velmo::http {

Result<std::string> Inflate(std::string_view packed) {
  z_stream zs{};
  // 32 + 15 window bits: a gzip or a zlib wrapper, told apart by its header.
  if (inflateInit2(&zs, 32 + 15) != Z_OK) return Fail("Error while processing content unencoding: out of memory");
  std::string out;
  char chunk[64 * 1024];
  // zlib takes a non-const pointer but never writes through next_in.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(std::min<size_t>(packed.size(), UINT_MAX));
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // the data ended early
  }
  const std::string reason = zs.msg != nullptr ? zs.msg : "incomplete data";
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("Error while processing content unencoding: " + reason);
  return out;
}

}  // namespace velmo::http
