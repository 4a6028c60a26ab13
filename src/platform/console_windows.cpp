#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/console.h"

namespace velmo::platform {

void UseBinaryConsoleOutput() {
  // A console shows a bare "\n" as a new line all the same.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace velmo::platform
