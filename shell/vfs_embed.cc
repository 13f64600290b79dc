// The vfs package, carried inside the runtime. Its shared object (from the tclvfs package of
// the build machine) is compiled in as bytes, and the first `load {} vfs` loads it from
// memory: an anonymous memory file receives the bytes and the dynamic loader opens it
// through /proc/self/fd. So an installer needs no file of any Tcl package on the host, and
// nothing is written to $TMPDIR or anywhere else on disk.
//
// The object binds to the interpreter through Tcl's stubs table and needs only the C
// library, so nothing has to be exported by the runtime for it.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "shell/shell.h"
#include "shell/vfs_library.h"  // generated: kVfsLibrary, kVfsLibrarySize

namespace {

using InitProc = int (*)(Tcl_Interp*);

// The object's own Vfs_Init once it is loaded. The object stays loaded for the life of the
// process (its file system stays registered with Tcl), so the pointer never goes stale.
InitProc g_vfsInit = nullptr;

// Writes all of size bytes to fd, retrying short writes and interrupted calls.
bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t done = write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// Loads the embedded object and finds its Vfs_Init. On failure returns null and sets why.
InitProc LoadEmbeddedVfs(std::string& why) {
  // Close-on-exec: a child process must not inherit the memory file.
  int fd = memfd_create("vfs", MFD_CLOEXEC);
  if (fd < 0) {
    why = std::string("memfd_create: ") + std::strerror(errno);
    return nullptr;
  }
  if (!WriteAll(fd, kVfsLibrary, kVfsLibrarySize)) {
    why = std::string("writing the memory file: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // RTLD_LOCAL keeps the object's symbols out of the global scope, and dlsym on its handle
  // searches the object itself, so it finds the object's Vfs_Init, not this file's.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The loader has mapped the object by now (or failed); the descriptor is no longer needed.
  close(fd);
  if (handle == nullptr) {
    const char* error = dlerror();
    why = std::string("dlopen: ") + (error != nullptr ? error : "unknown error");
    return nullptr;
  }
  void* init = dlsym(handle, "Vfs_Init");
  if (init == nullptr || init == reinterpret_cast<void*>(&Vfs_Init)) {
    why = "the embedded object has no Vfs_Init";
    dlclose(handle);
    return nullptr;
  }
  return reinterpret_cast<InitProc>(init);
}

}  // namespace

// The "vfs" entry of the static package table. Loads the embedded object on first use (once
// per process; a failure is retried by the next `load`), then runs its init procedure for
// interp. Returns its result, or TCL_ERROR with the reason when the object cannot be loaded.
extern "C" int Vfs_Init(Tcl_Interp* interp) {
  if (g_vfsInit == nullptr) {
    std::string why;
    g_vfsInit = LoadEmbeddedVfs(why);
    if (g_vfsInit == nullptr) {
      Tcl_SetObjResult(interp,
                       Tcl_ObjPrintf("cannot load the built-in vfs package: %s", why.c_str()));
      return TCL_ERROR;
    }
  }
  return g_vfsInit(interp);
}
