#pragma once

#include <string>

namespace velmo::platform {

// Opens target (a URL or a local file path) in the user's default browser:
// rundll32 url.dll,FileProtocolHandler on Windows, open on macOS, xdg-open
// elsewhere. The opener is started and not waited for; any failure to start
// it (no opener installed, say) is ignored without a message. The opener
// inherits no handle of this process other than the standard ones.
void OpenInBrowser(const std::string& target);

}  // namespace velmo::platform
