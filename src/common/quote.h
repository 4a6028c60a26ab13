#pragma once

#include <string>
#include <string_view>

namespace velmo {

// A text between double quotes for a message, in the manner of Go's %q: a
// backslash before double quotes and backslashes, \a \b \f \n \r \t \v for
// those controls, \xNN for other control bytes and for bytes that are not
// valid UTF-8, \uNNNN (or \UNNNNNNNN) for characters that print as nothing or
// as blank (C1 controls, separators other than the space, format characters,
// byte-order marks); every other character as it is.
std::string Quote(std::string_view s);

}  // namespace velmo
