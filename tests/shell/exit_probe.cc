// Preloaded into installers by the tests of how a failed start ends: it registers an exit
// handler that writes the file named by EXIT_PROBE. A process that ends through exit() (and
// Tcl's exit calls it) runs the handler, and with it whatever else the program registered;
// one that ends at once with _exit() runs nothing more.
#include <cstdio>
#include <cstdlib>

namespace {

void Note() {
  const char* path = getenv("EXIT_PROBE");
  if (path == nullptr) return;
  if (FILE* f = fopen(path, "w")) {
    fputs("exit handlers ran\n", f);
    fclose(f);
  }
}

__attribute__((constructor)) void Register() {
  atexit(Note);
}

}  // namespace
