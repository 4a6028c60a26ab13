#include "platform/system_network.h"

namespace velmo::platform {

// Programs on these systems take proxies from the environment and
// certificates from the system's bundle on their own: nothing to add.

std::optional<WinHttpProxy> SystemProxyFor(const std::string& /*url*/) { return std::nullopt; }

Result<std::vector<std::string>> TrustedCertificates() { return std::vector<std::string>{}; }

}  // namespace velmo::platform
