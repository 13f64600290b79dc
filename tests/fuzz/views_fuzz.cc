// Fuzz harness: arbitrary bytes as a sequence of changes to views, to find faults in
// change notification and in the mapped views. Each operation is three bytes (what, and
// two arguments). The changes go
//   - to a plain view watched by a sort and a selection (and to the sort, which ignores them);
//   - through a blocked view, which must behave like a plain view of the same rows;
//   - through a hash view and an ordered view, which must keep one row per key.
// After every operation each view is compared with a simple model of what it must hold, and
// the structures behind the views check their own invariants (AssertValid).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tabula/core/property.h"
#include "tabula/core/view.h"
#include "tabula/views/algebra.h"
#include "tabula/views/filter.h"
#include "tabula/views/mapped.h"
#include "tabula/views/sort.h"

namespace {

typedef std::pair<int, std::string> Row;

const size_t kMaxOps = 96;
const int kKeys = 16;        // keys are small, so that they repeat
const int kSelectedKey = 3;  // the selection keeps the rows with this key
const c4_IntProp pKey("k");
const c4_StringProp pText("s");
const c4_ViewProp pBlocks("_B");

void Require(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "invariant broken: %s\n", what);
  abort();
}

c4_Row MakeRow(int key, const std::string& text) {
  c4_Row row;
  pKey(row) = key;
  pText(row) = text.c_str();
  return row;
}

// A criterion on the key alone.
c4_Row KeyRow(int key) {
  c4_Row row;
  pKey(row) = key;
  return row;
}

Row Read(const c4_View& view, int index) {
  return Row((t4_i32)pKey(view[index]), (const char*)pText(view[index]));
}

std::vector<Row> ReadAll(const c4_View& view) {
  std::vector<Row> rows;
  for (int i = 0; i < view.GetSize(); ++i) rows.push_back(Read(view, i));
  return rows;
}

// One view under test with the model it is checked against.
struct Target {
  virtual ~Target() {}
  virtual void Apply(int what, int a, int b) = 0;
  virtual void Check() = 0;
};

// A plain view with a sort and a selection that follow it.
struct Watched : Target {
  c4_View base = (pKey, pText);
  c4_View sorted = base.SortOn(c4_View(pKey));
  c4_View selected = base.Select(KeyRow(kSelectedKey));
  std::vector<Row> model;

  void Apply(int what, int a, int b) override {
    const int n = (int)model.size();
    const std::string text(1, (char)('a' + b % 4));
    switch (what % 5) {
      case 0:  // insert
        base.InsertAt(a % (n + 1), MakeRow(b % kKeys, text));
        model.insert(model.begin() + a % (n + 1), Row(b % kKeys, text));
        break;
      case 1:  // remove
        if (n == 0) return;
        base.RemoveAt(a % n);
        model.erase(model.begin() + a % n);
        break;
      case 2:  // change a key in place
        if (n == 0) return;
        pKey(base[a % n]) = b % kKeys;
        model[a % n].first = b % kKeys;
        break;
      case 3:  // a sort is read-only: a change through it is ignored
        if (n == 0) return;
        pKey(sorted[a % n]) = b % kKeys;
        break;
      case 4:  // set the whole row
        if (n == 0) return;
        base.SetAt(a % n, MakeRow(b % kKeys, text));
        model[a % n] = Row(b % kKeys, text);
        break;
    }
  }

