// A small program over one datafile, built for Windows (run under wine) and for this
// machine from the same source, so that tests/win/strategy_test.sh can drive writers and
// readers of both builds on one file:
//   probe dump FILE              the JSON form of the datafile (as `tabula dump` prints it)
//   probe write FILE             a new datafile FILE from the JSON form on standard input
//                                (as `tabula write` makes it), for the Tcl suites that run
//                                under wine, where the tool cannot
//   probe commit FILE STEP       one commit in mode 1: creates v[k:I,s:S,n:I] with 200
//                                rows at step 0; every later step rewrites every row, so
//                                that a writer reuses whatever space no reader protects
//   probe hold FILE READY GO     a reader: reads its version, creates READY, waits until
//                                GO exists, reads again; exit 0 when both reads agree and
//                                the mapped bytes of the version (FILE must hold one
//                                commit) are as they were
//   probe writer FILE READY GO   a writer that holds the file open until GO exists
//   probe refused FILE           exit 0 when a writer is refused with the lock's reason
// Exit status 1 names a failure on stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tools/json.h"
#include "tools/storage_json.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

int Fail(const std::string& why) {
  fprintf(stderr, "probe: %s\n", why.c_str());
  return 1;
}

bool Exists(const char* path) {
  if (FILE* f = fopen(path, "rb")) {
    fclose(f);
    return true;
  }
  return false;
}

void Touch(const char* path) {
  if (FILE* f = fopen(path, "wb")) fclose(f);
}

void WaitFor(const char* path) {
  while (!Exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The JSON form through a temporary file (StorageToJson writes to a FILE).
bool JsonOf(c4_Storage& storage, std::string& json) {
  FILE* out = tmpfile();
  if (out == nullptr) return false;
  std::string error;
  const bool ok = StorageToJson(storage, out, error);
  rewind(out);
  json.clear();
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, out)) > 0) json.append(chunk, n);
  fclose(out);
  return ok;
}

int Dump(const char* path) {
  c4_Storage storage(path, c4_Storage::kReadOnly);
  if (!storage.Strategy().IsValid()) return Fail(std::string("cannot open ") + path);
  std::string json;
  if (!JsonOf(storage, json)) return Fail("cannot dump");
  fwrite(json.data(), 1, json.size(), stdout);
  return 0;
}

int Write(const char* path) {
  std::string text;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, stdin)) > 0) text.append(chunk, n);
  JsonValue doc;
  std::string error;
  if (!JsonParse(text, doc, error)) return Fail("input: " + error);
  c4_Storage storage;
  if (!StorageFromJson(storage, doc, error)) return Fail("input: " + error);
  FILE* out = fopen(path, "wb");
  if (out == nullptr) return Fail(std::string("cannot create ") + path);
  c4_FileStream stream(out, true);
  if (!storage.SaveTo(stream) || fflush(out) != 0) return Fail(std::string("cannot write ") + path);
  return 0;
}

int Commit(const char* path, int step) {
  c4_Storage storage(path, c4_Storage::kReadWrite);
  if (!storage.Strategy().IsValid()) return Fail(std::string("cannot open for writing: ") + path);
  c4_View v = storage.GetAs("v[k:I,s:S,n:I]");
  c4_IntProp k("k"), n("n");
  c4_StringProp s("s");
  const int kRows = 200;
  if (step == 0) v.SetSize(kRows);
  if (v.GetSize() != kRows) return Fail("the view has no 200 rows");
  for (int i = 0; i < kRows; ++i) {
    k(v[i]) = i * 7 + step;
    s(v[i]) = ("row " + std::to_string(i) + " of step " + std::to_string(step)).c_str();
    n(v[i]) = step;
  }
  if (!storage.Commit()) return Fail("commit failed");
  return 0;
}

int Hold(const char* path, const char* ready, const char* go) {
  c4_Storage storage(path, c4_Storage::kReadOnly);
  if (!storage.Strategy().IsValid()) return Fail(std::string("cannot open ") + path);
  std::string before, after;
  if (!JsonOf(storage, before)) return Fail("cannot read");
  // A copy of the memory image: the version's bytes must stay as they are.
  const c4_Strategy& strategy = storage.Strategy();
  const std::string image((const char*)strategy.MapStart(), (size_t)strategy.DataSize());
  Touch(ready);
  WaitFor(go);
  if (!JsonOf(storage, after)) return Fail("cannot read again");
  if (after != before) return Fail("the reader's version changed under it");
  // The bytes the version uses: its columns and its root walk, [8, end of the walk) in a
  // file of one commit. Its header (bytes 0-7) and its tails, after the walk, are not: the
  // header at 0 names the file's length anew at every commit, and a version's tails are
  // free space once a later commit is on file (a reader reads them only when it opens).
  const size_t used = (size_t)strategy.RootPos() + (size_t)strategy.RootLen();
  if (strategy.RootPos() < 8 || used > image.size())
    return Fail("the reader's root walk lies outside its image");
  for (size_t i = 8; i < used; ++i)
    if (image[i] != (char)strategy.MapStart()[i])
      return Fail("bytes of the reader's version were written over, from byte " +
                  std::to_string(i) + " of " + std::to_string(used));
  fwrite(after.data(), 1, after.size(), stdout);
  return 0;
}

int Writer(const char* path, const char* ready, const char* go) {
  c4_Storage storage(path, c4_Storage::kReadWrite);
  if (!storage.Strategy().IsValid()) return Fail(std::string("cannot open for writing: ") + path);
  Touch(ready);
  WaitFor(go);
  return 0;
}

int Refused(const char* path) {
  c4_FileStrategy strategy;
  strategy.DataOpen(path, c4_Storage::kReadWrite);
  if (strategy.IsValid()) return Fail("a second writer was let in");
  const char* why = strategy.OpenFailure();
  if (why == nullptr || strcmp(why, c4_Strategy::kLockedReason) != 0)
    return Fail(std::string("refused for another reason: ") + (why ? why : "none"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The JSON goes out byte for byte, as on Linux (no CR before each LF).
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "dump" && argc == 3) return Dump(argv[2]);
  if (command == "write" && argc == 3) return Write(argv[2]);
  if (command == "commit" && argc == 4) return Commit(argv[2], atoi(argv[3]));
  if (command == "hold" && argc == 5) return Hold(argv[2], argv[3], argv[4]);
  if (command == "writer" && argc == 5) return Writer(argv[2], argv[3], argv[4]);
  if (command == "refused" && argc == 3) return Refused(argv[2]);
  return Fail("usage: probe dump|write|commit|hold|writer|refused FILE ...");
}
