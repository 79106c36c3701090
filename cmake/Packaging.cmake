# The release package: Kestrune-<version>-win32.zip from a 32-bit build,
# Kestrune-<version>-win64.zip from a 64-bit one, each holding one folder of
# the same name with the DLL, its header, the probe for the same machine, the
# README (without its developer tail) with the pages for script authors under
# docs/ and the C example, the nginx snippet for the time service, and
# SHA256SUMS over all of them; beside it its own SHA-256 (<zip>.sha256, as
# sha256sum writes it). cmake/release_zip.py lists the files and writes the
# ZIP with the source's time on every entry, so two clones of one commit make
# the same bytes.
#
#   cmake --build --preset win32 --target release_zip   # -> build/win32/package/
find_package(Python3 REQUIRED COMPONENTS Interpreter)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KESTRUNE_PACKAGE_MACHINE win64)
else()
  set(KESTRUNE_PACKAGE_MACHINE win32)
endif()

add_custom_target(release_zip
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/release_zip.py
          --source ${PROJECT_SOURCE_DIR} --build $<TARGET_FILE_DIR:Kestrune>
          --name Kestrune-${PROJECT_VERSION}-${KESTRUNE_PACKAGE_MACHINE}
          --epoch-file ${KESTRUNE_EPOCH_FILE} --out ${CMAKE_BINARY_DIR}/package
  COMMENT "Packing Kestrune-${PROJECT_VERSION}-${KESTRUNE_PACKAGE_MACHINE}.zip"
  VERBATIM)
# The probe beside the DLL, both built; the DLL's build refreshes the epoch.
add_dependencies(release_zip Kestrune kestrune-probe)
