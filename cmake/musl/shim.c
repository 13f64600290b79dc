/* What the host's libstdc++.a and libgcc_eh.a, built against glibc, call and musl does not
   define. Linked into every static program as the first library of the C library's group,
   so this object is linked only into programs that refer to one of its names. */
#include <stddef.h>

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
