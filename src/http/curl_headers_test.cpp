#include "http/curl_headers.h"

#include <gtest/gtest.h>

namespace velmo::http {
namespace {

TEST(CurlHeaderLinesTest, EmptyValuesAreStillSent) {
  const std::vector<std::string> lines = CurlHeaderLines({
      {"X-Api-Key", ""},
      {"Content-Type", "application/json"},
      {"X-Organization-Id", "org 1"},
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "X-Api-Key;",
                       "Content-Type: application/json",
                       "X-Organization-Id: org 1",
                       "Accept:",
                       "Expect:",
                   }));
}

}  // namespace
}  // namespace velmo::http
