// A first Tabula program: open a datafile, add rows, select some, commit, then reopen the
// file and check that the rows came back.
//
//   tabula_example [datafile]      (default: example.tb in the current directory)
//
// Build it against an installed Tabula with pkg-config or CMake (see README.md here).
#include <cstdio>
#include <cstring>

#include "tabula/tabula.h"

namespace {

c4_StringProp pName("name");
c4_IntProp pAge("age");

// Adds three people to the datafile and commits them; false when the commit failed.
bool WritePeople(const char* path) {
  c4_Storage storage(path, c4_Storage::kReadWrite);
  // The view "people" with two columns, created when the datafile has none.
  c4_View people = storage.GetAs("people[name:S,age:I]");
  const struct {
    const char* name;
    int age;
  } rows[] = {{"Ada", 36}, {"Grace", 85}, {"Linus", 12}};
  for (const auto& r : rows) {
    c4_Row row;
    pName(row) = r.name;
    pAge(row) = r.age;
    people.Add(row);
  }

  // A selection is a live view on people: the rows aged 18 to 120.
  c4_Row low, high;
  pAge(low) = 18;
  pAge(high) = 120;
  c4_View adults = people.SelectRange(low, high);
  std::printf("%d people, %d adults\n", people.GetSize(), adults.GetSize());
  return storage.Commit();
}

// Reopens the datafile read-only and checks what the first run wrote.
bool CheckPeople(const char* path) {
  c4_Storage storage(path, c4_Storage::kReadOnly);
  if (storage.LoadState() != c4_Persist::kLoaded) return false;
  c4_View people = storage.View("people");
  c4_Row grace;
  pName(grace) = "grace";  // text compares without regard to case
  int index = people.Find(grace);
  return people.GetSize() == 3 && index == 1 && (int)pAge(people[index]) == 85 &&
         std::strcmp(pName(people[2]), "Linus") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "example.tb";
  std::remove(path);
  if (!WritePeople(path)) {
    std::fprintf(stderr, "tabula_example: could not commit %s\n", path);
    return 1;
  }
  if (!CheckPeople(path)) {
    std::fprintf(stderr, "tabula_example: %s did not read back as written\n", path);
    return 1;
  }
  std::printf("%s: written, reopened and checked (Tabula %s)\n", path, tabula::kVersion);
  return 0;
}
