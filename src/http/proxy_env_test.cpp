#include "http/proxy_env.h"

#include <map>

#include <gtest/gtest.h>

namespace velmo::http {
namespace {

using Env = std::map<std::string, std::string>;

std::string Choose(const Env& env, std::string_view scheme, std::string_view host) {
  const EnvReader reader = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto proxy = ProxyFromEnvironment(scheme, host, reader);
  if (!proxy) return "error: " + proxy.error().message;
  if (proxy->kind == ProxyRoute::Kind::kUnset) return "unset";
  if (proxy->kind == ProxyRoute::Kind::kDirect) return "direct";
  std::string out = proxy->proxy.host + ":" + std::to_string(proxy->proxy.port);
  if (!proxy->proxy.user.empty()) out += " as " + proxy->proxy.user + "/" + proxy->proxy.password;
  return out;
}

TEST(ProxyEnvTest, ChoosesTheVariableTheLibcurlBuildReads) {
  struct Case {
    Env env;
    std::string scheme, host, want;
  };
  const Case cases[] = {
      {{}, "http", "example.com", "unset"},
      {{{"http_proxy", "proxy.local:3128"}}, "http", "example.com", "proxy.local:3128"},
      {{{"http_proxy", "http://proxy.local"}}, "http", "example.com", "proxy.local:1080"},
      {{{"http_proxy", "http://u%40x:p%3Aw@proxy.local:8080/"}}, "http", "example.com", "proxy.local:8080 as u@x/p:w"},
      // HTTP_PROXY in upper case is never read; HTTPS_PROXY is.
      {{{"HTTP_PROXY", "proxy.local:3128"}}, "http", "example.com", "unset"},
      {{{"HTTPS_PROXY", "proxy.local:3128"}}, "https", "example.com", "proxy.local:3128"},
      {{{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "https", "example.com", "a:1"},
      {{{"http_proxy", "a:1"}}, "https", "example.com", "unset"},
      {{{"all_proxy", "a:1"}, {"ALL_PROXY", "b:2"}}, "https", "example.com", "a:1"},
      {{{"ALL_PROXY", "b:2"}}, "http", "example.com", "b:2"},
      {{{"https_proxy", ""}, {"all_proxy", "a:1"}}, "https", "example.com", "a:1"},
      {{{"http_proxy", "socks5://a:1"}}, "http", "example.com", "error: Unsupported proxy scheme for 'socks5://a:1'"},
      {{{"http_proxy", "a:1"}, {"no_proxy", "*"}}, "http", "example.com", "direct"},
      {{{"http_proxy", "a:1"}, {"NO_PROXY", "example.com"}}, "http", "www.example.com", "direct"},
      {{{"http_proxy", "a:1"}, {"no_proxy", "other"}, {"NO_PROXY", "example.com"}}, "http", "example.com", "a:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Choose(c.env, c.scheme, c.host), c.want) << c.scheme << "://" << c.host << " " << c.env.size();
  }
}

TEST(ProxyEnvTest, NoProxyMatchesHostsAndDomainsBelowThem) {
  struct Case {
    std::string noProxy, host;
    bool match;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "WWW.Example.com", true},
      {".example.com", "www.example.com", true},
      {"example.com.", "example.com", true},
      {"example.com", "example.com.", true},
      {"example.com", "nonexample.com", false},
      {"www.example.com", "example.com", false},
      {"a.test, example.com", "example.com", true},
      {"a.test  example.com", "example.com", true},
      {"a.test,,example.com", "example.com", true},
      {"", "example.com", false},
      {"*", "anything", true},
      {"*.example.com", "www.example.com", false},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.50", false},
      {"::1", "[::1]", true},
      {"[::1]", "[::1]", true},
      {"localhost", "127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NoProxyMatches(c.noProxy, c.host), c.match) << c.noProxy << " / " << c.host;
}

}  // namespace
}  // namespace velmo::http
