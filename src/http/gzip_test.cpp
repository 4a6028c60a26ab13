#include "http/gzip.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/packed_text.h"

namespace velmo::http {
namespace {

using testing::Gzip;
using testing::Pack;

TEST(GzipTest, PackedBodiesComeBackWhole) {
  // Larger than the 64 KiB pieces it is inflated in, and not all alike.
  std::string large;
  for (int i = 0; i < 40000; ++i) large += std::to_string(i * 7919 % 100003) + ",";
  ASSERT_GT(large.size(), 3u * 64 * 1024);
  const std::string binary("\0\x01\xFF\x80 caf\xC3\xA9", 10);
  for (const std::string& text : {std::string(), std::string("{\"features\":[]}"), binary, large}) {
    for (int bits : {16 + 15, 15}) {
      const auto got = Inflate(Pack(text, bits));
      ASSERT_TRUE(got) << got.error().message << " (" << text.size() << " bytes, window bits " << bits << ")";
      EXPECT_EQ(*got, text) << text.size() << " bytes, window bits " << bits;
    }
  }
  // What follows the packed stream is not part of the body.
  const auto trailing = Inflate(Gzip("body") + "trailing bytes");
  ASSERT_TRUE(trailing) << trailing.error().message;
  EXPECT_EQ(*trailing, "body");
}

TEST(GzipTest, DamagedBodiesFailWithTheReason) {
  std::string text(5000, 'a');
  text.append("end");
  const std::string packed = Gzip(text);
  std::string badCheck = packed;
  badCheck[badCheck.size() - 6] = static_cast<char>(badCheck[badCheck.size() - 6] ^ 0x55);  // in the CRC-32
  struct Case {
    std::string name;
    std::string data;
    std::string reason;
  };
  const Case cases[] = {
      {"empty", "", "incomplete data"},
      {"cut short", packed.substr(0, packed.size() / 2), "incomplete data"},
      {"not packed at all", "{\"plain\":true}", "incorrect header check"},
      {"wrong check value", badCheck, "incorrect data check"},
  };
  for (const auto& c : cases) {
    const auto got = Inflate(c.data);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, "Error while processing content unencoding: " + c.reason) << c.name;
  }
}

// Fed in pieces of any size, the inflater gives the body that Inflate gives
// whole, in pieces no larger than its buffer, and a damaged stream fails with
// the same reason however it was cut.
TEST(GzipTest, InflaterGivesTheSameBodyInAnyPieces) {
  std::string large;
  for (int i = 0; i < 40000; ++i) large += std::to_string(i * 7919 % 100003) + ",";
  // Highly repetitive text inflates to far more than its packed size, so a
  // single packed byte may give more than one output chunk.
  const std::string repetitive(1 << 20, 'x');
  for (const std::string& text : {large, repetitive}) {
    const std::string packed = Gzip(text) + "trailing";
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, packed.size()}) {
      Inflater inflater;
      std::string got;
      size_t largest = 0;
      for (size_t at = 0; at < packed.size(); at += piece) {
        auto fed = inflater.Feed(std::string_view(packed).substr(at, piece), [&](std::string_view out) -> Status {
          got.append(out);
          largest = std::max(largest, out.size());
          return {};
        });
        ASSERT_TRUE(fed) << fed.error().message;
      }
      ASSERT_TRUE(inflater.Finish()) << text.size() << " bytes in pieces of " << piece;
      EXPECT_EQ(got, text) << text.size() << " bytes in pieces of " << piece;
      EXPECT_LE(largest, 64u * 1024);
    }
  }
  Inflater cut;
  const std::string packed = Gzip(large);
  ASSERT_TRUE(cut.Feed(packed.substr(0, packed.size() / 2), [](std::string_view) -> Status { return {}; }));
  const auto finished = cut.Finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message, "Error while processing content unencoding: incomplete data");
}

TEST(GzipTest, InflaterStopsWhereItsOutputRefuses) {
  const std::string packed = Gzip(std::string(1 << 20, 'y'));
  Inflater inflater;
  size_t delivered = 0;
  const auto fed = inflater.Feed(packed, [&](std::string_view out) -> Status {
    delivered += out.size();
    if (delivered > 100000) return Fail("enough");
    return {};
  });
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().message, "enough");
  EXPECT_LT(delivered, 200000u);
}

}  // namespace
}  // namespace velmo::http
