// Script downloads over the WinHTTP transport.

#include "http/transport_winhttp.h"
#include "steps/script_step.h"

namespace velmo::steps {

Result<std::string> Download(const std::string& url, const DownloadOptions& options) {
  return http::PerformDownload(url, options.timeout);
}

}  // namespace velmo::steps
