#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::http {

// The rules every transport applies when it follows a redirect by hand, so
// that the builds behave alike.

// At most this many redirects per attempt; one more fails it with
// MaxRedirectsText().
inline constexpr int kMaxRedirects = 10;
std::string MaxRedirectsText();

// Whether an answer with this status and Location value is followed: any
// 3xx status with a Location that is not blank.
bool IsFollowedRedirect(int status, const std::optional<std::string>& location);

// The method and body of the request that follows a redirect with status: a
// POST turns into a GET after 301, 302 and 303, and every method but HEAD
// after 303 (the body is dropped with it); 307 and 308 keep both.
void ApplyRedirectMethod(int status, std::string& method, std::optional<std::string>& body);

// Whether two absolute URLs share scheme, host and port (the scheme's port
// when none is given; letter case of scheme and host aside). A URL that does
// not parse shares the origin of nothing.
bool SameOrigin(std::string_view a, std::string_view b);

// Whether the caller's credentials go along on a redirect from one URL to the
// next: to the same origin, or to the same host when the redirect only moves
// from http to https (from port 80 to 443, or on the same explicit port), the
// usual answer of a platform to an address typed with http://. Any other
// redirect leaves them behind.
bool KeepsCredentials(std::string_view from, std::string_view to);

// Removes the headers that carry the caller's credentials (X-Api-Key,
// X-Organization-Id, Authorization, in any letter case): a redirect to
// another origin must not hand them to it.
void DropCredentialHeaders(std::vector<std::pair<std::string, std::string>>& headers);

// Whether a redirect from one URL to the next leaves https for http, which is
// never followed: what was asked over a protected connection (a catalog, a
// body with secrets) must not go on in clear. Its failure reads
// DowngradeRefusedText(to): "redirect from https to http refused: <to>".
bool IsRefusedDowngrade(std::string_view from, std::string_view to);
std::string DowngradeRefusedText(std::string_view to);

}  // namespace velmo::http
