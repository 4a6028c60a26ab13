#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velmo::entry {

inline constexpr std::string_view kCheckCatalogSynopsis = "[--json] [--fetch] FILE|URL";

// `velmo-setup check-catalog [--json] [--fetch] FILE|URL`: reads the catalog
// (a URL through the system transport, without an API key), checks it
// (catalog/check.h; with --fetch every script is downloaded and its digest
// compared) and prints the findings: one line each, "<severity>: <path>:
// <message>", and a summary line; with --json one JSON document instead.
// Options come before the catalog. Returns 0 when there is no error, 1 when
// there is one, 2 when the catalog cannot be read or the arguments are wrong
// (then a line on standard error says why).
int CheckCatalogCommand(std::span<const std::string> args);

}  // namespace velmo::entry
