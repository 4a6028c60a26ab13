# Turns the wizard page into a C++ source file holding its bytes, with the build
# settings put in place of their tokens. Run as: cmake -DINPUT=… -DOUTPUT=… -P embed_page.cmake
foreach(var INPUT OUTPUT DEFAULT_API_BASE DOCS_ORIGIN SUBSCRIPTION_ID KEY_PREFIX PORTAL_NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_page.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" page)
foreach(pair
    "__VELMO_DEFAULT_API_BASE__=DEFAULT_API_BASE"
    "__VELMO_DOCS_ORIGIN__=DOCS_ORIGIN"
    "__VELMO_SUBSCRIPTION_ID__=SUBSCRIPTION_ID"
    "__VELMO_KEY_PREFIX__=KEY_PREFIX"
    "__VELMO_PORTAL_NAME__=PORTAL_NAME")
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 token)
  list(GET parts 1 name)
  string(REPLACE "${token}" "${${name}}" page "${page}")
endforeach()

# Write the bytes as a hex array: exact for every byte, whatever the page holds.
string(LENGTH "${page}" text_length)
file(WRITE "${OUTPUT}.page" "${page}")
file(READ "${OUTPUT}.page" hex HEX)
file(REMOVE "${OUTPUT}.page")
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
string(REGEX REPLACE "((('\\\\x[0-9a-f][0-9a-f]',)){32})" "\\1\n" body "${body}")

file(WRITE "${OUTPUT}.tmp"
"// Generated from src/page/wizard.html at build time; do not edit.
#include \"page/wizard_page.h\"

namespace velmo::page {
namespace {
constexpr char kBytes[] = {
${body}
};
}  // namespace

std::string_view WizardPage() { return std::string_view(kBytes, ${byte_count}); }

}  // namespace velmo::page
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
