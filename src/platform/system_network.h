#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace velmo::platform {

// A proxy list in WinHTTP's own form: proxy is "host:port", or entries per
// scheme ("http=a:8080;https=b:8443"), separated by ";" or blanks; bypass
// names the hosts reached directly ("<local>;*.corp"), in the same form.
struct WinHttpProxy {
  std::string proxy;
  std::string bypass;

  bool operator==(const WinHttpProxy&) const = default;
};

// The current user's proxy settings (Internet Options, LAN settings).
struct UserProxySettings {
  bool autoDetect = false;    // "Automatically detect settings" (WPAD)
  std::string autoConfigUrl;  // "Use automatic configuration script" (PAC); empty: none
  WinHttpProxy manual;        // "Use a proxy server"; an empty proxy: none
};

// What the system answers when asked about proxies: the seam between the
// system's calls (WinHTTP on Windows) and the order in which
// ResolveSystemProxy asks them, so that the order is tested on every system.
class ProxySettingsSource {
 public:
  virtual ~ProxySettingsSource() = default;
  // The current user's settings; an error when they cannot be read.
  [[nodiscard]] virtual Result<UserProxySettings> CurrentUser() = 0;
  // The automatic proxy for url: found by detection (WPAD) when autoDetect
  // is set, else (or when detection finds no script) by the script at
  // scriptUrl when one is given. nullopt: the script says to connect
  // directly. An error when no script was found or it could not be run.
  [[nodiscard]] virtual Result<std::optional<WinHttpProxy>> Automatic(const std::string& url, bool autoDetect,
                                                                      const std::string& scriptUrl) = 0;
  // WinHTTP's own setting for the machine ("netsh winhttp set proxy");
  // nullopt: none.
  [[nodiscard]] virtual std::optional<WinHttpProxy> MachineDefault() = 0;
};

// The proxy the system would use for url, asked of source in the order
// Windows' own clients follow: the user's automatic settings (detection,
// then the configuration script) when they are on and give an answer (a
// proxy, or a direct connection: nullopt); else the user's proxy server;
// else WinHTTP's setting for the machine; else none (nullopt).
std::optional<WinHttpProxy> ResolveSystemProxy(ProxySettingsSource& source, const std::string& url);

// The proxy this system would use for url: on Windows ResolveSystemProxy with
// WinHTTP's answers; nullopt on other systems, whose programs read the
// environment themselves. May take seconds when detection (WPAD) is on.
std::optional<WinHttpProxy> SystemProxyFor(const std::string& url);

// The certificates (DER) of the system's trusted root and intermediate
// stores ("Root" and "CA"), the machine's and the current user's, each once,
// in the order found. Empty on systems other than Windows, whose programs
// read the system's bundle themselves. An error only when no store at all
// could be opened.
[[nodiscard]] Result<std::vector<std::string>> TrustedCertificates();

}  // namespace velmo::platform
