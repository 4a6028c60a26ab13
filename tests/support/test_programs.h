#pragma once

// Where the build put the programs the tests start. The paths are compiled
// into test_programs.cpp alone, so that no other object of the suite depends
// on the directory the tree was built in (and a compiler cache serves them to
// every checkout).

#include <string>

namespace velmo::testing {

std::string SetupProgram();         // the wizard
std::string SetupDemoProgram();     // the wizard built with the demo platform's address
std::string DemoPlatformProgram();  // the demo platform ("" where it is not built)

}  // namespace velmo::testing
