// A program of the core layer alone, linked against every member of libtabula_core.a and
// nothing else (see tests/CMakeLists.txt): the link fails if any part of the core refers
// to the store or the views. It then checks that what the core offers works on its own,
// on the core's in-memory sequence: values of every type, rows, searches, comparisons and
// subviews copied by value, and that a registered factory replaces that sequence.
#include <cstring>
#include <string>

#include "tabula/core/memory_seq.h"
#include "tabula/core/view.h"
#include "tests/tabula/layers/check.h"

namespace {

c4_IntProp pNum("num");
c4_StringProp pName("name");
c4_DoubleProp pReal("real");
c4_LongProp pBig("big");
c4_BytesProp pBlob("blob");
c4_ViewProp pSub("sub");

c4_Row Person(int num, const char* name) {
  c4_Row row;
  pNum(row) = num;
  pName(row) = name;
  return row;
}

void ValuesOfEveryType() {
  c4_View view;
  CHECK(dynamic_cast<c4_MemorySeq*>(view.Sequence()) != nullptr);
  c4_Row row;
  pNum(row) = -7;
  pName(row) = "text";
  pReal(row) = 2.5;
  pBig(row) = (t4_i64)1 << 40;
  const char blob[] = {1, 0, 2};
  pBlob(row) = c4_Bytes(blob, sizeof blob);
  CHECK(view.Add(row) == 0);
  CHECK(view.NumProperties() == 5);
  CHECK((int)pNum(view[0]) == -7);
  CHECK(std::strcmp(pName(view[0]), "text") == 0);
  CHECK((double)pReal(view[0]) == 2.5);
  CHECK((t4_i64)pBig(view[0]) == (t4_i64)1 << 40);
  c4_Bytes stored = pBlob(view[0]);
  CHECK(stored.Size() == 3 && std::memcmp(stored.Contents(), blob, 3) == 0);
  CHECK(pName(view[0]).GetSize() == 4);  // the size of a text leaves its NUL out

  // New rows and a new column hold cleared values.
  view.SetAtGrow(3, row);
  CHECK(view.GetSize() == 4);
  CHECK((int)pNum(view[1]) == 0 && std::strcmp(pName(view[2]), "") == 0);
  view.AddProperty(c4_IntProp("extra"));
  CHECK((int)c4_IntProp("extra")(view[3]) == 0);
  view.RemoveAt(1, 2);
  CHECK(view.GetSize() == 2 && (int)pNum(view[1]) == -7);
}

void SearchesAndComparisons() {
  c4_View view;
  const char* names[] = {"ann", "Bob", "bob", "cy"};
  for (int i = 0; i < 4; ++i) view.Add(Person(i, names[i]));

  c4_Row bob;
  pName(bob) = "BOB";
  CHECK(view.Find(bob) == 1);  // text compares without regard to case
  CHECK(view.Find(bob, 2) == 2);
  CHECK(view.Find(bob, 3) == -1);

  c4_View sortedNames(pName);
  for (int i = 0; i < 4; ++i) {
    c4_Row r;
    pName(r) = names[i];
    sortedNames.Add(r);
  }
  int position = -1;
  CHECK(sortedNames.Search(bob) == 1);
  CHECK(sortedNames.Locate(bob, &position) == 2 && position == 1);
  c4_Row dan;
  pName(dan) = "dan";
  CHECK(sortedNames.Locate(dan, &position) == 0 && position == 4);

  c4_View shorter = view.Duplicate();
  shorter.RemoveAt(3);
  CHECK(view.Compare(shorter) == 1 && shorter.Compare(view) == -1);
  CHECK(view.Compare(view.Duplicate()) == 0);
  CHECK(sortedNames[1] == sortedNames[2]);  // equal ignoring case
  CHECK(sortedNames[0] < sortedNames[1]);
  c4_View clone = view.Clone();
  CHECK(clone.GetSize() == 0 && clone.NumProperties() == 2);
}

void SubviewsAreValues() {
  c4_View inner;
  inner.Add(Person(1, "x"));
  c4_Row row;
  pSub(row) = inner;
  c4_View outer;
  outer.Add(row);
  outer.Add(row);
  inner.Add(Person(2, "y"));  // the rows hold copies
  c4_View first = pSub(outer[0]);
  c4_View second = pSub(outer[1]);
  CHECK(first.GetSize() == 1 && second.GetSize() == 1);
  first.Add(Person(3, "z"));
  CHECK(second.GetSize() == 1);
  CHECK(outer[0] != outer[1]);  // subviews compare row by row

  c4_View copy = outer.Duplicate();
  c4_View copied = pSub(copy[0]);
  copied.RemoveAll();
  CHECK(((c4_View)pSub(outer[0])).GetSize() == 2);
}

int made = 0;
c4_Sequence* CountingFactory() {
  ++made;
  return new c4_MemorySeq;
}

void AFactoryReplacesTheSequence() {
  t4_MemorySeqFactory old = f4_SetMemorySeqFactory(CountingFactory);
  CHECK(old == nullptr);  // nothing above the core registered one
  {
    c4_View view;
    c4_Row row;
    CHECK(made == 2);
  }
  CHECK(f4_SetMemorySeqFactory(old) == CountingFactory);
}

}  // namespace

int main() {
  ValuesOfEveryType();
  SearchesAndComparisons();
  SubviewsAreValues();
  AFactoryReplacesTheSequence();
  if (FailureCount() == 0) std::printf("core alone: all checks passed\n");
  return FailureCount() == 0 ? 0 : 1;
}
