#include "steps/system_network_env.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/scoped_temp_dir.h"

namespace velmo::steps {
namespace {

using Vars = std::vector<EnvVariable>;

std::string Show(const Vars& vars) {
  std::string out;
  for (const auto& v : vars) out += v.name + "=" + v.value + ";";
  return out;
}

TEST(ProxyVariablesTest, WinHttpListsBecomeProxyUrls) {
  struct Case {
    std::string proxy;
    std::string bypass;
    Vars expected;
  };
  const Case cases[] = {
      {"proxy.corp:8080", "",
       {{"HTTPS_PROXY", "http://proxy.corp:8080"}, {"HTTP_PROXY", "http://proxy.corp:8080"}}},
      // No port: WinHTTP's default, spelled out (curl would take 1080).
      {"proxy.corp", "", {{"HTTPS_PROXY", "http://proxy.corp:80"}, {"HTTP_PROXY", "http://proxy.corp:80"}}},
      {"http=a:1;https=b:2", "", {{"HTTPS_PROXY", "http://b:2"}, {"HTTP_PROXY", "http://a:1"}}},
      {"HTTPS=b:2 HTTP=a:1", "", {{"HTTPS_PROXY", "http://b:2"}, {"HTTP_PROXY", "http://a:1"}}},
      // A scheme's own entry wins over the general one, whatever the order.
      {"g:3;https=b:2", "", {{"HTTPS_PROXY", "http://b:2"}, {"HTTP_PROXY", "http://g:3"}}},
      {"https=b:2", "", {{"HTTPS_PROXY", "http://b:2"}}},
      {"http=a:1", "", {{"HTTP_PROXY", "http://a:1"}}},
      // The first general entry counts; later ones are fallbacks WinHTTP tries.
      {"first:1;second:2", "", {{"HTTPS_PROXY", "http://first:1"}, {"HTTP_PROXY", "http://first:1"}}},
      {"https=https://secure.corp:8443", "", {{"HTTPS_PROXY", "https://secure.corp:8443"}}},
      {"http://p.corp", "", {{"HTTPS_PROXY", "http://p.corp:80"}, {"HTTP_PROXY", "http://p.corp:80"}}},
      {"[fd00::1]:3128", "", {{"HTTPS_PROXY", "http://[fd00::1]:3128"}, {"HTTP_PROXY", "http://[fd00::1]:3128"}}},
      {"[fd00::1]", "", {{"HTTPS_PROXY", "http://[fd00::1]:80"}, {"HTTP_PROXY", "http://[fd00::1]:80"}}},
      // Schemes the variables have no place for; empty lists.
      {"socks=s:1080", "<local>", {}},
      {"ftp=f:21;socks=s:1080", "", {}},
      {"https=", "", {}},
      {"", "*.corp", {}},
      {" ; ", "", {}},
      // The bypass list comes along only with a proxy.
      {"p:1", "<local>;*.corp",
       {{"HTTPS_PROXY", "http://p:1"}, {"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "localhost,.corp"}}},
      {"p:1", "host:8080", {{"HTTPS_PROXY", "http://p:1"}, {"HTTP_PROXY", "http://p:1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(ProxyVariables({.proxy = c.proxy, .bypass = c.bypass})), Show(c.expected))
        << "[" << c.proxy << "] [" << c.bypass << "]";
  }
}

TEST(ProxyVariablesTest, BypassListKeepsWhatNoProxyReadersUnderstand) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"<local>", "localhost"},
      {"<LOCAL>", "localhost"},
      {"*.corp.example", ".corp.example"},
      {"intranet.example;10.1.2.3", "intranet.example,10.1.2.3"},
      {"10.*", "10.0.0.0/8"},
      {"192.168.*", "192.168.0.0/16"},
      {"172.16.5.*", "172.16.5.0/24"},
      {"*", "*"},
      // Blanks and semicolons both separate; repeats once.
      {"a.example  b.example;;a.example", "a.example,b.example"},
      // Not expressible: a pattern in the middle, a port, a scheme, a bad network.
      {"*corp*;*.;host:8080;http://x.example;300.*;1.2.3.4.*;a.*;<-loopback>", ""},
      {"*.corp;web*.example;[::1]", ".corp"},
  };
  for (const auto& [bypass, expected] : cases) EXPECT_EQ(NoProxyFromBypass(bypass), expected) << "[" << bypass << "]";
}

TEST(DerToPemTest, EncodesInBase64LinesOf64) {
  const std::string head = "-----BEGIN CERTIFICATE-----\n";
  const std::string tail = "-----END CERTIFICATE-----\n";
  // RFC 4648's test vectors, padding included.
  const std::pair<std::string, std::string> vectors[] = {
      {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [der, base64] : vectors) EXPECT_EQ(DerToPem(der), head + base64 + "\n" + tail) << der;
  // Every byte value, and the line breaks: 48 bytes fill one line exactly.
  EXPECT_EQ(DerToPem(std::string("\x00\x10\x83\xff\xfe", 5)), head + "ABCD//4=\n" + tail);
  const std::string line(64, 'A');
  EXPECT_EQ(DerToPem(std::string(48, '\0')), head + line + "\n" + tail);
  EXPECT_EQ(DerToPem(std::string(49, '\0')), head + line + "\nAA==\n" + tail);
  EXPECT_EQ(DerToPem(std::string(96, '\0')), head + line + "\n" + line + "\n" + tail);
}

TEST(ChooseChildVariablesTest, OperatorsOwnValuesWin) {
  const Vars proposed = {{"HTTPS_PROXY", "http://p:1"},
                         {"HTTP_PROXY", "http://p:1"},
                         {"NO_PROXY", ".corp"},
                         {"REQUESTS_CA_BUNDLE", "b.pem"},
                         {"SSL_CERT_FILE", "b.pem"},
                         {"NODE_EXTRA_CA_CERTS", "b.pem"}};
  const std::string proxies = "HTTPS_PROXY=http://p:1;HTTP_PROXY=http://p:1;NO_PROXY=.corp;";
  const std::string bundles = "REQUESTS_CA_BUNDLE=b.pem;SSL_CERT_FILE=b.pem;NODE_EXTRA_CA_CERTS=b.pem;";
  struct Case {
    std::vector<std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {{}, proxies + bundles},
      {{"PATH=C:\\Windows", "=C:=C:\\", "HTTPS_PROXY_X=1", "XHTTP_PROXY=1"}, proxies + bundles},
      // Any one of the proxy variables, in any letter case, even empty, keeps all three out.
      {{"https_proxy=http://mine:3128"}, bundles},
      {{"Http_Proxy=http://mine:3128"}, bundles},
      {{"NO_PROXY=*"}, bundles},
      {{"no_proxy="}, bundles},
      // Certificate variables one by one.
      {{"SSL_CERT_FILE=C:\\mine.pem"}, proxies + "REQUESTS_CA_BUNDLE=b.pem;NODE_EXTRA_CA_CERTS=b.pem;"},
      {{"requests_ca_bundle=x", "node_extra_ca_certs=y"}, proxies + "SSL_CERT_FILE=b.pem;"},
      {{"HTTP_PROXY=h", "REQUESTS_CA_BUNDLE=x", "SSL_CERT_FILE=y", "NODE_EXTRA_CA_CERTS=z"}, ""},
  };
  for (const auto& c : cases) {
    std::string env;
    for (const auto& e : c.env) env += e + " ";
    EXPECT_EQ(Show(ChooseChildVariables(c.env, proposed)), c.expected) << env;
  }
}

TEST(SystemNetworkSettingTest, OnlyAClearNoTurnsItOff) {
  for (const char* off : {"0", "off", "OFF", "false", "False", "no", " 0 "}) EXPECT_TRUE(IsSystemNetworkOff(off)) << off;
  for (const char* on : {"", "1", "on", "yes", "true", "00", "nope"}) EXPECT_FALSE(IsSystemNetworkOff(on)) << on;
}

// The system's answers stand in for by fixtures, counting the questions.
class SystemNetworkVariablesTest : public ::testing::Test {
 protected:
  SystemNetworkOptions Options() {
    return {.platformUrl = "https://platform.example/api",
            .source = {.proxyFor =
                           [this](const std::string& url) {
                             askedFor_.push_back(url);
                             return proxy_;
                           },
                       .certificates =
                           [this]() -> Result<std::vector<std::string>> {
                             ++certificateReads_;
                             return certificates_;
                           }}};
  }
  std::string Bundle() const { return platform::JoinPath(dir_.Path(), kCertificateBundleName); }

  testing::ScopedTempDir dir_;
  std::optional<platform::WinHttpProxy> proxy_ = platform::WinHttpProxy{.proxy = "p.corp:8080", .bypass = "<local>"};
  Result<std::vector<std::string>> certificates_ = std::vector<std::string>{"foo", std::string(49, '\0')};
  std::vector<std::string> askedFor_;
  int certificateReads_ = 0;
};

TEST_F(SystemNetworkVariablesTest, PassesTheProxyAndWritesTheBundle) {
  const ChildNetworkVariables got = SystemNetworkVariables(Options(), dir_.Path(), {"PATH=/bin"});
  EXPECT_FALSE(got.bundleError);
  EXPECT_EQ(Show(got.variables), "HTTPS_PROXY=http://p.corp:8080;HTTP_PROXY=http://p.corp:8080;NO_PROXY=localhost;"
                                 "REQUESTS_CA_BUNDLE=" + Bundle() + ";SSL_CERT_FILE=" + Bundle() +
                                     ";NODE_EXTRA_CA_CERTS=" + Bundle() + ";");
  EXPECT_EQ(askedFor_, std::vector<std::string>{"https://platform.example/api"});
  const auto bundle = platform::ReadWholeFile(Bundle());
  ASSERT_TRUE(bundle) << bundle.error().message;
  EXPECT_EQ(*bundle, DerToPem("foo") + DerToPem(std::string(49, '\0')));
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(Bundle()).permissions(), std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_write);
#endif
}

TEST_F(SystemNetworkVariablesTest, NothingIsAskedOrWrittenWhenNotNeeded) {
  struct Case {
    std::string label;
    std::vector<std::string> env;
    bool noPlatform = false;
    bool noProxy = false;
    bool noCertificates = false;
    std::string expected;
    int asks;
    int reads;
  };
  const std::string proxies = "HTTPS_PROXY=http://p.corp:8080;HTTP_PROXY=http://p.corp:8080;NO_PROXY=localhost;";
  const Case cases[] = {
      {"turned off", {"VELMO_SETUP_SYSTEM_NETWORK=0"}, false, false, false, "", 0, 0},
      {"turned off, other case", {"velmo_setup_system_network=Off"}, false, false, false, "", 0, 0},
      {"operator's certificate files", {"REQUESTS_CA_BUNDLE=a", "SSL_CERT_FILE=b", "NODE_EXTRA_CA_CERTS=c"},
       false, false, false, proxies, 1, 0},
      {"no platform address", {"REQUESTS_CA_BUNDLE=a", "SSL_CERT_FILE=b", "NODE_EXTRA_CA_CERTS=c"},
       true, false, false, "", 0, 0},
      {"direct connection, no certificates (other systems)", {}, false, true, true, "", 1, 1},
  };
  for (const auto& c : cases) {
    askedFor_.clear();
    certificateReads_ = 0;
    SystemNetworkOptions options = Options();
    if (c.noPlatform) options.platformUrl.clear();
    if (c.noProxy) proxy_ = std::nullopt;
    if (c.noCertificates) certificates_ = std::vector<std::string>{};
    const ChildNetworkVariables got = SystemNetworkVariables(options, dir_.Path(), c.env);
    EXPECT_EQ(Show(got.variables), c.expected) << c.label;
    EXPECT_FALSE(got.bundleError) << c.label;
    EXPECT_EQ(static_cast<int>(askedFor_.size()), c.asks) << c.label;
    EXPECT_EQ(certificateReads_, c.reads) << c.label;
    EXPECT_FALSE(platform::ReadWholeFile(Bundle())) << c.label << ": a bundle was written";
  }
}

TEST_F(SystemNetworkVariablesTest, ABundleThatCannotBeMadeKeepsTheProxy) {
  certificates_ = Fail("open the certificate stores: access is denied");
  const ChildNetworkVariables unread = SystemNetworkVariables(Options(), dir_.Path(), {});
  ASSERT_TRUE(unread.bundleError);
  EXPECT_EQ(unread.bundleError->message,
            "read the system's certificates: open the certificate stores: access is denied");
  EXPECT_EQ(Show(unread.variables),
            "HTTPS_PROXY=http://p.corp:8080;HTTP_PROXY=http://p.corp:8080;NO_PROXY=localhost;");

  certificates_ = std::vector<std::string>{"foo"};
  const ChildNetworkVariables unwritten =
      SystemNetworkVariables(Options(), platform::JoinPath(dir_.Path(), "missing"), {"HTTP_PROXY=mine"});
  ASSERT_TRUE(unwritten.bundleError);
  EXPECT_TRUE(unwritten.bundleError->message.starts_with("write the certificate bundle: "))
      << unwritten.bundleError->message;
  EXPECT_EQ(Show(unwritten.variables), "");
}

}  // namespace
}  // namespace velmo::steps
