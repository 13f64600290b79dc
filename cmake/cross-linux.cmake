# Toolchain for building the runtime for another Linux machine with Debian's cross compilers
# (crossbuild-essential-<arch>). Two settings, given on the cmake command line:
#   VESSEL_CROSS_ARCH  the machine: aarch64 or s390x (what the compilers and qemu are named by)
#   VESSEL_SYSROOT     the folder scripts/sysroot.sh laid out with that machine's builds of
#                      Tcl, zlib, tclvfs and GoogleTest
# The C library comes from the cross toolchain's own root (/usr/<triplet>). Programs built
# here run through qemu-user (CMAKE_CROSSCOMPILING_EMULATOR), so CTest can run the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VESSEL_CROSS_ARCH})
# try_compile projects read this file again and need the same two settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESSEL_CROSS_ARCH VESSEL_SYSROOT)

set(VESSEL_CROSS_TRIPLET ${VESSEL_CROSS_ARCH}-linux-gnu)
set(CMAKE_C_COMPILER ${VESSEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VESSEL_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VESSEL_CROSS_TRIPLET})

# Libraries, headers and CMake packages only from the foreign roots; programs (tclsh for
# test fixtures) from the host.
set(CMAKE_FIND_ROOT_PATH ${VESSEL_SYSROOT} /usr/${VESSEL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Headers included without a path of their own (zlib.h) are searched in the sysroot last,
# after the toolchain's, so nothing there can shadow the C library's headers.
set(CMAKE_C_FLAGS_INIT "-idirafter ${VESSEL_SYSROOT}/usr/include")
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${VESSEL_SYSROOT}/usr/include")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${VESSEL_CROSS_ARCH}-static -L /usr/${VESSEL_CROSS_TRIPLET})
