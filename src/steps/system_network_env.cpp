#include "steps/system_network_env.h"

#include <algorithm>
#include <array>

#include "common/letter_case.h"
#include "common/trim.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace velmo::steps {
namespace {

constexpr std::array<std::string_view, 3> kProxyNames = {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"};
constexpr std::array<std::string_view, 3> kBundleNames = {"REQUESTS_CA_BUNDLE", "SSL_CERT_FILE",
                                                          "NODE_EXTRA_CA_CERTS"};
constexpr unsigned kBundleMode = 0600;

// The entries of a WinHTTP list: separated by ";" or blanks, empty ones left out.
std::vector<std::string_view> ListEntries(std::string_view list) {
  std::vector<std::string_view> entries;
  size_t i = 0;
  while (i < list.size()) {
    const size_t end = list.find_first_of("; \t\r\n", i);
    const std::string_view entry = list.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (!entry.empty()) entries.push_back(entry);
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return entries;
}

// A proxy entry as a URL: the scheme ("http://" when none is named) and a
// port (80 when none is named) made explicit.
std::string ProxyUrl(std::string_view server) {
  std::string url(server);
  if (url.find("://") == std::string::npos) url.insert(0, "http://");
  const size_t hostStart = url.find("://") + 3;
  const size_t close = url.rfind(']');
  const size_t colon = url.rfind(':');
  const bool hasPort = colon != std::string::npos && colon >= hostStart && (close == std::string::npos || colon > close);
  if (!hasPort) url += ":80";
  return url;
}

bool IsDecimal(std::string_view s) {
  return !s.empty() && s.size() <= 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "10.*" or "192.168.*" as an IPv4 network with its mask; "" for anything else.
std::string Ipv4Network(std::string_view pattern) {
  if (!pattern.ends_with(".*")) return "";
  std::vector<std::string_view> octets;
  std::string_view rest = pattern.substr(0, pattern.size() - 2);
  while (true) {
    const size_t dot = rest.find('.');
    octets.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (octets.size() > 3) return "";
  std::string network;
  for (size_t i = 0; i < 4; ++i) {
    if (i < octets.size()) {
      if (!IsDecimal(octets[i]) || std::stoi(std::string(octets[i])) > 255) return "";
      network += std::string(octets[i]);
    } else {
      network += "0";
    }
    if (i < 3) network += '.';
  }
  return network + "/" + std::to_string(octets.size() * 8);
}

bool NamedIn(const std::vector<std::string>& env, std::string_view name) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& entry) {
    const size_t eq = entry.find('=', 1);  // Windows keeps "=C:"-style entries
    return eq != std::string::npos && EqualIgnoringCase(std::string_view(entry).substr(0, eq), name);
  });
}

bool IsOneOf(std::string_view name, const std::array<std::string_view, 3>& names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return EqualIgnoringCase(n, name); });
}

