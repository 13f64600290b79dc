// A program of the store and core layers, built twice (see tests/CMakeLists.txt): linked
// against every member of libtabula_store.a, which fails if any part of the store refers
// to the views, and linked as programs usually are. Both check that linking the store
// registers its in-memory sequence with the core without any action of the program,
// before the program's own static objects are made, and that a datafile written through
// the store alone reads back.
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "tabula/core/memory_seq.h"
#include "tabula/core/view.h"
#include "tabula/store/handler_seq.h"
#include "tabula/store/storage.h"
#include "tests/tabula/layers/check.h"

namespace {

// Made during static initialisation, like any program's global views.
c4_View early;

}  // namespace

int main(int argc, char** argv) {
  CHECK(argc == 2);
  if (argc != 2) return 1;
  CHECK(dynamic_cast<c4_HandlerSeq*>(early.Sequence()) != nullptr);
  CHECK(dynamic_cast<c4_HandlerSeq*>(c4_View().Sequence()) != nullptr);

  const std::string path = std::string(argv[1]) + "/" + std::to_string(getpid()) + ".tb";
  std::remove(path.c_str());
  c4_StringProp pName("name");
  c4_IntProp pAge("age");
  {
    c4_Storage storage(path.c_str(), c4_Storage::kReadWrite);
    c4_View people = storage.GetAs("people[name:S,age:I]");
    c4_Row row;
    pName(row) = "Ada";
    pAge(row) = 36;
    people.Add(row);
    CHECK(storage.Commit());
  }
  {
    c4_Storage storage(path.c_str(), c4_Storage::kReadOnly);
    c4_View people = storage.View("people");
    CHECK(people.GetSize() == 1);
    CHECK(std::strcmp(pName(people[0]), "Ada") == 0 && (int)pAge(people[0]) == 36);
  }
  std::remove(path.c_str());
  if (FailureCount() == 0) std::printf("store without views: all checks passed\n");
  return FailureCount() == 0 ? 0 : 1;
}
