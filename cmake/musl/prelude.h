/* Included before everything in each C++ file of a static build against musl. The host's
   libstdc++ headers were configured for glibc and test for it by these names, which musl
   does not define: musl is no glibc of any version, and its locale_t is glibc's
   __locale_t. */
#ifndef VESSEL_MUSL_PRELUDE_H
#define VESSEL_MUSL_PRELUDE_H
#define __GLIBC_PREREQ(major, minor) 0
#include <locale.h>
typedef locale_t __locale_t;
#endif
