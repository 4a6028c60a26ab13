#include "http/winhttp_errors.h"

#include <fmt/format.h>

namespace velmo::http {

using namespace winhttp;

std::string TimedOutText(std::chrono::milliseconds elapsed, size_t received) {
  return fmt::format("Operation timed out after {} milliseconds with {} bytes received", elapsed.count(), received);
}

std::string CertificateProblemText(uint32_t flags, std::string_view host) {
  if (flags & kFlagCertCnInvalid) {
    return fmt::format("SSL: no alternative certificate subject name matches target host name '{}'", host);
  }
  if (flags & kFlagInvalidCa) return "SSL certificate problem: unable to get local issuer certificate";
  if (flags & kFlagCertDateInvalid) return "SSL certificate problem: certificate has expired";
  if (flags & kFlagCertRevoked) return "SSL certificate problem: certificate revoked";
  if (flags & kFlagCertRevFailed) return "SSL certificate problem: unable to get certificate CRL";
  if (flags & kFlagCertWrongUsage) return "SSL certificate problem: unsuitable certificate purpose";
  if (flags & kFlagInvalidCert) return "SSL certificate problem: invalid certificate";
  return "SSL connect error";
}

std::string WinHttpErrorText(uint32_t code, const FailedRequest& request) {
  switch (code) {
    case kTimeout:
    case kWsaTimedOut:
      return TimedOutText(request.elapsed, request.received);
    case kNameNotResolved:
      return fmt::format("Could not resolve {}: {}", request.viaProxy ? "proxy" : "host", request.peerHost);
    case kCannotConnect:
    case kWsaConnRefused:
      return fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server", request.peerHost,
                         request.peerPort, request.elapsed.count());
    case kConnectionError:
    case kWsaConnReset:
    case kWsaConnAborted:
      return request.headersIn ? "transfer closed with outstanding read data remaining" : "Empty reply from server";
    case kInvalidServerResponse:
      return "Weird server reply";
    case kInvalidUrl:
      return "URL using bad/illegal format or missing URL";
    case kUnrecognizedScheme:
      return "Unsupported protocol";
    case kSecureFailure:
      return CertificateProblemText(request.secureFailure, request.host);
    case kSecureChannelError:
      return "SSL connect error";
    case kSecureInvalidCa:
      return CertificateProblemText(kFlagInvalidCa, request.host);
    case kSecureCertDateInvalid:
      return CertificateProblemText(kFlagCertDateInvalid, request.host);
    case kSecureCertCnInvalid:
      return CertificateProblemText(kFlagCertCnInvalid, request.host);
    case kSecureCertRevoked:
      return CertificateProblemText(kFlagCertRevoked, request.host);
    case kSecureCertRevFailed:
      return CertificateProblemText(kFlagCertRevFailed, request.host);
    case kSecureInvalidCert:
      return CertificateProblemText(kFlagInvalidCert, request.host);
    case kClientAuthCertNeeded:
      return "SSL peer asks for a client certificate";
    case kAutoProxyServiceError:
    case kBadAutoProxyScript:
    case kUnableToDownloadScript:
    case kAutodetectionFailed:
      return fmt::format("Could not use the system's proxy settings (WinHTTP error {})", code);
    case kNotEnoughMemory:
    case kOutOfHandles:
      return "Out of memory";
    default:
      return fmt::format("WinHTTP error {}", code);
  }
}

}  // namespace velmo::http
