/* Included before everything in each C++ file of a static build against musl (musl.specs).
   The host's libstdc++ headers were configured for glibc and test for it by these names,
   which musl does not define: musl is no glibc of any version, and its locale_t is glibc's
   __locale_t. Their timed locks and waits on a chosen clock use glibc's own calls (none of
   the library's compiled code does): without them the headers fall back to the POSIX ones,
   which musl has. And the glibc calls musl 1.2.3 lacks, which shim.c defines. */
#ifndef VESSEL_MUSL_PRELUDE_H
#define VESSEL_MUSL_PRELUDE_H
#define __GLIBC_PREREQ(major, minor) 0
#include <locale.h>
typedef locale_t __locale_t;

#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#define RENAME_EXCHANGE (1 << 1)
extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags);
#endif
#endif
