#pragma once

#include <string_view>

namespace velmo::page {

// Settings of the program that the page and the service share. They come
// with the program's page library (each program links exactly one, built by
// velmo_add_page_library in CMakeLists.txt), so that the page a program serves
// and the program's own fallbacks can never disagree.

// The platform API base URL the page's base field starts with, and the one the
// service connects to when the operator leaves that field empty.
std::string_view DefaultApiBase();

// The subscription GUID the page puts in place of {{auto:velmo-subscription}}
// in a variable's default.
std::string_view SubscriptionId();

}  // namespace velmo::page
