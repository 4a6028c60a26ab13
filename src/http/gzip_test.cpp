#include "http/gzip.h"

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

}  // namespace
}  // namespace velmo::http
