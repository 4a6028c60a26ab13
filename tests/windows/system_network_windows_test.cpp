// The system's proxy and trusted certificates for script steps' children, on
// Windows: read from the stores and the user's settings (with fixtures put
// there by the tests), and passed to a PowerShell step's child through the
// real program.

#include <windows.h>

#include <wincrypt.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string_view>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system_network.h"
#include "steps/sha256.h"
#include "steps/system_network_env.h"
#include "support/fake_platform.h"
#include "support/os.h"
#include "support/scoped_env.h"
#include "support/scoped_temp_dir.h"
#include "support/wizard_process.h"
#include "test_root_certificate.h"

namespace velmo::testing {
namespace {

using nlohmann::json;

const std::string kRootDer(reinterpret_cast<const char*>(kTestRootDer), sizeof kTestRootDer);

// Removes every copy of the test root from the current user's intermediate
// store (as far as the system lets it); the number removed.
int RemoveTestRoot() {
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, L"CA");
  if (store == nullptr) return 0;
  int removed = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (std::string_view(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded) != kRootDer) continue;
    // Deleting frees the context it is given: hand it a copy and start over.
    if (::CertDeleteCertificateFromStore(::CertDuplicateCertificateContext(cert))) ++removed;
    ::CertFreeCertificateContext(cert);
    cert = nullptr;
    if (removed > 16) break;
  }
  ::CertCloseStore(store, 0);
  return removed;
}

// The test root in the current user's intermediate store ("CA") while the
// object lives (the user's Root store asks the user before it takes one).
class CertificateInUserStore {
 public:
  CertificateInUserStore() {
    RemoveTestRoot();
    added_ = ::CertAddEncodedCertificateToSystemStoreW(L"CA", kTestRootDer, sizeof kTestRootDer) != FALSE;
  }
  ~CertificateInUserStore() { RemoveTestRoot(); }
  CertificateInUserStore(const CertificateInUserStore&) = delete;
  CertificateInUserStore& operator=(const CertificateInUserStore&) = delete;
  bool Added() const { return added_; }

 private:
  bool added_ = false;
};

// The current user's "Use a proxy server" setting while the object lives, in
// the registry value Internet Options keep it in: a header (a version of 0x46,
// a change counter, flags: 1 direct, 2 proxy), then the proxy and bypass
// lists and the configuration script's address, each as a length and bytes.
class UserProxySetting {
 public:
  UserProxySetting(const std::string& proxy, const std::string& bypass) {
    std::string blob;
    const auto dword = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) blob += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const auto text = [&](const std::string& s) {
      dword(static_cast<uint32_t>(s.size()));
      blob += s;
    };
    dword(0x46);
    dword(1);
    dword(0x3);
    text(proxy);
    text(bypass);
    text("");
    blob.append(32, '\0');
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr) != 0) {
      key_ = nullptr;
      return;
    }
    hadValue_ = ::RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &savedSize_) == 0;
    if (hadValue_) {
      saved_.resize(savedSize_);
      ::RegQueryValueExW(key_, kValue, nullptr, nullptr, reinterpret_cast<BYTE*>(saved_.data()), &savedSize_);
    }
    set_ = ::RegSetValueExW(key_, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                            static_cast<DWORD>(blob.size())) == 0;
  }
  ~UserProxySetting() {
    if (key_ == nullptr) return;
    if (hadValue_) {
      ::RegSetValueExW(key_, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(saved_.data()), savedSize_);
    } else {
      ::RegDeleteValueW(key_, kValue);
    }
    ::RegCloseKey(key_);
  }
  UserProxySetting(const UserProxySetting&) = delete;
  UserProxySetting& operator=(const UserProxySetting&) = delete;
  bool Set() const { return set_; }

 private:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
  HKEY key_ = nullptr;
  bool hadValue_ = false;
  bool set_ = false;
  DWORD savedSize_ = 0;
  std::string saved_;
};

TEST(SystemNetworkWindowsTest, TrustedCertificatesHoldTheStoresEachOnce) {
  // Wine keeps a certificate of the user's store that was deleted, so the
  // test root may be there from an earlier run already: what is checked is
  // that it is there, once, beside the host's roots that Wine's Root store
  // holds, and that no certificate comes twice (the user's Root store shows
  // the machine's too).
  const CertificateInUserStore added;
  ASSERT_TRUE(added.Added()) << ::GetLastError();
  const auto certificates = platform::TrustedCertificates();
  ASSERT_TRUE(certificates) << certificates.error().message;
  EXPECT_GT(certificates->size(), 1u);
  EXPECT_EQ(std::count(certificates->begin(), certificates->end(), kRootDer), 1);
  std::vector<std::string> sorted = *certificates;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a certificate comes twice";
  for (const std::string& der : *certificates) {
    ASSERT_GE(der.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30) << "not a DER sequence";
  }
}

TEST(SystemNetworkWindowsTest, UsersProxySettingIsTheProxyForTheUrl) {
  const UserProxySetting setting("http=h.corp.example:8080;https=s.corp.example:8443", "<local>;*.corp.example");
  ASSERT_TRUE(setting.Set());
  const auto proxy = platform::SystemProxyFor("https://platform.example/api");
  ASSERT_TRUE(proxy) << "no proxy found";
  EXPECT_EQ(proxy->proxy, "http=h.corp.example:8080;https=s.corp.example:8443");
  EXPECT_EQ(proxy->bypass, "<local>;*.corp.example");
}

