#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/system_network.h"

namespace velmo::steps {

// The setting that turns the system's proxy and certificates for steps' children off:
// "0", "off", "false" or "no" (letter case aside) in the wizard's environment.
inline constexpr const char* kSystemNetworkSetting = "VELMO_SETUP_SYSTEM_NETWORK";

// Whether a value of kSystemNetworkSetting turns the additions off.
bool IsSystemNetworkOff(std::string_view value);

// The name of the certificate bundle in a run's directory.
inline constexpr const char* kCertificateBundleName = "system-certificates.pem";

// A variable for a child's environment.
struct EnvVariable {
  std::string name;
  std::string value;

  bool operator==(const EnvVariable&) const = default;
};

// HTTPS_PROXY, HTTP_PROXY and NO_PROXY from a WinHTTP proxy list, in that
// order, each only when the list yields a value for it:
//  - HTTPS_PROXY: the list's "https=" entry, else its first entry without a
//    scheme; HTTP_PROXY: its "http=" entry, else the same. Each as a URL,
//    "http://" added unless the entry names its scheme, ":80" (WinHTTP's
//    default) unless it names a port. Entries for other schemes (socks, ftp)
//    are left out.
//  - NO_PROXY: NoProxyFromBypass of the bypass list.
std::vector<EnvVariable> ProxyVariables(const platform::WinHttpProxy& proxy);

// The entries of a WinHTTP bypass list that the programs steps run read the same way in
// NO_PROXY, joined by ",": a host name or address as it stands; "*.x" as ".x"
// (x and every name below it); "<local>" (names without a dot) as
// "localhost", the one such name they can be told; "a.b.*" (whole IPv4
// octets) as "a.b.0.0/16"; "*" as "*". Others (a port, a pattern in the middle)
// are left out. Empty when nothing is left.
std::string NoProxyFromBypass(std::string_view bypass);

// A certificate (DER) as PEM: the base64 text in lines of 64 between
// "-----BEGIN CERTIFICATE-----" and "-----END CERTIFICATE-----", each line
// ended by "\n".
std::string DerToPem(std::string_view der);

// Of the proposed variables, those the wizard's environment (entries
// "NAME=value", names compared letter case aside, as Windows does) leaves
// for the wizard to set: the proxy variables (HTTPS_PROXY, HTTP_PROXY,
// NO_PROXY) only when it sets none of the three, so that an operator's own
// choice is never mixed with the system's; any other variable when it does
// not set that one. The proposed order is kept.
std::vector<EnvVariable> ChooseChildVariables(const std::vector<std::string>& wizardEnv,
                                              const std::vector<EnvVariable>& proposed);

// Where the system's proxy and certificates come from; tests replace either.
struct SystemNetworkSource {
  // The proxy for a URL; none: platform::SystemProxyFor.
  std::function<std::optional<platform::WinHttpProxy>(const std::string& url)> proxyFor;
  // The trusted certificates (DER); none: platform::TrustedCertificates.
  std::function<Result<std::vector<std::string>>()> certificates;
};

// What a run's script steps need to pass the system's network settings on.
struct SystemNetworkOptions {
  std::string platformUrl;  // whose proxy is asked for; empty: no proxy
  SystemNetworkSource source;
};

// What SystemNetworkVariables found.
struct ChildNetworkVariables {
  std::vector<EnvVariable> variables;
  // Why the certificate variables are missing when the certificates could
  // not be read or their bundle not written; the proxy variables are there.
  std::optional<Error> bundleError;
};

// The variables that script steps' children get on top of the wizard's
// environment (ChooseChildVariables of wizardEnv), unless
// kSystemNetworkSetting in wizardEnv turns them off: ProxyVariables of the
// proxy for options.platformUrl, and, when there are certificates,
// REQUESTS_CA_BUNDLE, SSL_CERT_FILE and NODE_EXTRA_CA_CERTS naming their PEM
// bundle, written as kCertificateBundleName into runDir (which must exist),
// mode 0600, only when at least one of the three is to be set. Nothing on
// systems other than Windows (the platform's answers are empty there).
ChildNetworkVariables SystemNetworkVariables(const SystemNetworkOptions& options, const std::string& runDir,
                                             const std::vector<std::string>& wizardEnv);

}  // namespace velmo::steps
