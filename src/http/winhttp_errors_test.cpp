#include "http/winhttp_errors.h"

#include <gtest/gtest.h>

namespace velmo::http {
namespace {

using namespace std::chrono_literals;

TEST(WinHttpErrorsTest, EachCodeReadsLikeTheLibcurlBuild) {
  const FailedRequest direct{.host = "platform.test",
                             .peerHost = "platform.test",
                             .peerPort = 443,
                             .viaProxy = false,
                             .headersIn = false,
                             .elapsed = 1234ms,
                             .received = 0,
                             .secureFailure = 0};
  FailedRequest proxied = direct;
  proxied.viaProxy = true;
  proxied.peerHost = "proxy.corp";
  proxied.peerPort = 3128;
  FailedRequest reading = direct;
  reading.headersIn = true;
  reading.received = 512;
  FailedRequest expired = direct;
  expired.secureFailure = winhttp::kFlagCertDateInvalid;

  struct Case {
    uint32_t code;
    const FailedRequest& request;
    std::string want;
  };
  const Case cases[] = {
      {winhttp::kTimeout, direct, "Operation timed out after 1234 milliseconds with 0 bytes received"},
      {winhttp::kWsaTimedOut, reading, "Operation timed out after 1234 milliseconds with 512 bytes received"},
      {winhttp::kNameNotResolved, direct, "Could not resolve host: platform.test"},
      {winhttp::kNameNotResolved, proxied, "Could not resolve proxy: proxy.corp"},
      {winhttp::kCannotConnect, direct,
       "Failed to connect to platform.test port 443 after 1234 ms: Couldn't connect to server"},
      {winhttp::kWsaConnRefused, proxied,
       "Failed to connect to proxy.corp port 3128 after 1234 ms: Couldn't connect to server"},
      {winhttp::kConnectionError, direct, "Empty reply from server"},
      {winhttp::kWsaConnReset, reading, "transfer closed with outstanding read data remaining"},
      {winhttp::kWsaConnAborted, direct, "Empty reply from server"},
      {winhttp::kInvalidServerResponse, direct, "Weird server reply"},
      {winhttp::kInvalidUrl, direct, "URL using bad/illegal format or missing URL"},
      {winhttp::kUnrecognizedScheme, direct, "Unsupported protocol"},
      {winhttp::kSecureFailure, expired, "SSL certificate problem: certificate has expired"},
      {winhttp::kSecureFailure, direct, "SSL connect error"},
      {winhttp::kSecureChannelError, direct, "SSL connect error"},
      {winhttp::kSecureInvalidCa, direct, "SSL certificate problem: unable to get local issuer certificate"},
      {winhttp::kSecureCertCnInvalid, proxied,
       "SSL: no alternative certificate subject name matches target host name 'platform.test'"},
      {winhttp::kSecureCertRevoked, direct, "SSL certificate problem: certificate revoked"},
      {winhttp::kSecureCertRevFailed, direct, "SSL certificate problem: unable to get certificate CRL"},
      {winhttp::kSecureInvalidCert, direct, "SSL certificate problem: invalid certificate"},
      {winhttp::kClientAuthCertNeeded, direct, "SSL peer asks for a client certificate"},
      {winhttp::kAutodetectionFailed, direct, "Could not use the system's proxy settings (WinHTTP error 12180)"},
      {winhttp::kBadAutoProxyScript, direct, "Could not use the system's proxy settings (WinHTTP error 12166)"},
      {winhttp::kOutOfHandles, direct, "Out of memory"},
      {winhttp::kNotEnoughMemory, direct, "Out of memory"},
      {12004, direct, "WinHTTP error 12004"},
      {0, direct, "WinHTTP error 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(WinHttpErrorText(c.code, c.request), c.want) << c.code;
}

TEST(WinHttpErrorsTest, CertificateFlagsInOrderOfWhatMattersMost) {
  using namespace winhttp;
  struct Case {
    uint32_t flags;
    std::string want;
  };
  const Case cases[] = {
      {kFlagCertCnInvalid | kFlagInvalidCa,
       "SSL: no alternative certificate subject name matches target host name 'h.test'"},
      {kFlagInvalidCa | kFlagCertDateInvalid, "SSL certificate problem: unable to get local issuer certificate"},
      {kFlagCertDateInvalid | kFlagCertRevoked, "SSL certificate problem: certificate has expired"},
      {kFlagCertRevoked | kFlagCertRevFailed, "SSL certificate problem: certificate revoked"},
      {kFlagCertRevFailed, "SSL certificate problem: unable to get certificate CRL"},
      {kFlagCertWrongUsage | kFlagInvalidCert, "SSL certificate problem: unsuitable certificate purpose"},
      {kFlagInvalidCert, "SSL certificate problem: invalid certificate"},
      {0x80000000u, "SSL connect error"},  // the secure channel's own failure
      {0, "SSL connect error"},
  };
  for (const auto& c : cases) EXPECT_EQ(CertificateProblemText(c.flags, "h.test"), c.want) << c.flags;
}

}  // namespace
}  // namespace velmo::http
