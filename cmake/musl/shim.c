/* What musl 1.2.3 does not define and a static program calls: names the host's libstdc++.a
   and libgcc_eh.a (built against glibc) use, and glibc calls of the runtime's own. Linked as
   the first library of the C library's group (musl.specs), so it joins only programs that
   refer to one of its names. prelude.h declares what C++ files call. */
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

/* libstdc++ skips atomic reference counts when this is nonzero. 0 means "maybe threaded":
   the counts always use atomics, which is correct in any program, threads or none. */
char __libc_single_threaded = 0;

/* glibc's quick lookup of the unwind tables of the object that holds pc. -1 means "not
   found", and the unwinder then walks the program headers with dl_iterate_phdr, which a
   static musl program has: exceptions unwind as before, by the older route. */
struct dl_find_object;
int _dl_find_object(void* pc, struct dl_find_object* result) {
  (void)pc;
  (void)result;
  return -1;
}

/* One of std::random_device's sources, in libstdc++'s random.o (which the link takes in whole
   when anything of it is used). The kernel's generator, through getrandom or, on a kernel
   older than 3.17, /dev/urandom; with neither the process stops rather than hand out a
   number that is not random. */
uint32_t arc4random(void) {
  uint32_t value = 0;
  for (;;) {
    const ssize_t n = getrandom(&value, sizeof value, 0);
    if (n == (ssize_t)sizeof value) return value;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS) break;
  }
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n;
    do n = read(fd, &value, sizeof value);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n == (ssize_t)sizeof value) return value;
  }
  abort();
}

/* The system call, which Linux has had since 3.15; an older kernel answers ENOSYS, and the
   callers fall back to what they do where a file system refuses the flags (EINVAL). */
int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) {
  return (int)syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags);
}
