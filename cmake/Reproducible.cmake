# Reproducible Kestrune.dll and kestrune-probe.exe, the programs a release ZIP
# ships: two builds of one commit give the same bytes, wherever the source
# tree and the build folder lie, so anyone can check a released DLL against
# its source, and two clones make ZIPs of the same contents.
#
# - Time stamps. ld writes the link time into the PE header and the export
#   directory (and the PE checksum over both) unless SOURCE_DATE_EPOCH is
#   set, which binutils honours. The build keeps the source's time in a file
#   (SOURCE_DATE_EPOCH if set, else the last commit's time), refreshed on
#   every build and only rewritten when it changes; the DLL relinks when it
#   does, through a launcher that puts it into the link's environment. A new
#   commit is thus picked up without reconfiguring. Release's -s strips at
#   link time, before ld stamps and sums the image.
# - Paths. The folders of the source tree and of the build are mapped to "."
#   in everything the compiler records (__FILE__, debug information).
if(NOT TARGET Kestrune)
  return()
endif()

find_package(Git QUIET)
set(KESTRUNE_EPOCH_FILE ${CMAKE_BINARY_DIR}/source-epoch.txt)
add_custom_target(kestrune_source_epoch
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DGIT=${GIT_EXECUTABLE} -DOUT=${KESTRUNE_EPOCH_FILE}
          -P ${CMAKE_CURRENT_LIST_DIR}/source-epoch.cmake
  BYPRODUCTS ${KESTRUNE_EPOCH_FILE}
  COMMENT ""
  VERBATIM)
set(shipped Kestrune)
if(TARGET kestrune-probe)
  list(APPEND shipped kestrune-probe)
endif()
foreach(target ${shipped})
  add_dependencies(${target} kestrune_source_epoch)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KESTRUNE_EPOCH_FILE})
  set_property(TARGET ${target} PROPERTY RULE_LAUNCH_LINK
    "sh \"${CMAKE_CURRENT_LIST_DIR}/link-with-epoch.sh\" \"${KESTRUNE_EPOCH_FILE}\"")
endforeach()

# The same mapping for the DLL's own sources and for the object libraries it
# is linked from. The build folder comes last: GCC uses the last matching
# map, and the build folder often lies inside the source tree.
foreach(target ${shipped} kestrune_core kestrune_service_host kestrune_platform)
  target_compile_options(${target} PRIVATE
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
    -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
endforeach()
