# The Windows program's resources (resources/windows): version information
# from the project's version, the company setting, the icon, and the
# application manifest. velmo_add_windows_resources(target) compiles them into
# the target with the resource compiler (MinGW's windres, or rc.exe).

enable_language(RC)

set(VELMO_COMPANY_NAME "VELMO" CACHE STRING "Company named in the Windows program's version information")

set(VELMO_PRODUCT_NAME "VELMO Setup Wizard")
set(VELMO_PRODUCT_DESCRIPTION "VELMO Setup Wizard: sets up the organization's VELMO features on this computer")

# A text as the inside of a resource script's string ("" stands for ").
function(velmo_rc_string out text)
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A text as XML character data or attribute value.
function(velmo_xml_text out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(velmo_add_windows_resources target)
  set(source_dir ${CMAKE_SOURCE_DIR}/resources/windows)
  set(out_dir ${CMAKE_BINARY_DIR}/generated/windows)

  # Four numbers for the binary fields, missing ones as 0.
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(n "${PROJECT_VERSION_${part}}")
    if(n STREQUAL "")
      set(n 0)
    endif()
    list(APPEND numbers ${n})
  endforeach()
  list(JOIN numbers "," VELMO_RC_VERSION_COMMAS)
  list(JOIN numbers "." VELMO_RC_VERSION_DOTS)

  velmo_rc_string(VELMO_RC_COMPANY_NAME "${VELMO_COMPANY_NAME}")
  velmo_rc_string(VELMO_RC_PRODUCT_NAME "${VELMO_PRODUCT_NAME}")
  velmo_rc_string(VELMO_RC_DESCRIPTION "${VELMO_PRODUCT_DESCRIPTION}")
  velmo_xml_text(VELMO_MANIFEST_DESCRIPTION "${VELMO_PRODUCT_DESCRIPTION}")
  set(VELMO_MANIFEST_NAME "Velmo.SetupWizard")
  set(VELMO_RC_ICON ${source_dir}/velmo-setup.ico)
  set(VELMO_RC_MANIFEST ${out_dir}/velmo-setup.manifest)

  configure_file(${source_dir}/velmo-setup.manifest.in ${VELMO_RC_MANIFEST} @ONLY)
  configure_file(${source_dir}/velmo-setup.rc.in ${out_dir}/velmo-setup.rc @ONLY)

  target_sources(${target} PRIVATE ${out_dir}/velmo-setup.rc)
  # The resource compiler reads these two files; a change to either rebuilds
  # the resources.
  set_source_files_properties(${out_dir}/velmo-setup.rc PROPERTIES
    OBJECT_DEPENDS "${VELMO_RC_ICON};${VELMO_RC_MANIFEST}")
  if(MSVC)
    # The manifest is the resource above; the linker must not add its own.
    target_link_options(${target} PRIVATE /MANIFEST:NO)
  endif()
endfunction()
