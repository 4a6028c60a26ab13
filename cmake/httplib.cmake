# cpp-httplib, the local HTTP server, found in this order:
#  1. its CMake package (vcpkg's header-only port): httplib::httplib;
#  2. pkg-config (Debian's libcpp-httplib-dev: declarations in httplib.h, the
#     code in a shared library built with OpenSSL, zlib and brotli, whose
#     defines come with the .pc file because Request's layout depends on them);
#  3. the pinned single header of the same version, fetched from Debian's
#     source package by scripts/fetch-httplib.sh (the Windows cross build).
# Callers link velmo_httplib and nothing else.
#
# The compile-time settings of the header-only forms live here and nowhere
# else (Debian's compiled library has its own baked in).
#
# The version is pinned, and configuring fails when another one is found:
# src/server/http_server.cpp overrides inner parts of the library's server
# that are not part of its documented interface (docs/design.md, "The HTTP
# library"). Before moving the pin, check those parts against the new version.
set(VELMO_HTTPLIB_VERSION "0.11.4")
set(VELMO_HTTPLIB_DEBIAN_VERSION "0.11.4+ds-1+deb12u1")
set(VELMO_HTTPLIB_SHA256 "2bcaaeb62b3fee7beed69aa51e14f811f4d0bac3a0c1d6f0f095b02655d80a4e")

function(velmo_httplib_version_mismatch found)
  message(FATAL_ERROR "cpp-httplib: found ${found}, but the wizard's HTTP server is written against "
                      "${VELMO_HTTPLIB_VERSION} (Debian ${VELMO_HTTPLIB_DEBIAN_VERSION}). "
                      "src/server/http_server.cpp relies on inner parts of the library (docs/design.md, "
                      "\"The HTTP library\"): check them against this version, then move the pin in "
                      "cmake/httplib.cmake.")
endfunction()
set(VELMO_HTTPLIB_DEFINITIONS "" CACHE STRING
    "Compile-time settings (CPPHTTPLIB_...=value) of the header-only cpp-httplib; empty: the header's defaults")
set(VELMO_HTTPLIB_HEADER_DIR "" CACHE PATH
    "Directory holding a single-header httplib.h to use instead of fetching one (it must match the pinned digest)")

add_library(velmo_httplib INTERFACE)

find_package(httplib CONFIG QUIET)
if(httplib_FOUND)
  if(NOT httplib_VERSION VERSION_EQUAL VELMO_HTTPLIB_VERSION)
    velmo_httplib_version_mismatch("the CMake package ${httplib_VERSION}")
  endif()
  target_link_libraries(velmo_httplib INTERFACE httplib::httplib)
  target_compile_definitions(velmo_httplib INTERFACE ${VELMO_HTTPLIB_DEFINITIONS})
  message(STATUS "cpp-httplib: CMake package ${httplib_VERSION}")
  return()
endif()

if(NOT CMAKE_CROSSCOMPILING)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
  endif()
  if(HTTPLIB_FOUND)
    if(NOT HTTPLIB_VERSION VERSION_EQUAL VELMO_HTTPLIB_VERSION)
      velmo_httplib_version_mismatch("pkg-config's ${HTTPLIB_VERSION}")
    endif()
    # Debian's package carries security patches on top of the upstream
    # version; its own version tells them apart.
    find_program(VELMO_DPKG_QUERY dpkg-query)
    if(VELMO_DPKG_QUERY)
      execute_process(COMMAND ${VELMO_DPKG_QUERY} -W -f=\${Version} libcpp-httplib-dev
                      OUTPUT_VARIABLE debian_version RESULT_VARIABLE queried ERROR_QUIET)
      if(queried EQUAL 0 AND NOT debian_version STREQUAL VELMO_HTTPLIB_DEBIAN_VERSION)
        velmo_httplib_version_mismatch("the Debian package libcpp-httplib-dev ${debian_version}")
      endif()
    endif()
    target_link_libraries(velmo_httplib INTERFACE PkgConfig::HTTPLIB)
    message(STATUS "cpp-httplib: pkg-config ${HTTPLIB_VERSION}")
    return()
  endif()
endif()

if(VELMO_HTTPLIB_HEADER_DIR)
  set(header_dir ${VELMO_HTTPLIB_HEADER_DIR})
else()
  set(header_dir ${CMAKE_BINARY_DIR}/third_party/httplib)
  if(NOT EXISTS ${header_dir}/httplib.h)
    execute_process(
      COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fetch-httplib.sh ${header_dir}
              ${VELMO_HTTPLIB_DEBIAN_VERSION} ${VELMO_HTTPLIB_SHA256}
      RESULT_VARIABLE fetched)
    if(NOT fetched EQUAL 0)
      message(FATAL_ERROR "cpp-httplib: no package found and the pinned header could not be fetched; "
                          "set VELMO_HTTPLIB_HEADER_DIR to a directory holding it")
    endif()
  endif()
endif()
file(SHA256 ${header_dir}/httplib.h digest)
if(NOT digest STREQUAL VELMO_HTTPLIB_SHA256)
  file(STRINGS ${header_dir}/httplib.h version_line REGEX "^#define CPPHTTPLIB_VERSION " LIMIT_COUNT 1)
  velmo_httplib_version_mismatch(
    "${header_dir}/httplib.h (${version_line}) with SHA-256 ${digest}, expected ${VELMO_HTTPLIB_SHA256}")
endif()
target_include_directories(velmo_httplib SYSTEM INTERFACE ${header_dir})
target_compile_definitions(velmo_httplib INTERFACE ${VELMO_HTTPLIB_DEFINITIONS})
if(WIN32)
  target_link_libraries(velmo_httplib INTERFACE ws2_32)
endif()
message(STATUS "cpp-httplib: pinned single header ${VELMO_HTTPLIB_DEBIAN_VERSION}")
