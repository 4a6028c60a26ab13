#include "platform/crypto.h"

#include <set>

#include <gtest/gtest.h>

namespace velmo::platform {
namespace {

std::string Sha256Hex(std::string_view bytes) {
  auto digest = Sha256(bytes);
  return digest ? HexLower(*digest) : "error: " + digest.error().message;
}

TEST(CryptoTest, Sha256OfKnownInputs) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b\r\n\xff", 6), "c6c46f9ea1c8fba3482b3523aba1b91f5cc25cb9b128129202040d56bca8972c"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sha256Hex(c.input), c.want) << c.input.size() << " bytes";
}

TEST(CryptoTest, RandomBytesDifferEveryTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::array<uint8_t, 32> bytes{};
    ASSERT_TRUE(RandomBytes(bytes));
    seen.insert(HexLower(bytes));
  }
  EXPECT_EQ(seen.size(), 20u);
  std::array<uint8_t, 0> none{};
  EXPECT_TRUE(RandomBytes(none));
}

TEST(CryptoTest, ConstantTimeEqualComparesEveryByte) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", "Token", false},
      {"token", "token ", false},
      {"token", "", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << "[" << c.a << "] [" << c.b << "]";
}

TEST(CryptoTest, HexLowerWritesTwoDigitsPerByte) {
  const std::array<uint8_t, 4> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(HexLower(bytes), "000fa0ff");
}

}  // namespace
}  // namespace velmo::platform
