#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velmo::entry {

inline constexpr std::string_view kRunSynopsis =
    "--feature ID [--api-base URL] [--answers FILE.json] [--set KEY=VALUE ...] [--result FILE.json] [--json-lines]";

// `velmo-setup run`: runs one feature without the page and returns the exit
// status that the help text gives (the k*Exit constants of run_command.cpp).
int RunFeatureCommand(std::span<const std::string> args);

}  // namespace velmo::entry
