#include "entry/check_catalog_command.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog/check.h"
#include "common/json_read.h"
#include "common/letter_case.h"
#include "platform/files.h"
#include "steps/download.h"
#include "steps/sha256.h"

namespace velmo::entry {
namespace {

constexpr int kClean = 0;
constexpr int kErrorsFound = 1;
constexpr int kCannotRead = 2;

struct Request {
  bool json = false;
  bool fetch = false;
  std::string source;
};

int UsageError(std::string_view problem) {
  fmt::print(stderr, "check-catalog: {}\nusage: velmo-setup check-catalog {}\n", problem, kCheckCatalogSynopsis);
  return kCannotRead;
}

bool IsWebAddress(std::string_view source) {
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (source.size() >= scheme.size() && EqualIgnoringCase(source.substr(0, scheme.size()), scheme)) return true;
  }
  return false;
}

Result<std::string> ReadSource(const std::string& source) {
  if (!IsWebAddress(source)) return platform::ReadWholeFile(source);
  auto body = steps::Download(source);
  if (!body) return Wrap("download " + source, body.error());
  return body;
}

Result<std::string> ScriptDigest(const std::string& url) {
  auto script = steps::Download(url);
  if (!script) return std::unexpected(script.error());
  std::string digest = steps::Sha256Hex(*script);
  if (digest.empty()) return Fail("its SHA-256 cannot be computed");
  return digest;
}

std::string Counted(size_t n, std::string_view word) { return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"); }

void PrintText(const Request& request, const std::vector<catalog::Finding>& findings, size_t errors) {
  for (const auto& f : findings) {
    if (f.path.empty()) {
      fmt::print("{}: {}\n", catalog::SeverityName(f.severity), f.message);
    } else {
      fmt::print("{}: {}: {}\n", catalog::SeverityName(f.severity), f.path, f.message);
    }
  }
  if (findings.empty()) {
    fmt::print("{}: no problems found\n", request.source);
  } else {
    fmt::print("{}: {}, {}\n", request.source, Counted(errors, "error"), Counted(findings.size() - errors, "warning"));
  }
}

void PrintJson(const Request& request, const std::vector<catalog::Finding>& findings, size_t errors) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : findings) {
    list.push_back({{"path", f.path}, {"severity", catalog::SeverityName(f.severity)}, {"message", f.message}});
  }
  const nlohmann::json document = {{"source", request.source},
                                   {"errors", errors},
                                   {"warnings", findings.size() - errors},
                                   {"findings", std::move(list)}};
  fmt::print("{}\n", document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

int CheckCatalogCommand(std::span<const std::string> args) {
  Request request;
  size_t next = 0;
  for (; next < args.size(); ++next) {
    const std::string& arg = args[next];
    if (arg == "--json") {
      request.json = true;
    } else if (arg == "--fetch") {
      request.fetch = true;
    } else if (arg == "-h" || arg == "--help") {
      fmt::print("usage: velmo-setup check-catalog {}\n", kCheckCatalogSynopsis);
      return kClean;
    } else if (arg == "--") {
      ++next;
      break;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError(fmt::format("unknown option {}", arg));
    } else {
      break;
    }
  }
  if (next >= args.size()) return UsageError("name a catalog file or URL");
  if (next + 1 < args.size()) {
    return UsageError(fmt::format("unexpected {} after the catalog (options come before it)", args[next + 1]));
  }
  request.source = args[next];

  auto document = ReadSource(request.source);
  if (!document) {
    fmt::print(stderr, "check-catalog: {}\n", document.error().message);
    return kCannotRead;
  }
  catalog::CheckOptions options;
  if (request.fetch) options.scriptDigest = &ScriptDigest;
  const std::vector<catalog::Finding> findings = catalog::CheckCatalog(*document, options);

  size_t errors = 0;
  for (const auto& f : findings) errors += f.severity == catalog::Severity::kError ? 1 : 0;
  if (request.json) {
    PrintJson(request, findings, errors);
  } else {
    PrintText(request, findings, errors);
  }
  return errors > 0 ? kErrorsFound : kClean;
}

}  // namespace velmo::entry