// A PowerShell step through the real program: its stand-in prints the
// variables it was given.
class SystemNetworkStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InstallPwshStandIn(bin_.Path(), ""));
    const std::string script = "Write-Output 'ran'\n";
    platform_.Reply("GET", "/s.ps1", 200, script, "text/plain");
    const json step = {{"id", "s1"},
                       {"label", "Step"},
                       {"kind", "powershell"},
                       {"scriptUrl", platform_.Origin() + "/s.ps1"},
                       {"scriptSha256", steps::Sha256Hex(script)}};
    const json catalog = {{"context", {{"organizationId", "org-1"}, {"tenantId", "tenant-1"}}},
                          {"features", {{{"id", "ps"}, {"name", "PowerShell"}, {"steps", {step}}}}}};
    platform_.Reply("GET", "/api/setup/catalog", 200, catalog.dump());
    platform_.Reply("POST", "/api/setup/run-log", 200, "{}");
  }

  struct Seen {
    std::string env;     // the step's "env:" lines
    std::string bundle;  // where the run's bundle lies
    std::string pem;     // what it holds; empty when there is none
  };

  // What a step saw, run by a wizard started with env added to the test's own.
  Seen RunStep(std::map<std::string, std::string> env) {
    env["PATH"] = PathWithFirst(bin_.Path());
    env["PWSH_STANDIN_SHOW_ENV"] =
        "HTTPS_PROXY,HTTP_PROXY,NO_PROXY,REQUESTS_CA_BUNDLE,SSL_CERT_FILE,NODE_EXTRA_CA_CERTS";
    ScopedTempDir tmp;
    auto wizard = WizardProcess::Start({.tmpDir = tmp.Path(), .env = env});
    EXPECT_GT(wizard->Port(), 0) << wizard->Stderr();
    auto http = wizard->Http();
    EXPECT_TRUE(ConnectWizard(*http, platform_.Base(), "key-1"));
    auto res = http->Post("/local/run", json{{"featureId", "ps"}}.dump(), "application/json");
    if (!res || res->status != 200) return {"(no run)", "", ""};
    const json status = json::parse(WaitForRunEnd(*http, json::parse(res->body).at("runId").get<std::string>()));
    EXPECT_EQ(status["status"], "success") << status.dump();
    Seen seen;
    std::istringstream output(status["steps"][0]["output"].get<std::string>());
    for (std::string line; std::getline(output, line);) {
      if (line.starts_with("env:")) seen.env += line + "\n";
    }
    if (auto entries = platform::ListDir(tmp.Path())) {
      for (const auto& e : *entries) {
        if (!e.name.starts_with("velmo-setup-")) continue;
        seen.bundle = platform::JoinPath(platform::JoinPath(platform::JoinPath(tmp.Path(), e.name), "run-1"),
                                         steps::kCertificateBundleName);
        auto pem = platform::ReadWholeFile(seen.bundle);
        if (pem) seen.pem = *pem;
      }
    }
    return seen;
  }

  FakePlatform platform_;
  ScopedTempDir bin_;
};

TEST_F(SystemNetworkStepTest, ProxyAndCertificatesReachTheStepUnlessTheOperatorSetThem) {
  // The test's own environment, which the wizard inherits, names none of them.
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "REQUESTS_CA_BUNDLE", "SSL_CERT_FILE",
                           "NODE_EXTRA_CA_CERTS", steps::kSystemNetworkSetting}) {
    unset.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  const CertificateInUserStore added;
  ASSERT_TRUE(added.Added());
  const UserProxySetting setting("proxy.corp.example:3128", "<local>;*.corp.example;10.*");
  ASSERT_TRUE(setting.Set());

  const Seen system = RunStep({});
  EXPECT_EQ(system.env, "env:HTTPS_PROXY=http://proxy.corp.example:3128\n"
                        "env:HTTP_PROXY=http://proxy.corp.example:3128\n"
                        "env:NO_PROXY=localhost,.corp.example,10.0.0.0/8\n"
                        "env:REQUESTS_CA_BUNDLE=" + system.bundle + "\nenv:SSL_CERT_FILE=" + system.bundle +
                        "\nenv:NODE_EXTRA_CA_CERTS=" + system.bundle + "\n");
  EXPECT_NE(system.pem.find(steps::DerToPem(kRootDer)), std::string::npos) << "the test root is not in the bundle";

  const Seen operators = RunStep({{"https_proxy", "http://mine.example:8000"}, {"SSL_CERT_FILE", "C:\\mine.pem"}});
  EXPECT_EQ(operators.env, "env:HTTPS_PROXY=http://mine.example:8000\nenv:HTTP_PROXY unset\nenv:NO_PROXY unset\n"
                           "env:REQUESTS_CA_BUNDLE=" + operators.bundle + "\nenv:SSL_CERT_FILE=C:\\mine.pem\n"
                           "env:NODE_EXTRA_CA_CERTS=" + operators.bundle + "\n");

  const Seen off = RunStep({{steps::kSystemNetworkSetting, "0"}});
  EXPECT_EQ(off.env, "env:HTTPS_PROXY unset\nenv:HTTP_PROXY unset\nenv:NO_PROXY unset\n"
                     "env:REQUESTS_CA_BUNDLE unset\nenv:SSL_CERT_FILE unset\nenv:NODE_EXTRA_CA_CERTS unset\n");
  EXPECT_EQ(off.pem, "");
}

}  // namespace
}  // namespace velmo::testing
