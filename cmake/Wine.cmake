# Windows builds run their programs under Wine, each build in a prefix of its
# own (<build>/wineprefix) with the architecture and loader of its machine.
# Two wrappers land in the build folder:
#   wine-run.sh PROGRAM ARGS...   runs one program there: CTest's emulator,
#                                 and the --wine of the Python tests
#   wine-session.sh start|stop    one wineserver around a batch of tests
# Both read wine-env.sh beside them, made here from wine-env.sh.in.
# The machine decides the Wine (32-bit Wine in a 32-bit prefix, or 64-bit Wine
# in a 64-bit one) and the objdump and PE format the DLL checks expect.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KESTRUNE_WINEARCH win64)
  set(KESTRUNE_WINE_LOADER /usr/lib/wine/wine64)
  set(KESTRUNE_PE_FORMAT pei-x86-64)
  set(KESTRUNE_OBJDUMP x86_64-w64-mingw32-objdump)
else()
  set(KESTRUNE_WINEARCH win32)
  set(KESTRUNE_WINE_LOADER wine)
  set(KESTRUNE_PE_FORMAT pei-i386)
  set(KESTRUNE_OBJDUMP i686-w64-mingw32-objdump)
endif()

math(EXPR KESTRUNE_BITS "${CMAKE_SIZEOF_VOID_P} * 8")  # 32 or 64: the tests' --bits

set(KESTRUNE_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-env.sh.in ${CMAKE_BINARY_DIR}/wine-env.sh @ONLY)
foreach(script wine-run.sh wine-session.sh)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${script} ${CMAKE_BINARY_DIR}/${script} COPYONLY)
endforeach()
set(KESTRUNE_WINE ${CMAKE_BINARY_DIR}/wine-run.sh)
set(KESTRUNE_WINE_SESSION ${CMAKE_BINARY_DIR}/wine-session.sh)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUNE_WINE})
