#include "server/connect_request.h"

#include <gtest/gtest.h>

#include "build_settings.h"

namespace velmo::server {
namespace {

// "base|key", or "(bad request)".
std::string Read(std::string_view body) {
  const auto got = ReadConnectRequest(body);
  return got ? got->apiBase + "|" + got->apiKey : "(bad request)";
}

TEST(ReadConnectRequestTest, Table) {
  struct Case {
    std::string_view body, want;
  };
  const Case cases[] = {
      {R"({"apiBase":"https://p.test/api","apiKey":"k1"})", "https://p.test/api|k1"},
      {R"({"APIBASE":"b","APIKEY":"k"})", "b|k"},
      {R"({"apibase":"b","apikey":"k"})", "b|k"},
      {R"({"ApiKey":"k"})", "|k"},
      {R"({"apiKey":"k","other":[1,2],"api_key":5})", "|k"},
      {R"({"apiKey":"k"} and then some text)", "|k"},
      {R"({"apiKey":"k"}{"apiKey":"ignored"})", "|k"},
      {R"({"apiKey":null,"apiBase":null})", "|"},
      {R"({"apiKey":"k","APIKEY":null})", "|k"},
      {R"({"apiKey":"first","APIKEY":"second"})", "|second"},
      {"{}", "|"},
      // A bare null reads as a request with nothing in it.
      {"null", "|"},
      {R"({"apiKey":"  k  "})", "|  k  "},  // trimming is the endpoint's job
      {"", "(bad request)"},
      {"   ", "(bad request)"},
      {"apiKey=k", "(bad request)"},
      {R"({"apiKey":"k")", "(bad request)"},
      {R"(["apiKey","k"])", "(bad request)"},
      {R"("k")", "(bad request)"},
      {"42", "(bad request)"},
      {R"({"apiKey":42})", "(bad request)"},
      {R"({"apiBase":true,"apiKey":"k"})", "(bad request)"},
      {R"({"APIKEY":{"value":"k"}})", "(bad request)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.body), c.want) << c.body;
}

TEST(NormalizeApiBaseTest, Table) {
  const std::string fallback = settings::kDefaultApiBase;
  struct Case {
    std::string given, want;
  };
  const Case cases[] = {
      {"https://p.test/api", "https://p.test/api"},
      {"https://p.test/x/api", "https://p.test/x/api"},
      {"  https://p.test/api\t\n", "https://p.test/api"},
      {"\u00a0https://p.test/api\u3000", "https://p.test/api"},  // Unicode white space
      {"https://p.test", "https://p.test/api"},
      {"https://p.test/", "https://p.test/api"},
      {"https://p.test///", "https://p.test/api"},
      {"https://p.test/v2", "https://p.test/v2/api"},
      // "/api" must be the very end, in small letters.
      {"https://p.test/api/", "https://p.test/api/api"},
      {"https://p.test/api//", "https://p.test/api/api"},
      {"https://p.test/API", "https://p.test/API/api"},
      {"https://p.test/apis", "https://p.test/apis/api"},
      {"/", "/api"},
      {"not a url", "not a url/api"},
      // Nothing given: the build's default base.
      {"", fallback},
      {" \t ", fallback},
      {fallback + "/", fallback + "/api"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeApiBase(c.given), c.want) << c.given;
  // The default is an HTTPS URL whose path ends in "/api".
  EXPECT_TRUE(fallback.starts_with("https://")) << fallback;
  EXPECT_TRUE(fallback.ends_with("/api")) << fallback;
}

}  // namespace
}  // namespace velmo::server
