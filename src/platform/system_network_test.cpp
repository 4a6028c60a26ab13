#include "platform/system_network.h"

#include <gtest/gtest.h>

namespace velmo::platform {
namespace {

// Answers as the fixture says and records which questions were asked.
class FakeProxySource final : public ProxySettingsSource {
 public:
  Result<UserProxySettings> user = UserProxySettings{};
  Result<std::optional<WinHttpProxy>> automatic = Fail("no script found");
  std::optional<WinHttpProxy> machine;
  std::string asked;

  Result<UserProxySettings> CurrentUser() override {
    asked += "user;";
    return user;
  }
  Result<std::optional<WinHttpProxy>> Automatic(const std::string& url, bool autoDetect,
                                                const std::string& scriptUrl) override {
    asked += "auto(" + url + "," + (autoDetect ? "detect" : "") + "," + scriptUrl + ");";
    return automatic;
  }
  std::optional<WinHttpProxy> MachineDefault() override {
    asked += "machine;";
    return machine;
  }
};

std::string Show(const std::optional<WinHttpProxy>& p) { return p ? p->proxy + "|" + p->bypass : "(direct)"; }

TEST(ResolveSystemProxyTest, AsksInTheOrderOfWindowsClients) {
  const WinHttpProxy manual{.proxy = "manual:8080", .bypass = "<local>"};
  const WinHttpProxy pac{.proxy = "pac:3128", .bypass = ""};
  const WinHttpProxy netsh{.proxy = "netsh:80", .bypass = "*.corp"};
  struct Case {
    std::string label;
    Result<UserProxySettings> user;
    Result<std::optional<WinHttpProxy>> automatic;
    std::optional<WinHttpProxy> machine;
    std::string expected;
    std::string asked;
  };
  const std::string url = "https://platform.example/";
  const Case cases[] = {
      {"nothing set", UserProxySettings{}, Fail("x"), std::nullopt, "(direct)", "user;machine;"},
      {"manual proxy", UserProxySettings{.manual = manual}, Fail("x"), netsh, "manual:8080|<local>", "user;"},
      {"script answers with a proxy", UserProxySettings{.autoConfigUrl = "http://wpad/p.pac", .manual = manual}, pac,
       netsh, "pac:3128|", "user;auto(" + url + ",,http://wpad/p.pac);"},
      {"script says direct", UserProxySettings{.autoConfigUrl = "http://wpad/p.pac", .manual = manual},
       std::optional<WinHttpProxy>{}, netsh, "(direct)", "user;auto(" + url + ",,http://wpad/p.pac);"},
      {"detection answers", UserProxySettings{.autoDetect = true}, pac, std::nullopt, "pac:3128|",
       "user;auto(" + url + ",detect,);"},
      {"detection and script", UserProxySettings{.autoDetect = true, .autoConfigUrl = "file://x.pac"}, pac,
       std::nullopt, "pac:3128|", "user;auto(" + url + ",detect,file://x.pac);"},
      {"no script found: manual", UserProxySettings{.autoDetect = true, .manual = manual}, Fail("not found"), netsh,
       "manual:8080|<local>", "user;auto(" + url + ",detect,);"},
      {"no script found, no manual: machine", UserProxySettings{.autoDetect = true}, Fail("not found"), netsh,
       "netsh:80|*.corp", "user;auto(" + url + ",detect,);machine;"},
      {"user settings unreadable: machine", Fail("denied"), pac, netsh, "netsh:80|*.corp", "user;machine;"},
      {"user settings unreadable, no machine", Fail("denied"), pac, std::nullopt, "(direct)", "user;machine;"},
  };
  for (const auto& c : cases) {
    FakeProxySource source;
    source.user = c.user;
    source.automatic = c.automatic;
    source.machine = c.machine;
    EXPECT_EQ(Show(ResolveSystemProxy(source, url)), c.expected) << c.label;
    EXPECT_EQ(source.asked, c.asked) << c.label;
  }
}

}  // namespace
}  // namespace velmo::platform
