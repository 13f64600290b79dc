// Handler sequences: restructuring to new descriptions (order, new, kept and dropped
// columns, nested and recursive subviews), reading stored structures (also damaged ones),
// exchanging rows and detaching from a storage.
#include "tabula/store/handler_seq.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tabula/core/view.h"
#include "tabula/store/format.h"
#include "tabula/store/persist.h"
#include "tabula/store/strategy.h"

namespace {

c4_IntProp pA("a"), pC("c"), pX("x"), pTmp("tmp");
c4_StringProp pB("b"), pName("name"), pN("n");
c4_ViewProp pSub("sub"), pKids("kids");

// Encodes each value with c4_Column::PushValue into an eight-byte scratch buffer and appends only
// the bytes the pointer moved over, so how many bytes a value takes is up to PushValue's encoding.
void Append(std::vector<t4_byte>& out, std::initializer_list<t4_i32> values) {
  for (t4_i32 v : values) {
    t4_byte buffer[8];
    t4_byte* p = buffer;
    c4_Column::PushValue(p, v);
    out.insert(out.end(), buffer, p);
  }
}

// Appends the characters without a trailing NUL; every walk that uses this writes the text's
// length as a separate value first.
void Append(std::vector<t4_byte>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

// A root sequence restructured to a description; optionally attached to a file image
// through a persist that the root owns.
class HandlerSeqTest : public testing::Test {
 protected:
  HandlerSeqTest() : strategy_(4096) {}
  // Releases the one reference MakeRoot took, if a root was ever made.
  ~HandlerSeqTest() override {
    if (root_ != nullptr) root_->DecRef();
  }

  // With inFile the root gets a persist over strategy_, otherwise it has none. A null structure
  // leaves the root without fields so that Prepare can define it from a stored walk. This
  // overwrites root_ without releasing it, so a caller making a second root must DecRef the first,
  // as the damaged-walk loop does.
  c4_HandlerSeq& MakeRoot(const char* structure, bool inFile = false) {
    root_ = new c4_HandlerSeq(inFile ? new c4_Persist(strategy_, false, 0) : nullptr);
    root_->IncRef();
    root_->DefineRoot();
    if (structure != nullptr) {
      EXPECT_TRUE(Restructure(structure));
    }
    return *root_;
  }

  // A parse failure returns false before the root is touched, so the root keeps its old
  // description.
  bool Restructure(const char* structure) {
    c4_Field* field = c4_Field::ParseStructure(structure);
    if (field == nullptr) return false;
    return root_->Restructure(*field, false);
  }

  // Top-level views are the subviews held in the root's only row, so the row index is always 0 and
  // column picks the view.
  c4_View TopView(int column) { return c4_View(root_->SubEntry(column, 0)); }

  // The first top-level view of a new root, holding one row with prop = value.
  template <typename P, typename T>
  c4_View FirstViewWith(const char* structure, const P& prop, T value) {
    MakeRoot(structure);
    c4_View v = TopView(0);
    c4_Row row;
    prop(row) = value;
    v.Add(row);
    return v;
  }

  // The cast holds for the views taken from these roots, whose sequences are handler sequences.
  c4_HandlerSeq& Seq(const c4_View& view) { return *static_cast<c4_HandlerSeq*>(view.Sequence()); }

  c4_StreamStrategy strategy_;
  c4_HandlerSeq* root_ = nullptr;
};

// Walks every property of the view, including columns kept beyond its description, which is how
// the tests see unlisted columns.
std::vector<std::string> ColumnNames(const c4_View& view) {
  std::vector<std::string> names;
  for (int i = 0; i < view.NumProperties(); ++i) names.push_back(view.NthProperty(i).Name());
  return names;
}

TEST_F(HandlerSeqTest, RootHasOneRowAndDescribesItsViews) {
  c4_HandlerSeq& root = MakeRoot("v[a:I,b:S],w[x:I]");
  EXPECT_TRUE(root.IsRoot());
  EXPECT_EQ(root.NumRows(), 1);
  EXPECT_EQ(root.NumFields(), 2);
  EXPECT_TRUE(root.IsNested(0));
  EXPECT_STREQ(root.Description(), "v[a:I,b:S],w[x:I]");
  c4_View v = TopView(0);
  EXPECT_STREQ(v.Description(), "a:I,b:S");
  EXPECT_EQ(Seq(v).Parent(), &root);
  EXPECT_EQ(Seq(v).Definition(), &root.Field(0));
}

TEST_F(HandlerSeqTest, ReorderingKeepsUnlistedColumnsAfterTheListedOnes) {
  MakeRoot("v[a:I,b:S,c:I]");
  c4_View v = TopView(0);
  c4_Row row;
  pA(row) = 1;
  pB(row) = "one";
  pC(row) = 3;
  v.Add(row);
  c4_Handler* b = &Seq(v).NthHandler(1);

  // b is not listed, so it stays as a third column after c and a with the very same handler.
  // NumFields counts only the two described columns, while NumProperties counts three.
  ASSERT_TRUE(Restructure("v[c:I,a:I]"));
  EXPECT_EQ(ColumnNames(v), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(Seq(v).NumFields(), 2);
  EXPECT_EQ(&Seq(v).NthHandler(2), b);
  EXPECT_EQ((int)pC(v[0]), 3);
  EXPECT_EQ((int)pA(v[0]), 1);
  EXPECT_STREQ(pB(v[0]), "one");
  EXPECT_STREQ(v.Description(), "c:I,a:I");
}

TEST_F(HandlerSeqTest, AddedColumnGetsClearedValuesForEveryRow) {
  MakeRoot("v[a:I]");
  c4_View v = TopView(0);
  for (int i = 0; i < 5; ++i) {
    c4_Row row;
    pA(row) = i + 10;
    v.Add(row);
  }
  // The five rows already present get an empty text for n and an empty subview for sub.
  ASSERT_TRUE(Restructure("v[a:I,n:S,sub[x:I]]"));
  ASSERT_EQ(v.GetSize(), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ((int)pA(v[i]), i + 10);
    EXPECT_STREQ(pN(v[i]), "");
    EXPECT_EQ(c4_View(pSub(v[i])).GetSize(), 0);
  }
}

TEST_F(HandlerSeqTest, RenamingInLetterCaseKeepsTheHandler) {
  c4_View v = FirstViewWith("v[Name:S]", pName, "kept");
  c4_Handler* before = &Seq(v).NthHandler(0);
  // Names that differ only in letter case count as the same column, so the handler and its data
  // stay.
  ASSERT_TRUE(Restructure("v[NAME:S]"));
  EXPECT_EQ(&Seq(v).NthHandler(0), before);
  EXPECT_STREQ(pName(v[0]), "kept");
}

TEST_F(HandlerSeqTest, ChangedLetterKeepsDataAndTheDescriptionFollowsIt) {
  c4_View v = FirstViewWith("v[a:I]", pA, 42);
  // Asking for a:S over an int column keeps the int handler, so 42 still reads as an int.
  ASSERT_TRUE(Restructure("v[a:S]"));
  EXPECT_EQ((int)pA(v[0]), 42);
  // What a commit writes must be what the description says.
  EXPECT_STREQ(v.Description(), "a:I");
  EXPECT_STREQ(root_->Description(), "v[a:I]");
}

TEST_F(HandlerSeqTest, UncheckedFieldIsRefusedAndChangesNothing) {
  MakeRoot("v[a:I]");
  const char* text = "[v[a:I,A:S],w:Q]";
  // Built straight from text rather than through ParseStructure, so nothing has checked it;
  // Restructure must refuse it and leave the root's description as it was.
  c4_Field bad(text);
  EXPECT_FALSE(root_->Restructure(bad, false));
  EXPECT_STREQ(root_->Description(), "v[a:I]");
}

TEST_F(HandlerSeqTest, DroppedViewKeepsItsDataButLeavesTheFieldTree) {
  c4_View v = FirstViewWith("v[a:I],w[b:S]", pA, 7);
  // With v gone from the description the root has one field but still two handlers: v's data
  // stays, and its sequence has no definition.
  ASSERT_TRUE(Restructure("w[b:S]"));
  EXPECT_EQ(root_->NumFields(), 1);
  EXPECT_EQ(root_->NumHandlers(), 2);
  EXPECT_EQ(Seq(v).Definition(), nullptr);
  EXPECT_EQ(v.GetSize(), 1);
  EXPECT_EQ((int)pA(v[0]), 7);
  EXPECT_STREQ(v.Description(), "a:I");  // now described by its columns
}

TEST_F(HandlerSeqTest, RecursiveSubviewsHaveTheEnclosingColumns) {
  // ^ makes kids repeat the columns of the view that encloses it, so every level has name and
  // kids; grandKids lies three levels below the root.
  c4_View tree = FirstViewWith("tree[name,kids[^]]", pName, "top");
  c4_View kids = pKids(tree[0]);
  EXPECT_EQ(ColumnNames(kids), (std::vector<std::string>{"name", "kids"}));
  c4_Row kid;
  pName(kid) = "leaf";
  kids.Add(kid);
  c4_View grandKids = pKids(kids[0]);
  EXPECT_EQ(ColumnNames(grandKids), (std::vector<std::string>{"name", "kids"}));
  EXPECT_STREQ(pName(kids[0]), "leaf");
  EXPECT_EQ(Seq(grandKids).Depth(), 3);
}

TEST_F(HandlerSeqTest, ExchangeMovesNestedSequencesToTheirNewOwner) {
  MakeRoot("v[a:I,sub[x:I]],w[a:I,sub[x:I]]");
  c4_View v = TopView(0), w = TopView(1);
  c4_Row row;
  pA(row) = 1;
  v.Add(row);
  pA(row) = 2;
  w.Add(row);
  c4_View vs = pSub(v[0]);
  c4_Row inner;
  pX(inner) = 99;
  vs.Add(inner);
  c4_HandlerSeq* nested = &Seq(vs);

  // The nested sequence itself moves with the row and is re-parented to w, with w's sub field as
  // its definition, while v's row gets a new empty subview.
  Seq(v).ExchangeEntries(0, Seq(w), 0);
  EXPECT_EQ((int)pA(v[0]), 2);
  EXPECT_EQ((int)pA(w[0]), 1);
  c4_View moved = pSub(w[0]);
  EXPECT_EQ(moved.Sequence(), nested);
  EXPECT_EQ(nested->Parent(), &Seq(w));
  EXPECT_EQ(nested->Definition(), &Seq(w).Field(1));
  EXPECT_EQ((int)pX(moved[0]), 99);
  c4_View other = pSub(v[0]);
  EXPECT_EQ(Seq(other).Parent(), &Seq(v));
  EXPECT_EQ(other.GetSize(), 0);
}

TEST_F(HandlerSeqTest, InMemoryDescriptionListsTheColumnsInUse) {
  // A view with no description describes itself from the properties set on its rows, in the order
  // they were first added.
  c4_View view;
  c4_Row row;
  pA(row) = 1;
  pB(row) = "x";
  c4_View sub;
  c4_Row inner;
  pX(inner) = 2;
  sub.Add(inner);
  pSub(row) = sub;
  view.Add(row);
  EXPECT_STREQ(view.Description(), "a:I,b:S,sub[x:I]");
}

// --- stored structures ------------------------------------------------------------------

TEST_F(HandlerSeqTest, PrepareWithNoRowsDefinesNothing) {
  MakeRoot("v[a:I]");
  c4_HandlerSeq& v = Seq(TopView(0));
  // The row count is set before Prepare so the test can see that a walk of two zeros leaves it at
  // 3 and is read to its end.
  v.SetNumRows(3);
  std::vector<t4_byte> bytes;
  Append(bytes, {0, 0});
  c4_ReadCursor cursor(bytes.data(), bytes.data() + bytes.size());
  EXPECT_TRUE(v.Prepare(&cursor, false));
  EXPECT_EQ(v.NumRows(), 3);
  EXPECT_EQ(cursor.Remaining(), 0);
}

TEST_F(HandlerSeqTest, PrepareReadsDescriptionRowsAndNestedStructures) {
  // Nested structure of v's only row: 2 rows, a = 5, 6 (8 bits), s = "hi", "yo".
  strategy_.DataWrite(200, "\x05\x06", 2);
  strategy_.DataWrite(300, "hi\0yo\0", 6);
  strategy_.DataWrite(400, "\x33", 1);
  std::vector<t4_byte> nested;
  Append(nested, {0, 2, 2, 200, 6, 300, 1, 400, 0});
  strategy_.DataWrite(100, nested.data(), (int)nested.size());

  // The top-level walk gives the description's length and text, then one row, then the size and
  // file position at which v's nested structure was written above.
  const std::string description = "v[a:I,s:S]";
  std::vector<t4_byte> walk;
  Append(walk, {0, (t4_i32)description.size()});
  Append(walk, description);
  Append(walk, {1, (t4_i32)nested.size(), 100});

  c4_HandlerSeq& root = MakeRoot(nullptr, true);
  c4_ReadCursor cursor(walk.data(), walk.data() + walk.size());
  // The root's description comes from the walk alone, since MakeRoot was given no structure.
  ASSERT_TRUE(root.Prepare(&cursor, true));
  EXPECT_EQ(cursor.Remaining(), 0);
  EXPECT_STREQ(root.Description(), "v[a:I,s:S]");
  c4_View v = TopView(0);
  c4_StringProp pS("s");
  ASSERT_EQ(v.GetSize(), 2);
  EXPECT_EQ((int)pA(v[0]), 5);
  EXPECT_EQ((int)pA(v[1]), 6);
  EXPECT_STREQ(pS(v[0]), "hi");
  EXPECT_STREQ(pS(v[1]), "yo");
}

struct DamagedWalk {
  const char* what;
  std::vector<t4_i32> before;
  std::string description;
  std::vector<t4_i32> after;
};

TEST_F(HandlerSeqTest, DamagedStructuresAreRefusedAndLeaveNoRows) {
  const DamagedWalk cases[] = {
      {"unknown type letter", {0, 6}, "v[a:Q]", {1, 0}},
      {"duplicate names", {0, 8}, "v[a,A:I]", {1, 0}},
      {"recursion at top level", {0, 3}, "^,v", {1, 0}},
      {"description runs past the end", {0, 40}, "v[a:I]", {}},
      {"negative description length", {0, -3}, "", {1}},
      {"NUL inside the description", {0, 6}, std::string("v[a\0I]", 6), {1, 0}},
      {"negative row count", {0, 6}, "v[a:I]", {-1}},
      {"absurd row count", {0, 6}, "v[a:I]", {1 << 30}},
      {"column references missing", {0, 6}, "v[a:I]", {1}},
  };
  for (const DamagedWalk& c : cases) {
    std::vector<t4_byte> walk;
    for (t4_i32 v : c.before) Append(walk, {v});
    Append(walk, c.description);
    for (t4_i32 v : c.after) Append(walk, {v});
    // Each case needs a fresh root, and MakeRoot would overwrite root_ without releasing the
    // previous one.
    if (root_ != nullptr) root_->DecRef();
    c4_HandlerSeq& root = MakeRoot(nullptr, true);
    c4_ReadCursor cursor(walk.data(), walk.data() + walk.size());
    EXPECT_FALSE(root.Prepare(&cursor, true)) << c.what;
    EXPECT_TRUE(cursor.damaged) << c.what;
    // A refused walk must leave the root with no rows, not with a partly read structure.
    EXPECT_EQ(root.NumRows(), 0) << c.what;
  }
}

TEST_F(HandlerSeqTest, DamagedNestedStructureLeavesRowsWithoutSubview) {
  std::vector<t4_byte> nested;
  Append(nested, {0, 1, 1});  // one row of a:I, but the column reference is cut short
  strategy_.DataWrite(100, nested.data(), (int)nested.size());
  std::vector<t4_byte> walk;
  Append(walk, {0, 6});
  Append(walk, "v[a:I]");
  Append(walk, {1, (t4_i32)nested.size(), 100});
  c4_HandlerSeq& root = MakeRoot(nullptr, true);
  c4_ReadCursor cursor(walk.data(), walk.data() + walk.size());
  // Only the top-level walk is read here, and it is whole, so Prepare succeeds; the cut-short
  // nested structure is found once v is used.
  ASSERT_TRUE(root.Prepare(&cursor, true));  // nested structures are read on first use
  c4_View v = TopView(0);
  // Reading v meets the damaged nested structure and yields no rows, and the subview handler then
  // reports the damage.
  EXPECT_EQ(v.GetSize(), 0);
  auto* handler = dynamic_cast<c4_FormatV*>(&root.NthHandler(0));
  ASSERT_NE(handler, nullptr);
  EXPECT_TRUE(handler->IsDamaged());
}

TEST_F(HandlerSeqTest, DetachingFromStorageDropsColumnsBeyondTheDescription) {
  MakeRoot("v[a:I]", true);
  c4_View v = TopView(0);
  c4_Row row;
  pA(row) = 5;
  pTmp(row) = 6;
  v.Add(row);
  EXPECT_EQ(v.NumProperties(), 2);
  // With false the persist stays attached, but tmp, which the description does not list, is
  // dropped while a keeps its value.
  root_->DetachFromStorage(false);
  EXPECT_EQ(ColumnNames(v), (std::vector<std::string>{"a"}));
  EXPECT_EQ((int)pA(v[0]), 5);
  c4_Persist* persist = root_->Persist();
  ASSERT_NE(persist, nullptr);

  // With true both the root and v's sequence lose the persist, and v has no properties left.
  root_->DetachFromStorage(true);
  EXPECT_EQ(v.NumProperties(), 0);
  EXPECT_EQ(Seq(v).Persist(), nullptr);
  EXPECT_EQ(root_->Persist(), nullptr);
  // The test deletes the persist itself because, after the detach, the root no longer refers to
  // it.
  delete persist;  // the root no longer refers to it
}

}  // namespace