std::optional<std::string> ValueIn(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    const size_t eq = entry.find('=', 1);
    if (eq != std::string::npos && EqualIgnoringCase(std::string_view(entry).substr(0, eq), name)) {
      return entry.substr(eq + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

bool IsSystemNetworkOff(std::string_view value) {
  const std::string_view v = TrimSpace(value);
  return v == "0" || EqualIgnoringCase(v, "off") || EqualIgnoringCase(v, "false") || EqualIgnoringCase(v, "no");
}

std::vector<EnvVariable> ProxyVariables(const platform::WinHttpProxy& proxy) {
  std::optional<std::string_view> https, http, generic;
  for (const std::string_view entry : ListEntries(proxy.proxy)) {
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (!generic) generic = entry;
      continue;
    }
    const std::string_view scheme = entry.substr(0, eq);
    const std::string_view server = entry.substr(eq + 1);
    if (server.empty()) continue;
    if (EqualIgnoringCase(scheme, "https") && !https) https = server;
    if (EqualIgnoringCase(scheme, "http") && !http) http = server;
  }
  if (!https) https = generic;
  if (!http) http = generic;
  std::vector<EnvVariable> variables;
  if (https) variables.push_back({"HTTPS_PROXY", ProxyUrl(*https)});
  if (http) variables.push_back({"HTTP_PROXY", ProxyUrl(*http)});
  if (variables.empty()) return variables;
  if (std::string noProxy = NoProxyFromBypass(proxy.bypass); !noProxy.empty()) {
    variables.push_back({"NO_PROXY", std::move(noProxy)});
  }
  return variables;
}

std::string NoProxyFromBypass(std::string_view bypass) {
  std::vector<std::string> names;
  for (const std::string_view entry : ListEntries(bypass)) {
    std::string name;
    if (EqualIgnoringCase(entry, "<local>")) {
      name = "localhost";
    } else if (entry == "*") {
      name = "*";
    } else if (entry.starts_with("*.") && entry.find_first_of("*:/<>", 2) == std::string_view::npos &&
               entry.size() > 2) {
      name = std::string(entry.substr(1));
    } else if (std::string network = Ipv4Network(entry); !network.empty()) {
      name = std::move(network);
    } else if (entry.find_first_of("*:/<>?") == std::string_view::npos) {
      name = std::string(entry);
    }
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  return joined;
}

std::string DerToPem(std::string_view der) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base64;
  base64.reserve((der.size() + 2) / 3 * 4);
  for (size_t i = 0; i < der.size(); i += 3) {
    const size_t n = std::min<size_t>(3, der.size() - i);
    uint32_t group = 0;
    for (size_t j = 0; j < 3; ++j) {
      group = (group << 8) | (j < n ? static_cast<unsigned char>(der[i + j]) : 0u);
    }
    for (size_t j = 0; j < 4; ++j) {
      base64 += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 0x3f] : '=';
    }
  }
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < base64.size(); i += 64) {
    pem.append(base64, i, 64);
    pem += '\n';
  }
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

std::vector<EnvVariable> ChooseChildVariables(const std::vector<std::string>& wizardEnv,
                                              const std::vector<EnvVariable>& proposed) {
  const bool operatorProxy = std::any_of(kProxyNames.begin(), kProxyNames.end(),
                                         [&](std::string_view name) { return NamedIn(wizardEnv, name); });
  std::vector<EnvVariable> chosen;
  for (const EnvVariable& variable : proposed) {
    if (IsOneOf(variable.name, kProxyNames) ? operatorProxy : NamedIn(wizardEnv, variable.name)) continue;
    chosen.push_back(variable);
  }
  return chosen;
}

ChildNetworkVariables SystemNetworkVariables(const SystemNetworkOptions& options, const std::string& runDir,
                                             const std::vector<std::string>& wizardEnv) {
  ChildNetworkVariables result;
  if (const auto setting = ValueIn(wizardEnv, kSystemNetworkSetting); setting && IsSystemNetworkOff(*setting)) {
    return result;
  }

  std::vector<EnvVariable> proposed;
  if (!options.platformUrl.empty()) {
    const auto proxy = options.source.proxyFor ? options.source.proxyFor(options.platformUrl)
                                               : platform::SystemProxyFor(options.platformUrl);
    if (proxy) proposed = ProxyVariables(*proxy);
  }
  result.variables = ChooseChildVariables(wizardEnv, proposed);

  const std::string bundlePath = platform::JoinPath(runDir, kCertificateBundleName);
  std::vector<EnvVariable> bundleVariables;
  for (const std::string_view name : kBundleNames) bundleVariables.push_back({std::string(name), bundlePath});
  bundleVariables = ChooseChildVariables(wizardEnv, bundleVariables);
  if (bundleVariables.empty()) return result;

  auto certificates = options.source.certificates ? options.source.certificates() : platform::TrustedCertificates();
  if (!certificates) {
    result.bundleError = Wrap("read the system's certificates", certificates.error()).error();
    return result;
  }
  if (certificates->empty()) return result;
  std::string bundle;
  for (const std::string& der : *certificates) bundle += DerToPem(der);
  if (auto written = platform::WriteWholeFile(bundlePath, bundle, kBundleMode); !written) {
    result.bundleError = Wrap("write the certificate bundle", written.error()).error();
    return result;
  }
  result.variables.insert(result.variables.end(), bundleVariables.begin(), bundleVariables.end());
  return result;
}

}  // namespace velmo::steps
