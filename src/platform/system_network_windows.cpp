#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <set>

#include "platform/system_network.h"
#include "platform/windows_error.h"

namespace velmo::platform {
namespace {

// Takes a string that WinHTTP allocated with GlobalAlloc, freeing it.
std::string TakeGlobalString(LPWSTR text) {
  if (text == nullptr) return "";
  std::string out = ToUtf8(text);
  ::GlobalFree(text);
  return out;
}

// A WinHTTP handle closed when the scope ends.
class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  ~InternetHandle() {
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET Get() const { return handle_; }

 private:
  HINTERNET handle_;
};

// For a configuration script: time to reach its server and to fetch it.
constexpr int kScriptTimeoutMs = 10000;

class WinHttpProxySource final : public ProxySettingsSource {
 public:
  Result<UserProxySettings> CurrentUser() override {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) {
      return std::unexpected(WindowsError("read the user's proxy settings", "", ::GetLastError()));
    }
    UserProxySettings settings;
    settings.autoDetect = config.fAutoDetect != FALSE;
    settings.autoConfigUrl = TakeGlobalString(config.lpszAutoConfigUrl);
    settings.manual.proxy = TakeGlobalString(config.lpszProxy);
    settings.manual.bypass = TakeGlobalString(config.lpszProxyBypass);
    return settings;
  }

  Result<std::optional<WinHttpProxy>> Automatic(const std::string& url, bool autoDetect,
                                                const std::string& scriptUrl) override {
    const InternetHandle session(::WinHttpOpen(L"velmo-setup", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.Get() == nullptr) return std::unexpected(WindowsError("open WinHTTP", "", ::GetLastError()));
    (void)::WinHttpSetTimeouts(session.Get(), kScriptTimeoutMs, kScriptTimeoutMs, kScriptTimeoutMs,
                               kScriptTimeoutMs);
    const std::wstring wideScript = ToWide(scriptUrl);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (autoDetect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!scriptUrl.empty()) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = wideScript.c_str();
    }
    // A script behind the organization's sign-in is fetched with the user's
    // own credentials, as the system's clients do.
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (!::WinHttpGetProxyForUrl(session.Get(), ToWide(url).c_str(), &options, &info)) {
      return std::unexpected(WindowsError("find the automatic proxy for", url, ::GetLastError()));
    }
    WinHttpProxy proxy{.proxy = TakeGlobalString(info.lpszProxy), .bypass = TakeGlobalString(info.lpszProxyBypass)};
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxy.proxy.empty()) return std::nullopt;
    return proxy;
  }

  std::optional<WinHttpProxy> MachineDefault() override {
    WINHTTP_PROXY_INFO info{};
    if (!::WinHttpGetDefaultProxyConfiguration(&info)) return std::nullopt;
    WinHttpProxy proxy{.proxy = TakeGlobalString(info.lpszProxy), .bypass = TakeGlobalString(info.lpszProxyBypass)};
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxy.proxy.empty()) return std::nullopt;
    return proxy;
  }
};

}  // namespace

std::optional<WinHttpProxy> SystemProxyFor(const std::string& url) {
  WinHttpProxySource source;
  return ResolveSystemProxy(source, url);
}

Result<std::vector<std::string>> TrustedCertificates() {
  struct Store {
    DWORD location;
    const wchar_t* name;
  };
  static constexpr Store kStores[] = {
      {CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT"},
      {CERT_SYSTEM_STORE_LOCAL_MACHINE, L"CA"},
      {CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT"},
      {CERT_SYSTEM_STORE_CURRENT_USER, L"CA"},
  };
  std::vector<std::string> certificates;
  std::set<std::string> seen;  // the user's Root store shows the machine's too
  bool opened = false;
  DWORD lastError = ERROR_SUCCESS;
  for (const Store& store : kStores) {
    HCERTSTORE handle = ::CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, 0, 0,
        store.location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, store.name);
    if (handle == nullptr) {
      lastError = ::GetLastError();
      continue;
    }
    opened = true;
    for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(handle, nullptr); cert != nullptr;
         cert = ::CertEnumCertificatesInStore(handle, cert)) {
      if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
      std::string der(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
      if (seen.insert(der).second) certificates.push_back(std::move(der));
    }
    ::CertCloseStore(handle, 0);
  }
  if (!opened) return std::unexpected(WindowsError("open the certificate stores", "", lastError));
  return certificates;
}

}  // namespace velmo::platform
