// The column cache of handler sequences: a handler sequence trusts its cached column of
// each property without asking the handlers again, so every change that moves or drops
// one of its columns must clear the cache. Each case reads cells (filling the cache),
// changes the columns and reads again; a stale entry would read the wrong column or one
// past the last.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tabula/core/view.h"
#include "tabula/store/field.h"
#include "tabula/store/handler_seq.h"
#include "tabula/store/persist.h"
#include "tabula/store/strategy.h"

namespace {

c4_IntProp pA("cache_a"), pC("cache_c"), pTmp("cache_tmp");
c4_StringProp pB("cache_b");

// A root over an in-memory file image, with one top-level view "v".
class HandlerSeqCacheTest : public testing::Test {
 public:
  HandlerSeqCacheTest() : strategy_(4096) {
    root_ = new c4_HandlerSeq(new c4_Persist(strategy_, false, 0));
    root_->IncRef();
    root_->DefineRoot();
    EXPECT_TRUE(Restructure("v[cache_a:I,cache_b:S,cache_c:I]"));
    view_ = c4_View(root_->SubEntry(0, 0));
    c4_Row row;
    pA(row) = 1;
    pB(row) = "two";
    pC(row) = 3;
    pTmp(row) = 4;  // a column beyond the description
    view_.Add(row);
  }
  ~HandlerSeqCacheTest() override {
    view_ = c4_View();
    root_->DecRef();
  }

  bool Restructure(const char* structure) {
    c4_Field* field = c4_Field::ParseStructure(structure);
    return field != nullptr && root_->Restructure(*field, false);
  }

  c4_StreamStrategy strategy_;
  c4_HandlerSeq* root_;
  c4_View view_;
};

TEST_F(HandlerSeqCacheTest, CellsFollowTheirColumnsThroughEveryColumnChange) {
  struct Change {
    const char* what;
    std::function<void(HandlerSeqCacheTest&)> apply;
    bool keepsTmp;
  };
  const Change changes[] = {
      {"reorder",
       [](HandlerSeqCacheTest& t) { EXPECT_TRUE(t.Restructure("v[cache_c:I,cache_a:I]")); }, true},
      {"insert in front",
       [](HandlerSeqCacheTest& t) {
         EXPECT_TRUE(t.Restructure("v[n:S,cache_b:S,cache_a:I,cache_c:I]"));
       },
       true},
      {"drop unstored", [](HandlerSeqCacheTest& t) { t.root_->DetachFromStorage(false); }, false},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    // Every cell is read once before the change, so every column is cached.
    ASSERT_EQ((int)pTmp(view_[0]), 4);
    ASSERT_EQ((int)pA(view_[0]), 1);
    ASSERT_EQ((int)pC(view_[0]), 3);
    ASSERT_STREQ(pB(view_[0]), "two");

    change.apply(*this);
    EXPECT_EQ((int)pA(view_[0]), 1);
    EXPECT_STREQ(pB(view_[0]), "two");
    EXPECT_EQ((int)pC(view_[0]), 3);
    EXPECT_EQ((int)pTmp(view_[0]), change.keepsTmp ? 4 : 0);
  }
}

}  // namespace