  void Check() override {
    dynamic_cast<c4_SortSeq&>(*sorted.Sequence()).AssertValid();
    dynamic_cast<c4_FilterSeq&>(*selected.Sequence()).AssertValid();
    Require(ReadAll(base) == model, "the base holds what was written");
    std::vector<Row> inSort = ReadAll(sorted);
    Require(inSort.size() == model.size(), "the sort has every row");
    for (size_t i = 1; i < inSort.size(); ++i)
      Require(inSort[i - 1].first <= inSort[i].first, "the sort is in order");
    std::vector<Row> expectSorted = model, gotSorted = inSort;
    std::sort(expectSorted.begin(), expectSorted.end());
    std::sort(gotSorted.begin(), gotSorted.end());
    Require(expectSorted == gotSorted, "the sort has the base's rows");
    const long keep = std::count_if(model.begin(), model.end(),
                                    [](const Row& r) { return r.first == kSelectedKey; });
    Require(selected.GetSize() == keep, "the selection has the matching rows");
    for (int i = 0; i < selected.GetSize(); ++i)
      Require(Read(selected, i).first == kSelectedKey, "the selection only matches");
  }
};

// A blocked view: positions behave as in a plain view.
struct Blocks : Target {
  c4_View table;
  c4_BlockedViewer* viewer = nullptr;  // owned by view
  c4_View view;
  std::vector<Row> model;

  // The blocked view takes its columns from the first block, so that is set up first.
  Blocks() {
    table.AddProperty(pBlocks);
    table.SetSize(1);
    c4_View first = pBlocks(table[0]);
    first.AddProperty(pKey);
    first.AddProperty(pText);
    viewer = new c4_BlockedViewer(*table.Sequence());  // as table.Blocked() makes it
    view = c4_View(viewer);
  }

  void Apply(int what, int a, int b) override {
    const int n = (int)model.size();
    const std::string text(1 + b % 3, (char)('a' + a % 4));
    switch (what % 3) {
      case 0:
        view.InsertAt(a % (n + 1), MakeRow(b, text));
        model.insert(model.begin() + a % (n + 1), Row(b, text));
        break;
      case 1:
        if (n == 0) return;
        view.RemoveAt(a % n);
        model.erase(model.begin() + a % n);
        break;
      case 2:
        if (n == 0) return;
        pText(view[a % n]) = text.c_str();
        model[a % n].second = text;
        break;
    }
  }

  void Check() override {
    viewer->AssertValid();
    Require(ReadAll(view) == model, "a blocked view holds what was written");
  }
};

// A keyed view (hash or ordered): one row per key, adding a present key overwrites it.
struct Keyed : Target {
  c4_View base = (pKey, pText);
  c4_View map;
  c4_HashViewer* hash = nullptr;  // owned by view, when hashed
  c4_View view;
  std::map<int, std::string> model;

  // The hash viewer as base.Hash(map, 1) makes it.
  explicit Keyed(bool hashed) {
    if (hashed) hash = new c4_HashViewer(*base.Sequence(), 1, map.Sequence());
    view = hashed ? c4_View(hash) : base.Ordered(1);
  }

  void Apply(int what, int a, int b) override {
    const int key = a % kKeys;
    const std::string text(1, (char)('a' + b % 8));
    if (what % 2 == 0) {
      view.Add(MakeRow(key, text));
      model[key] = text;
      return;
    }
    const int at = view.Find(KeyRow(key));
    Require((at >= 0) == (model.count(key) > 0), "a keyed view finds what it holds");
    if (at < 0) return;
    view.RemoveAt(at);
    model.erase(key);
  }

  void Check() override {
    if (hash != nullptr) hash->AssertValid();
    Require(view.GetSize() == (int)model.size(), "a keyed view has one row per key");
    for (const auto& entry : model) {
      const int at = view.Find(KeyRow(entry.first));
      Require(at >= 0, "a keyed view finds every key");
      Require(Read(view, at) == Row(entry.first, entry.second), "a key finds its row");
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Watched watched;
  Blocks blocks;
  Keyed hashed(true), ordered(false);
  Target* targets[] = {&watched, &blocks, &hashed, &ordered};
  const int count = (int)(sizeof targets / sizeof targets[0]);
  for (size_t i = 0; i + 3 <= size && i / 3 < kMaxOps; i += 3) {
    Target* target = targets[(data[i] >> 5) % count];
    target->Apply(data[i] & 31, data[i + 1], data[i + 2]);
    target->Check();
  }
  return 0;
}
