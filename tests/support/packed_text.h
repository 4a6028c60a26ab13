#pragma once

// Text packed with zlib, as a platform or a proxy sends a compressed body.

#include <zlib.h>

#include <gtest/gtest.h>

#include <string>

namespace velmo::testing {

// text packed with a gzip wrapper (windowBits 16 + 15) or zlib's (15).
inline std::string Pack(const std::string& text, int windowBits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// text as a gzip member, as "Content-Encoding: gzip" carries it.
inline std::string Gzip(const std::string& text) { return Pack(text, 16 + 15); }

}  // namespace velmo::testing
