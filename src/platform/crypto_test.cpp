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

// The incremental hasher gives the one-piece digest of the same vectors
// however the input is cut: empty pieces, single bytes, pieces that straddle
// SHA-256's 64-byte blocks, and one piece.
TEST(CryptoTest, Sha256HasherMatchesKnownDigestsInAnyPieces) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  const size_t pieceSizes[] = {1, 3, 63, 64, 65, 4096, 1000000};
  for (const auto& c : cases) {
    for (const size_t piece : pieceSizes) {
      if (piece == 1 && c.input.size() > 100000) continue;  // a million calls prove nothing more
      auto hasher = Sha256Hasher::New();
      ASSERT_TRUE(hasher) << hasher.error().message;
      ASSERT_TRUE(hasher->Update({}));
      for (size_t at = 0; at < c.input.size(); at += piece) {
        ASSERT_TRUE(hasher->Update(std::string_view(c.input).substr(at, piece)));
      }
      auto digest = hasher->Finish();
      ASSERT_TRUE(digest) << digest.error().message;
      EXPECT_EQ(HexLower(*digest), c.want) << c.input.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(CryptoTest, Sha256HasherTakesNothingAfterFinish) {
  auto hasher = Sha256Hasher::New();
  ASSERT_TRUE(hasher);
  ASSERT_TRUE(hasher->Update("abc"));
  ASSERT_TRUE(hasher->Finish());
  EXPECT_FALSE(hasher->Update("more"));
  EXPECT_FALSE(hasher->Finish());
  // A hasher moved from holds nothing; the one moved to goes on.
  auto first = Sha256Hasher::New();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Update("ab"));
  Sha256Hasher second = std::move(*first);
  EXPECT_FALSE(first->Update("c"));  // NOLINT(bugprone-use-after-move): checked on purpose
  ASSERT_TRUE(second.Update("c"));
  auto digest = second.Finish();
  ASSERT_TRUE(digest);
  EXPECT_EQ(HexLower(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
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
