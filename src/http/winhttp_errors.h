#pragma once

// The texts of the WinHTTP transport's failures. The system has no messages
// for WinHTTP's error codes, so they are worded here, like the libcurl
// build's, from the code and what is known of the request. Kept apart from
// the transport, without <windows.h>, so that the table is tested everywhere.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmo::http {

// The codes the table knows, with the values of <winhttp.h>, <winerror.h>
// and <winsock2.h> (the transport checks them against those headers).
namespace winhttp {
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kOutOfHandles = 12001;
inline constexpr uint32_t kTimeout = 12002;
inline constexpr uint32_t kInvalidUrl = 12005;
inline constexpr uint32_t kUnrecognizedScheme = 12006;
inline constexpr uint32_t kNameNotResolved = 12007;
inline constexpr uint32_t kCannotConnect = 12029;
inline constexpr uint32_t kConnectionError = 12030;
inline constexpr uint32_t kSecureCertDateInvalid = 12037;
inline constexpr uint32_t kSecureCertCnInvalid = 12038;
inline constexpr uint32_t kClientAuthCertNeeded = 12044;
inline constexpr uint32_t kSecureInvalidCa = 12045;
inline constexpr uint32_t kSecureCertRevFailed = 12057;
inline constexpr uint32_t kInvalidServerResponse = 12152;
inline constexpr uint32_t kSecureChannelError = 12157;
inline constexpr uint32_t kBadAutoProxyScript = 12166;
inline constexpr uint32_t kUnableToDownloadScript = 12167;
inline constexpr uint32_t kSecureInvalidCert = 12169;
inline constexpr uint32_t kSecureCertRevoked = 12170;
inline constexpr uint32_t kSecureFailure = 12175;
inline constexpr uint32_t kAutoProxyServiceError = 12178;
inline constexpr uint32_t kAutodetectionFailed = 12180;
inline constexpr uint32_t kWsaConnAborted = 10053;
inline constexpr uint32_t kWsaConnReset = 10054;
inline constexpr uint32_t kWsaTimedOut = 10060;
inline constexpr uint32_t kWsaConnRefused = 10061;

// The flags of a secure-failure notice (WINHTTP_CALLBACK_STATUS_FLAG_*).
inline constexpr uint32_t kFlagCertRevFailed = 0x01;
inline constexpr uint32_t kFlagInvalidCert = 0x02;
inline constexpr uint32_t kFlagCertRevoked = 0x04;
inline constexpr uint32_t kFlagInvalidCa = 0x08;
inline constexpr uint32_t kFlagCertCnInvalid = 0x10;
inline constexpr uint32_t kFlagCertDateInvalid = 0x20;
inline constexpr uint32_t kFlagCertWrongUsage = 0x40;
}  // namespace winhttp

// What the text of a failed request may say about it.
struct FailedRequest {
  std::string host;             // the host the URL names
  std::string peerHost;         // where the connection went: the proxy, if one was used
  int peerPort = 0;
  bool viaProxy = false;
  bool headersIn = false;       // the answer's headers had arrived
  std::chrono::milliseconds elapsed{0};  // since the request was sent
  size_t received = 0;          // bytes of the body received
  uint32_t secureFailure = 0;   // flags of the last secure-failure notice
};

// The text for a WinHTTP or socket error code; "WinHTTP error <code>" for a
// code the table does not know.
std::string WinHttpErrorText(uint32_t code, const FailedRequest& request);

// "Operation timed out after <ms> milliseconds with <n> bytes received".
std::string TimedOutText(std::chrono::milliseconds elapsed, size_t received);

// The text for the flags of a secure-failure notice, the first known flag
// winning; "SSL connect error" without one. host is named when the
// certificate is for another.
std::string CertificateProblemText(uint32_t flags, std::string_view host);

}  // namespace velmo::http
