#include "platform/system_network.h"

namespace velmo::platform {

std::optional<WinHttpProxy> ResolveSystemProxy(ProxySettingsSource& source, const std::string& url) {
  const auto user = source.CurrentUser();
  if (user) {
    if (user->autoDetect || !user->autoConfigUrl.empty()) {
      // A script that answers decides, "connect directly" included; one that
      // cannot be found or run leaves the choice to the settings below.
      if (auto automatic = source.Automatic(url, user->autoDetect, user->autoConfigUrl)) return *automatic;
    }
    if (!user->manual.proxy.empty()) return user->manual;
  }
  return source.MachineDefault();
}

}  // namespace velmo::platform
