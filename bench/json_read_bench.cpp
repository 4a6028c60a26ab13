// Reading what a platform sends must stay linear in its size and must not
// depend on its shape. Prints, for catalogs whose one feature object has
// 25,000 to 200,000 members, the time to decode and compact them in process
// (and the ratio between the largest two: about 2 when linear, 4 when
// quadratic), then the time the real program takes to answer a connect with a
// 100,000-member catalog and with one nesting arrays 100,000 deep, beside one
// 2 MB string for the cost of moving 2 MB at all. Each connect is asked once
// without compression and once accepting what a browser accepts (the reply's
// compression is the HTTP server's, not the reader's).
//
// Targets: 100,000 members are read in well under a second (in process and
// through the program), the ratio stays near 2, and the deep catalog is
// refused (502) as fast as a small one.

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog/decode.h"
#include "common/json_text.h"
#include "support/fake_platform.h"
#include "support/wizard_process.h"

using Clock = std::chrono::steady_clock;
using velmo::testing::FakePlatform;
using velmo::testing::ScopedTempDir;
using velmo::testing::WizardProcess;

namespace {

std::string WideCatalog(int members) {
  std::string out = R"({"features":[{"id":"wide",)";
  for (int i = 0; i < members; ++i) out += fmt::format(R"("member{}":{},)", i, i);
  out += R"("name":"Wide"}]})";
  return out;
}

std::string DeepCatalog(size_t depth) {
  return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"features":[]})";
}

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The best of a few runs of fn, in milliseconds.
template <class Fn>
double Best(Fn fn, int runs = 5) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    best = std::min(best, Milliseconds(Clock::now() - start));
  }
  return best;
}

}  // namespace

int main() {
  std::printf("In process: decode + compact a catalog with one wide feature object\n");
  double last = 0;
  double previous = 0;
  for (const int members : {25000, 50000, 100000, 200000}) {
    const std::string text = WideCatalog(members);
    bool ok = true;
    const double ms = Best([&] {
      ok = velmo::catalog::DecodeCatalog(text).has_value() && velmo::CompactJson(text).has_value();
    });
    std::printf("  %7d members (%5.1f MB): %8.1f ms%s\n", members, static_cast<double>(text.size()) / 1e6, ms,
                ok ? "" : "  (REFUSED)");
    previous = last;
    last = ms;
  }
  std::printf("  ratio 200,000 / 100,000 members: %.2f (linear: about 2)\n", last / previous);

  FakePlatform platform;
  ScopedTempDir tmp;
  auto wizard = WizardProcess::Start({.tmpDir = tmp.Path()});
  if (wizard->Port() == 0) {
    std::fprintf(stderr, "the wizard did not start: %s\n", wizard->Stderr().c_str());
    return 1;
  }
  auto http = wizard->Http();
  http->set_read_timeout(120);
  const std::string connect =
      nlohmann::json{{"apiBase", platform.Base()}, {"apiKey", "k"}}.dump();
  std::printf("Through the program: POST /local/connect\n");
  struct Shape {
    const char* name;
    std::string catalog;
  };
  const Shape shapes[] = {{"small catalog", WideCatalog(10)},
                          {"one 2 MB string", R"({"features":[],"x":")" + std::string(2000000, 'x') + R"("})"},
                          {"100,000 members", WideCatalog(100000)},
                          {"arrays 100,000 deep", DeepCatalog(100000)}};
  for (const char* encoding : {"identity", "gzip, deflate, br"})
  for (const auto& shape : shapes) {
    // Served as bytes: a JSON content type would have the fake platform
    // compress the reply for the wizard (which asks for it), at a cost of
    // seconds for a large catalog that has nothing to do with reading it.
    platform.Reply("GET", "/api/setup/catalog", 200, shape.catalog, "application/octet-stream");
    int status = 0;
    const double ms = Best([&] {
      auto res = http->Post("/local/connect", {{"Accept-Encoding", encoding}}, connect, "application/json");
      status = res ? res->status : -1;
    });
    std::printf("  %-18s %-20s (%5.1f MB): %8.1f ms, status %d\n", encoding, shape.name,
                static_cast<double>(shape.catalog.size()) / 1e6, ms, status);
  }
  return 0;
}
