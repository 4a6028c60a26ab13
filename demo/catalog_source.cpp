/*
 * Turns an author's catalog into the document the wizard receives, plus a table of the script
 * files it refers to. PrepareCatalog parses the file, walks features and steps, and hands each
 * step object to one Preparer, which reads local scripts, stores them in the PreparedCatalog under
 * unique URL paths and rewrites the step in place. The Preparer remembers which files it has
 * stored, so all steps of a load must share one Preparer and one output. The document is
 * serialized last, after every change. An unreadable script ends the whole load, while a differing
 * digest only adds a warning.
 */
#include "catalog_source.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace velmo::demo {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

bool IsWebAddress(std::string_view url) {
  auto startsWithNoCase = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  return startsWithNoCase("http://") || startsWithNoCase("https://");
}

// Percent-encodes everything but the unreserved characters, so any file name
// makes a valid address.
std::string EncodePathSegment(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    // Through unsigned char a UTF-8 byte such as 0xC3 stays 195, which std::isalnum accepts and
    // the format prints as "%C3"; a negative char would be undefined behaviour there.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// An absent member and one of another type both come back as "", so callers cannot tell them
// apart.
std::string StringMember(const ordered_json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class Preparer {
 public:
  Preparer(fs::path folder, std::string origin) : folder_(std::move(folder)), origin_(std::move(origin)) {}

  Status PrepareStep(ordered_json& step, const std::string& featureId, PreparedCatalog& out) {
    auto url = step.find("scriptUrl");
    if (url == step.end() || !url->is_string()) return {};
    const std::string ref = url->get<std::string>();
    if (ref.empty() || IsWebAddress(ref)) return {};

    const std::string stepId = StringMember(step, "id");
    // An absolute ref replaces folder_ in the join. Normalizing works on the text alone:
    // "catalogs/../shared/check.sh" becomes "shared/check.sh", and symbolic links are not
    // followed.
    const fs::path file = (folder_ / fs::path(ref)).lexically_normal();
    auto urlPath = ServeFile(file, out);
    if (!urlPath) return Wrap(fmt::format("feature \"{}\" step \"{}\"", featureId, stepId), urlPath.error());
    const ServedScript& script = out.scripts.at(*urlPath);

    *url = origin_ + EncodedPath(*urlPath);
    // ordered_json keeps members in a vector, so adding scriptSha256 below may move them and
    // invalidate url; the address has to be assigned before that.
    auto sha = step.find("scriptSha256");
    if (sha == step.end() || sha->is_null() || (sha->is_string() && sha->get<std::string>().empty())) {
      step["scriptSha256"] = script.sha256;
    } else if (!sha->is_string() || !EqualNoCase(sha->get<std::string>(), script.sha256)) {
      out.warnings.push_back(fmt::format(
          "feature \"{}\" step \"{}\" publishes the digest {} but {} has {}; the wizard will refuse the script",
          featureId, stepId, sha->dump(), script.file, script.sha256));
    }
    return {};
  }

 private:
  // Reads the file once per load and gives it a URL path of its own.
  Result<std::string> ServeFile(const fs::path& file, PreparedCatalog& out) {
    // The normalized path is the key, so "scripts/a.sh" and "./scripts/a.sh" share one entry and
    // one read.
    const std::string key = file.generic_string();
    if (auto known = byFile_.find(key); known != byFile_.end()) return known->second;
    auto bytes = ReadWholeFile(file.string());
    if (!bytes) return std::unexpected(bytes.error());

    const std::string name = file.filename().string();
    std::string urlPath = "/scripts/" + name;
    // Two files with the same name get separate addresses: the first keeps "/scripts/check.sh",
    // the next becomes "/scripts/2-check.sh", then "/scripts/3-check.sh".
    for (int n = 2; out.scripts.contains(urlPath); ++n) urlPath = fmt::format("/scripts/{}-{}", n, name);
    ServedScript script{file.string(), std::move(*bytes), ""};
    // Hashes script.bytes because the local bytes has already been moved from.
    script.sha256 = Sha256Hex(script.bytes);
    out.scripts.emplace(urlPath, std::move(script));
    byFile_.emplace(key, urlPath);
    return urlPath;
  }

  // The table in PreparedCatalog keeps the plain path and only the address in the document is
  // encoded. The prefix must match the one ServeFile puts in front, or substr would cut the name
  // at the wrong place.
  static std::string EncodedPath(const std::string& urlPath) {
    constexpr std::string_view kPrefix = "/scripts/";
    return std::string(kPrefix) + EncodePathSegment(std::string_view(urlPath).substr(kPrefix.size()));
  }

  fs::path folder_;
  std::string origin_;
  std::map<std::string, std::string> byFile_;
};

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A failed digest yields an empty string, not an error.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  // Checks in, not s: inserting an empty file sets the fail bit on s alone, and such a file is a
  // valid, empty result.
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return s.str();
}

Result<PreparedCatalog> PrepareCatalog(const std::string& path, const std::string& origin) {
  auto text = ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  ordered_json doc;
  try {
    doc = ordered_json::parse(*text);
  } catch (const ordered_json::exception& e) {
    return Fail(fmt::format("parse {}: {}", path, e.what()));
  }
  if (!doc.is_object()) return Fail(fmt::format("parse {}: the catalog must be a JSON object", path));

  PreparedCatalog out;
  Preparer preparer(fs::path(path).parent_path(), origin);
  if (auto features = doc.find("features"); features != doc.end() && features->is_array()) {
    // Counts every array element, including those the loop skips because they are not objects.
    out.featureCount = features->size();
    for (auto& feature : *features) {
      if (!feature.is_object()) continue;
      const std::string featureId = StringMember(feature, "id");
      auto steps = feature.find("steps");
      if (steps == feature.end() || !steps->is_array()) continue;
      for (auto& step : *steps) {
        if (!step.is_object()) continue;
        if (auto prepared = preparer.PrepareStep(step, featureId, out); !prepared) {
          return Wrap("prepare " + path, prepared.error());
        }
      }
    }
  }
  if (auto context = doc.find("context"); context != doc.end() && context->is_object()) {
    out.organizationId = StringMember(*context, "organizationId");
    // Only absence counts: an apiBase written as null or "" is kept.
    if (!context->contains("apiBase")) (*context)["apiBase"] = origin + "/api";
    if (!context->contains("scriptBase")) (*context)["scriptBase"] = origin + "/scripts/";
  }
  // With replace, text that is not valid UTF-8 is written as U+FFFD, where the default handler
  // would throw.
  out.document = doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  return out;
}

}  // namespace velmo::demo
