#include "platform/files.h"

namespace velmo::platform {

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = kClosed;
  }
  return *this;
}

AppendFile::~AppendFile() { Close(); }

}  // namespace velmo::platform
