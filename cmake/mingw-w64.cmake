# Toolchain for the Windows build (x86_64-w64-mingw32) with Debian's MinGW-w64 compilers,
# the POSIX-threads variant (g++-mingw-w64-x86-64-posix: std::thread and std::mutex), used
# by tests/win. One setting, given on the cmake command line:
#   VESSEL_WIN_DEPS  the folder scripts/win-deps.sh built Tcl, zlib and libsodium into
# Programs are linked -static: libgcc, libstdc++ and winpthread go into each .exe, which
# then needs nothing but the system's own DLLs. They run under wine
# (CMAKE_CROSSCOMPILING_EMULATOR), with a wine prefix of the build's own (creating it takes
# wine about 10-20 s the first time; tests/win sets it up once, before the tests) and
# wine's own messages off, so that runs are quiet and do not depend on ~/.wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESSEL_WIN_DEPS)

set(VESSEL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VESSEL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESSEL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VESSEL_MINGW_TRIPLET}-windres)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

set(CMAKE_FIND_ROOT_PATH /usr/${VESSEL_MINGW_TRIPLET} ${VESSEL_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# wine64 runs 64-bit programs without the 32-bit loader (which Debian's `wine` asks for).
find_program(VESSEL_WINE NAMES wine64 wine PATHS /usr/lib/wine REQUIRED)
if(NOT VESSEL_WINEPREFIX)
  set(VESSEL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "wine prefix of this build")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${VESSEL_WINEPREFIX} WINEDEBUG=-all ${VESSEL_WINE})

# The top-level project builds the Windows runtime in its static configuration (vessel and
# vesselsh, the vfs package built in). tests/win, a project of its own, ignores these.
set(VESSEL_STATIC_RUNTIME ON)
set(VESSEL_BUILTIN_VFS ON)
