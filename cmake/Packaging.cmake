# The release package: Kestrune-<version>-win32.zip from a 32-bit build,
# Kestrune-<version>-win64.zip from a 64-bit one, each holding one folder of
# the same name with the DLL, its header, the probe for the same machine, the
# README with the pages for script authors under docs/ (the developer pages
# stay in the source) and the nginx snippet for the time service, and each
# with its SHA-256 beside it (<zip>.sha256, as sha256sum writes it). Made with
# `cpack --preset win32` or `cpack --preset win64`, or `cpack` in the build.
install(FILES $<TARGET_FILE:Kestrune> $<TARGET_FILE:kestrune-probe>
              ${PROJECT_SOURCE_DIR}/module/kestrune.h
              ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/tools/nginx-time-service.conf
        DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/docs/exports.md
              ${PROJECT_SOURCE_DIR}/docs/time-service.md
              ${PROJECT_SOURCE_DIR}/docs/troubleshooting.md
        DESTINATION docs)
# The README's C program, whole, for a script author to start from.
install(FILES ${PROJECT_SOURCE_DIR}/docs/example/call_every_export.c
        DESTINATION docs/example)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KESTRUNE_PACKAGE_MACHINE win64)
else()
  set(KESTRUNE_PACKAGE_MACHINE win32)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Kestrune)
set(CPACK_PACKAGE_VENDOR Kestrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Kestrune-${PROJECT_VERSION}-${KESTRUNE_PACKAGE_MACHINE})
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
