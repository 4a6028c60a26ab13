#include "platform/console.h"

namespace velmo::platform {

void UseBinaryConsoleOutput() {}

}  // namespace velmo::platform
