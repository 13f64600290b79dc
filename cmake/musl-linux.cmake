# Toolchain for the static runtimes: programs with no dynamic loader and no shared library,
# built against musl, that start on any Linux of the machine. Two settings, given on the
# cmake command line:
#   VESSEL_CROSS_ARCH  the machine: x86_64, aarch64 or s390x
#   VESSEL_SYSROOT     the musl root scripts/static-deps.sh built for it (its libraries, and
#                      musl.specs)
# Debian's gcc of the machine (the native one, or a cross compiler) compiles and links
# through musl.specs: musl's headers and C library instead of glibc's, always static, and the
# host's libstdc++.a (built for glibc: cmake/musl/prelude.h and shim.c bridge the few glibc
# names it uses). Programs for another machine run under qemu-user, which a static program
# needs nothing more for. scripts/runtimes.sh configures and builds with it.
# musl.specs (from cmake/musl/musl.specs.in; a specs file holds no comments) replaces the
# driver's defaults: -nostdinc and musl's headers after the C++ library's (cpp_options, cc1,
# cc1plus, which also includes prelude.h), musl's start files around gcc's crtbeginT.o and
# crtend.o, musl's libc.a and the shim as the C library, only the root's, musl's and gcc's
# own folders for libraries, and -static for the driver (self_spec: no PIE, the libraries in
# one group) and the linker (link).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VESSEL_CROSS_ARCH})
# try_compile projects read this file again and need the same two settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESSEL_CROSS_ARCH VESSEL_SYSROOT)
if(NOT EXISTS ${VESSEL_SYSROOT}/musl.specs)
  message(FATAL_ERROR "${VESSEL_SYSROOT}/musl.specs is missing: scripts/static-deps.sh builds it")
endif()

set(CMAKE_C_COMPILER ${VESSEL_CROSS_ARCH}-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${VESSEL_CROSS_ARCH}-linux-gnu-g++)
set(CMAKE_C_FLAGS_INIT "-specs=${VESSEL_SYSROOT}/musl.specs")
set(CMAKE_CXX_FLAGS_INIT "-specs=${VESSEL_SYSROOT}/musl.specs")

# Libraries and headers only from the musl root; programs (tclsh for build steps) from the host.
set(CMAKE_FIND_ROOT_PATH ${VESSEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The project's static configuration (CMakeLists.txt): the runtime with the vfs package built
# in, since a static program cannot load one from a shared object.
set(VESSEL_STATIC_RUNTIME ON)
set(VESSEL_BUILTIN_VFS ON)

cmake_host_system_information(RESULT host_machine QUERY OS_PLATFORM)
if(NOT VESSEL_CROSS_ARCH STREQUAL host_machine)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${VESSEL_CROSS_ARCH}-static)
endif()
