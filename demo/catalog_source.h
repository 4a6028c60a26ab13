#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmo::demo {

// One script file that a catalog step refers to, as the demo platform serves it.
struct ServedScript {
  std::string file;    // where it was read from
  std::string bytes;   // its content, read once per catalog load
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// A catalog file made ready to serve: script paths turned into addresses on the
// demo platform and their digests filled in.
struct PreparedCatalog {
  std::string document;                          // the catalog as sent to the wizard
  std::map<std::string, ServedScript> scripts;   // by URL path ("/scripts/x.sh")
  std::vector<std::string> warnings;             // things an author should know
  size_t featureCount = 0;
  std::string organizationId;
};

// Reads the catalog file at path and prepares it for the platform at origin
// ("http://127.0.0.1:8787"). The file is a catalog document as the platform
// sends it, with two conveniences for authors:
//  - a step's "scriptUrl" that is not an http:// or https:// address is a file
//    path, relative to the catalog file's folder (or absolute); the file is
//    read, served under origin + "/scripts/" + its file name, and scriptUrl is
//    replaced with that address;
//  - for such a step an absent or empty "scriptSha256" is filled in with the
//    file's digest. A digest given by the author is kept as written, so the
//    wizard's integrity check can be tried; when it differs from the file's,
//    a warning says so.
// Steps with http:// or https:// addresses are served unchanged. A context
// without "apiBase" or "scriptBase" gets the demo platform's own addresses.
// Fails with "read <path>: <cause>", "parse <path>: <cause>" or a message
// naming the feature and step whose script cannot be read.
[[nodiscard]] Result<PreparedCatalog> PrepareCatalog(const std::string& path, const std::string& origin);

// The SHA-256 digest of bytes as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

// The bytes of a whole file, or "read <path>: <cause>".
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace velmo::demo
