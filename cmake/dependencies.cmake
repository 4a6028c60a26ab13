# Third-party libraries. Native Linux builds use Debian's packages, native
# Windows builds vcpkg's (vcpkg.json), and the MinGW cross build the header-only
# forms of fmt and nlohmann/json taken from the build machine's Debian headers
# (they have no compiled part that depends on the target).
# Outgoing HTTP and cryptography come from the system on Windows (WinHTTP,
# BCrypt) and from libcurl and OpenSSL elsewhere.

find_package(Threads REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/httplib.cmake)

# Headers of the build machine, offered one library at a time to a cross
# compiler (the whole of /usr/include would bring the host's C library along).
function(velmo_host_headers target subdir)
  set(dir ${CMAKE_BINARY_DIR}/third_party/host-include)
  if(NOT EXISTS /usr/include/${subdir})
    message(FATAL_ERROR "${target}: no package found and no /usr/include/${subdir} to use header-only")
  endif()
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK /usr/include/${subdir} ${dir}/${subdir} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${dir})
endfunction()

find_package(nlohmann_json 3.10 QUIET)
if(NOT nlohmann_json_FOUND)
  velmo_host_headers(nlohmann_json::nlohmann_json nlohmann)
endif()

find_package(fmt QUIET)
if(NOT fmt_FOUND)
  velmo_host_headers(fmt::fmt fmt)
  target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
endif()

# WinHTTP cannot inflate gzip answers everywhere (Wine refuses to), so the
# Windows transport does it with zlib (http/gzip.h, built and tested on every
# system).
find_package(ZLIB REQUIRED)
if(WIN32)
  set(VELMO_SYSTEM_LIBRARIES winhttp bcrypt crypt32 advapi32 ZLIB::ZLIB)
else()
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  set(VELMO_SYSTEM_LIBRARIES CURL::libcurl OpenSSL::Crypto ZLIB::ZLIB)
endif()
