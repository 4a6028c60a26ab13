#pragma once

#include <string_view>

namespace velmo::page {

// The wizard page: one self-contained HTML document, compiled into the program
// with the build settings already filled in. Valid for the life of the process.
std::string_view WizardPage();

}  // namespace velmo::page
