// Script downloads over the WinHTTP transport.

#include "api/transfer_winhttp.h"
#include "setup/script_step.h"

namespace velmo::setup {

Result<std::string> download(const std::string& url, const DownloadOptions& options) {
  return api::PerformDownload(url, options.timeout);
}

}  // namespace velmo::setup
