// Fuzz harness: arbitrary text as a structure description, the way a script hands one to
// the engine. The parser must accept or refuse it without crashing, and what it accepts
// must behave:
//   - the printed form parses again and prints the same;
//   - as a storage's structure (SetStructure), every view takes a row whose values read
//     back as written, also one level down in nested views, and the storage survives a
//     save to a stream and a reload;
//   - as a reshaping of one view of a storage that already holds data (GetAs).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tabula/store/field.h"
#include "tabula/store/storage.h"
#include "tests/fuzz/fuzz_walk.h"
#include "tests/tabula/store/datafile_util.h"

namespace {

// Descriptions longer than this are not tried: long texts only slow the fuzzer down.
const size_t kMaxText = 4096;
// How deep rows are added into nested views.
const int kFillDepth = 2;

void Require(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "invariant broken: %s\n", what);
  abort();
}

void ReparsePrintedForm(const char* text) {
  c4_Field* field = c4_Field::ParseStructure(text);
  if (field == nullptr) return;
  const std::string printed = (const char*)field->DescribeSubFields();
  delete field;
  c4_Field* again = c4_Field::ParseStructure(printed.c_str());
  Require(again != nullptr, "a printed structure parses");
  Require(printed == (const char*)again->DescribeSubFields(), "a printed structure reprints");
  delete again;
}

// Adds one row to view with a value in every cell and checks that each reads back.
void FillAndCheck(c4_View view, int depth) {
  const int row = view.Add(c4_Row());
  Require(view.GetSize() == row + 1, "an added row is there");
  for (int c = 0; c < view.NumProperties(); ++c) {
    const c4_Property& prop = view.NthProperty(c);
    Require(fuzz::SetCell(view, row, c, c + 4), "a value reads back as written");
    if (prop.Type() == c4_Property::kView && depth < kFillDepth)
      FillAndCheck(c4_ViewProp(prop.Name())(view[row]), depth + 1);
  }
}

void AsStorageStructure(const char* text) {
  c4_Storage storage;
  if (!storage.SetStructure(text)) return;
  const std::string described = storage.Description();
  for (int c = 0; c < storage.NumProperties(); ++c)
    FillAndCheck(storage.View(storage.NthProperty(c).Name()), 0);
  Require(described == storage.Description(), "filling views keeps the structure");

  const uint64_t digest = fuzz::DigestOf(storage);
  StringStream saved;
  if (!storage.SaveTo(saved)) return;  // e.g. a structure too large for one walk
  StringStream again(saved.Data());
  c4_Storage copy;
  Require(copy.LoadFrom(again), "a saved storage loads");
  Require(fuzz::DigestOf(copy) == digest, "a saved storage reads as it was");
}

void AsReshape(const char* text) {
  c4_Storage storage;
  Require(storage.SetStructure("a[x:I,s:S,sub[y:D]],b[z:B]"), "the base structure");
  FillAndCheck(storage.View("a"), 0);
  FillAndCheck(storage.View("b"), 0);
  c4_View view = storage.GetAs(text);
  fuzz::Walker walker;
  walker.View(view, 0);
  walker.Storage(storage);
  if (view.GetSize() >= 0 && view.NumProperties() > 0) FillAndCheck(view, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxText) return 0;
  const std::string text((const char*)data, size);  // an inner NUL ends the text early
  ReparsePrintedForm(text.c_str());
  AsStorageStructure(text.c_str());
  AsReshape(text.c_str());
  return 0;
}
