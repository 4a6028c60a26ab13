#include "support/test_programs.h"

namespace velmo::testing {

std::string SetupProgram() { return VELMO_SETUP_BINARY; }
std::string SetupDemoProgram() { return VELMO_SETUP_DEMO_BINARY; }
std::string DemoPlatformProgram() { return VELMO_DEMO_PLATFORM_BINARY; }

}  // namespace velmo::testing
