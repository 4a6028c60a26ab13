// velmo-demo-platform: a stand-in for the VELMO platform on this machine, for
// trying the setup wizard and for catalog authors to try their catalogs.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "demo_platform.h"

namespace {

constexpr const char* kUsage =
    "usage: velmo-demo-platform [--port N | --prefer-port N] [--key KEY] [--catalog FILE]\n"
    "\n"
    "  --port N         listen on 127.0.0.1:N (default: any free port)\n"
    "  --prefer-port N  listen on 127.0.0.1:N, or on any free port when N is taken\n"
    "  --key KEY        the API key to accept (default: a new random key)\n"
    "  --catalog FILE   serve this catalog file (default: the sample catalog);\n"
    "                   script paths in it are relative to the file\n";

[[noreturn]] void Usage(std::string_view problem) {
  if (!problem.empty()) std::fprintf(stderr, "velmo-demo-platform: %.*s\n\n", int(problem.size()), problem.data());
  std::fputs(kUsage, problem.empty() ? stdout : stderr);
  std::exit(problem.empty() ? 0 : 2);
}

int ParsePort(std::string_view text) {
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || port > 65535) Usage(fmt::format("not a port: {}", text));
    port = port * 10 + (c - '0');
  }
  if (text.empty() || port > 65535) Usage(fmt::format("not a port: {}", text));
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  velmo::demo::DemoOptions options;
  options.catalogPath = VELMO_DEMO_SAMPLE_CATALOG;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      Usage("");
    } else if (arg == "--port") {
      options.port = ParsePort(value());
      options.fallBackToAnyPort = false;
    } else if (arg == "--prefer-port") {
      options.port = ParsePort(value());
      options.fallBackToAnyPort = true;
    } else if (arg == "--key") {
      options.apiKey = value();
      if (options.apiKey.empty()) Usage("the key must not be empty");
    } else if (arg == "--catalog") {
      options.catalogPath = value();
    } else {
      Usage(fmt::format("unknown argument: {}", arg));
    }
  }
  if (options.apiKey.empty()) options.apiKey = velmo::demo::MakeApiKey(VELMO_DEMO_KEY_PREFIX);

  auto platform = velmo::demo::DemoPlatform::Start(options);
  if (!platform) {
    std::fprintf(stderr, "velmo-demo-platform: %s\n", platform.error().message.c_str());
    return 1;
  }
  const auto& p = **platform;
  const auto catalog = p.Catalog();
  std::string banner = fmt::format(
      "\nVELMO demo platform is running.\n"
      "  API base URL: {}/api\n"
      "  API key:      {}\n"
      "  Catalog:      {} ({} features, {} scripts)\n\n"
      "Connect the wizard with these two values. Catalog fetches, step reports,\n"
      "API calls and write-backs appear below. (Press Ctrl-C to stop.)\n\n",
      p.Origin(), options.apiKey, options.catalogPath, catalog->featureCount, catalog->scripts.size());
  if (options.fallBackToAnyPort && p.Port() != options.port) {
    banner = fmt::format("\nPort {} is taken; the demo platform uses port {} instead.\n", options.port, p.Port()) +
             banner;
  }
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  for (const auto& w : catalog->warnings) velmo::demo::PrintEvent("warning", w);

  if (auto served = (*platform)->Serve(); !served) {
    std::fprintf(stderr, "velmo-demo-platform: %s\n", served.error().message.c_str());
    return 1;
  }
  return 0;
}
