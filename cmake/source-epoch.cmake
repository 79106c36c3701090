# Writes the source's time (seconds since 1970) to OUT, for the link of
# Kestrune.dll: SOURCE_DATE_EPOCH when set, else the time of SOURCE_DIR's last
# commit. The file is only rewritten when the value changes, so the DLL
# relinks exactly then. Run by cmake -P with SOURCE_DIR, GIT and OUT set.
set(epoch "")
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a whole number of seconds, got \"${epoch}\"")
  endif()
elseif(GIT)
  # Only the source tree's own repository counts, not one it happens to lie in.
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" src)
    if(top STREQUAL src)
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} log -1 --format=%ct
                      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE rc ERROR_QUIET)
      if(NOT rc EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
        set(epoch "")
      endif()
    endif()
  endif()
endif()
if(epoch STREQUAL "")
  message(STATUS "Kestrune.dll: no commit time and no SOURCE_DATE_EPOCH, "
                 "so it is stamped with the clock's time and is not reproducible")
endif()

set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT EXISTS "${OUT}" OR NOT old STREQUAL "${epoch}")
  file(WRITE "${OUT}" "${epoch}")
endif()
