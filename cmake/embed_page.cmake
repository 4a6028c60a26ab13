# Assembles the wizard page from its sources and turns it into a C++ source file
# holding its bytes. Run as:
#   cmake -DPAGE_DIR=… -DOUTPUT=… -DDEFAULT_API_BASE=… -DDOCS_ORIGIN=… -DSUBSCRIPTION_ID=…
#         -DKEY_PREFIX=… -DPORTAL_NAME=… [-DHTML_OUTPUT=…] -P embed_page.cmake
#
# PAGE_DIR/wizard.html is the document. A line "@include NAME" in it is replaced by
# the file NAME of the same folder (the style sheet, the script files), and the
# text "@settings@" by the build settings as one JSON object. The result is one
# self-contained document. HTML_OUTPUT, when given, also receives the document.
cmake_minimum_required(VERSION 3.25)

foreach(var PAGE_DIR OUTPUT DEFAULT_API_BASE DOCS_ORIGIN SUBSCRIPTION_ID KEY_PREFIX PORTAL_NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_page.cmake: ${var} is not set")
  endif()
endforeach()

# A JSON string literal for any text. "<", ">" and "&" are escaped as well, so
# the literal can sit inside a <script> element without ending it.
function(json_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "<" "\\u003c" text "${text}")
  string(REPLACE ">" "\\u003e" text "${text}")
  string(REPLACE "&" "\\u0026" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  foreach(code RANGE 1 31)
    string(ASCII ${code} char)
    string(FIND "${text}" "${char}" found)
    if(found GREATER_EQUAL 0)
      math(EXPR hex "${code}" OUTPUT_FORMAT HEXADECIMAL)
      string(SUBSTRING "${hex}" 2 -1 hex)
      string(LENGTH "${hex}" hexLength)
      if(hexLength EQUAL 1)
        set(hex "0${hex}")
      endif()
      string(REPLACE "${char}" "\\u00${hex}" text "${text}")
    endif()
  endforeach()
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(settings "{")
set(separator "")
foreach(pair
    "defaultApiBase=DEFAULT_API_BASE"
    "docsOrigin=DOCS_ORIGIN"
    "subscriptionId=SUBSCRIPTION_ID"
    "keyPrefix=KEY_PREFIX"
    "portalName=PORTAL_NAME")
  string(FIND "${pair}" "=" at)
  string(SUBSTRING "${pair}" 0 ${at} key)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${pair}" ${at} -1 name)
  json_string(value "${${name}}")
  string(APPEND settings "${separator}\"${key}\":${value}")
  set(separator ",")
endforeach()
string(APPEND settings "}")

file(READ "${PAGE_DIR}/wizard.html" page)
string(REGEX MATCHALL "\n@include [A-Za-z0-9_.-]+" includes "${page}")
foreach(line IN LISTS includes)
  string(SUBSTRING "${line}" 10 -1 name)
  if(NOT EXISTS "${PAGE_DIR}/${name}")
    message(FATAL_ERROR "embed_page.cmake: wizard.html includes ${name}, which does not exist")
  endif()
  file(READ "${PAGE_DIR}/${name}" part)
  # A style sheet or script must not end its own element early.
  string(TOLOWER "${part}" lowered)
  if(lowered MATCHES "</(script|style)")
    message(FATAL_ERROR "embed_page.cmake: ${name} contains a closing </script or </style tag")
  endif()
  string(REPLACE "${line}\n" "\n${part}\n" page "${page}")
endforeach()
if(page MATCHES "\n@include ")
  message(FATAL_ERROR "embed_page.cmake: an @include line of wizard.html was not replaced")
endif()
string(REPLACE "@settings@" "${settings}" page "${page}")

# Write the bytes as a hex array: exact for every byte, whatever the page holds.
file(WRITE "${OUTPUT}.page" "${page}")
if(DEFINED HTML_OUTPUT)
  configure_file("${OUTPUT}.page" "${HTML_OUTPUT}" COPYONLY)
endif()
file(READ "${OUTPUT}.page" hex HEX)
file(REMOVE "${OUTPUT}.page")
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
string(REGEX REPLACE "((('\\\\x[0-9a-f][0-9a-f]',)){32})" "\\1\n" body "${body}")

file(WRITE "${OUTPUT}.tmp"
"// Generated from src/page at build time; do not edit.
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
