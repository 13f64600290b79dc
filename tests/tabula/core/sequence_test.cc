// Tests of the shared sequence operations over a vector-backed test sequence: column
// lookup and creation, row copies between sequences with different columns, removal and
// moves, row comparison, and the dependents with their change notification.
#include "tabula/core/sequence.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tabula/core/derived.h"
#include "tabula/core/view.h"
#include "tests/tabula/core/memory_seq.h"

namespace {

using testing_core::Held;
using testing_core::VectorHandler;
using testing_core::VectorSeq;

using Strings = std::vector<std::string>;

c4_Bytes B(const std::string& s) {
  return c4_Bytes(s.data(), (int)s.size());
}

// A sequence with one column per property and the given values, one string per row.
VectorSeq* MakeSeq(const std::vector<const c4_Property*>& props,
                   const std::vector<Strings>& columns) {
  VectorSeq* seq = new VectorSeq;
  seq->rows = columns.empty() ? 0 : (int)columns[0].size();
  for (size_t i = 0; i < props.size(); ++i) {
    VectorHandler* h = new VectorHandler(*props[i]);
    h->values = columns[i];
    h->memo.assign(columns[i].size(), false);
    seq->AddHandler(h);
  }
  return seq;
}

// Every column must hold exactly one value per row.
void ExpectConsistent(VectorSeq& seq) {
  for (int c = 0; c < seq.NumHandlers(); ++c) {
    EXPECT_EQ((int)seq.Values(c).size(), seq.NumRows()) << "column " << c;
  }
}

const std::string kZero4("\0\0\0\0", 4);

TEST(SequenceColumnsTest, PropIndexFindsCachesAndRechecks) {
  c4_IntProp a("pi_a"), b("pi_b"), missing("pi_missing");
  Held<VectorSeq> seq(MakeSeq({&a, &b}, {{}, {}}));
  EXPECT_EQ(seq->PropIndex(b.GetId()), 1);
  EXPECT_EQ(seq->PropIndex(b.GetId()), 1);
  EXPECT_EQ(seq->PropIndex(missing.GetId()), -1);
  EXPECT_EQ(seq->PropIndex(-1), -1);
  // The columns change behind the cache (as a parent's do under a derived sequence):
  // a stale entry must not be believed.
  std::swap(seq->handlers[0], seq->handlers[1]);
  EXPECT_EQ(seq->PropIndex(b.GetId()), 0);
  EXPECT_EQ(seq->PropIndex(a.GetId()), 1);
  delete seq->handlers.back();
  seq->handlers.pop_back();
  EXPECT_EQ(seq->PropIndex(a.GetId()), -1);
}

TEST(SequenceColumnsTest, SettingCreatesColumnsWithClearedRows) {
  c4_IntProp num("set_num");
  c4_StringProp text("set_text");
  Held<VectorSeq> seq(new VectorSeq);
  seq->rows = 3;
  seq->Set(1, num, B(std::string("\x05\0\0\0", 4)));
  ASSERT_EQ(seq->NumHandlers(), 1);
  EXPECT_EQ(seq->Values(0), (Strings{kZero4, std::string("\x05\0\0\0", 4), kZero4}));
  seq->Set(1, num, c4_Bytes());  // empty stores the cleared value
  seq->Set(2, text, c4_Bytes());
  EXPECT_EQ(seq->Values(0)[1], kZero4);
  EXPECT_EQ(seq->Values(1),
            (Strings{std::string(1, '\0'), std::string(1, '\0'), std::string(1, '\0')}));
  c4_Bytes out;
  EXPECT_TRUE(seq->Get(1, num.GetId(), out));
  EXPECT_EQ(out.Size(), 4);
  EXPECT_EQ(seq->ItemSize(0, text.GetId()), 1);
  EXPECT_EQ(seq->ItemSize(0, c4_IntProp("set_none").GetId()), -1);
  ExpectConsistent(*seq);
}

class RowCopyTest : public ::testing::Test {
 protected:
  c4_StringProp a{"copy_a"}, b{"copy_b"}, c{"copy_c"};
};

// The source has a column this sequence lacks and lacks one this sequence has: every
// column must still end with one value per row, the missing ones cleared.
TEST_F(RowCopyTest, InsertFromDifferentColumns) {
  Held<VectorSeq> dest(MakeSeq({&a, &b}, {{"a0", "a1"}, {"b0", "b1"}}));
  Held<VectorSeq> src(MakeSeq({&a, &c}, {{"A"}, {"C"}}));
  dest->InsertAt(1, c4_Cursor(*src, 0), 2);
  ASSERT_EQ(dest->NumHandlers(), 3);
  EXPECT_EQ(dest->NumRows(), 4);
  ExpectConsistent(*dest);
  const std::string nul(1, '\0');
  EXPECT_EQ(dest->Values(0), (Strings{"a0", "A", "A", "a1"}));
  EXPECT_EQ(dest->Values(1), (Strings{"b0", nul, nul, "b1"}));
  EXPECT_EQ(dest->Values(2), (Strings{nul, "C", "C", nul}));
}

TEST_F(RowCopyTest, SetAtClearsColumnsTheSourceLacks) {
  Held<VectorSeq> dest(MakeSeq({&a, &b}, {{"a0", "a1"}, {"b0", "b1"}}));
  Held<VectorSeq> src(MakeSeq({&c}, {{"C"}}));
  dest->SetAt(0, c4_Cursor(*src, 0));
  ExpectConsistent(*dest);
  const std::string nul(1, '\0');
  EXPECT_EQ(dest->Values(0), (Strings{nul, "a1"}));
  EXPECT_EQ(dest->Values(1), (Strings{nul, "b1"}));
  EXPECT_EQ(dest->Values(2), (Strings{"C", nul}));
}

// Copying a row of the same sequence before itself: the value read must survive the
// insertion into its own column, small or large.
TEST_F(RowCopyTest, InsertOwnRow) {
  const std::string large = "a value longer than the small buffer";
  Held<VectorSeq> seq(MakeSeq({&a, &b}, {{"x", large}, {large, "y"}}));
  seq->InsertAt(0, c4_Cursor(*seq, 1), 1);
  seq->SetAt(1, c4_Cursor(*seq, 2));
  EXPECT_EQ(seq->Values(0), (Strings{large, large, large}));
  EXPECT_EQ(seq->Values(1), (Strings{"y", "y", "y"}));
}

// Subview values are set row by row after inserting cleared rows, so that the subview
// handler gives each new row a copy of its own.
TEST_F(RowCopyTest, SubviewsAreSetPerRow) {
  c4_ViewProp sub("copy_sub");
  Held<VectorSeq> dest(MakeSeq({&sub}, {{"p0"}}));
  Held<VectorSeq> src(MakeSeq({&sub}, {{"p1"}}));
  dest->InsertAt(1, c4_Cursor(*src, 0), 3);
  EXPECT_EQ(dest->Column(0).sets, 3);
  EXPECT_EQ(dest->Values(0), (Strings{"p0", "p1", "p1", "p1"}));
}

TEST(SequenceRowsTest, RemoveAt) {
  c4_StringProp p("rm_p"), q("rm_q");
  Held<VectorSeq> seq(MakeSeq({&p, &q}, {{"0", "1", "2", "3"}, {"a", "b", "c", "d"}}));
  seq->RemoveAt(1, 2);
  EXPECT_EQ(seq->Values(0), (Strings{"0", "3"}));
  EXPECT_EQ(seq->Values(1), (Strings{"a", "d"}));
  EXPECT_EQ(seq->NumRows(), 2);
}

TEST(SequenceRowsTest, Move) {
  struct Case {
    int from, to;
    Strings want;
  };
  const Case cases[] = {
      {2, 5, {"A", "B", "D", "E", "C", "F"}}, {5, 2, {"A", "B", "F", "C", "D", "E"}},
      {0, 6, {"B", "C", "D", "E", "F", "A"}}, {3, 3, {"A", "B", "C", "D", "E", "F"}},
      {1, 0, {"B", "A", "C", "D", "E", "F"}},
  };
  c4_StringProp p("move_p");
  c4_ViewProp sub("move_sub");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
    Strings rows = {"A", "B", "C", "D", "E", "F"};
    Held<VectorSeq> seq(MakeSeq({&p, &sub}, {rows, rows}));
    seq->Move(c.from, c.to);
    EXPECT_EQ(seq->Values(0), c.want);
    EXPECT_EQ(seq->Values(1), c.want);  // a subview column moves its values too
    ExpectConsistent(*seq);
  }
}

TEST(SequenceRowsTest, ResizeAddsClearedRowsAndRemoves) {
  c4_IntProp n("resize_n");
  Held<VectorSeq> seq(MakeSeq({&n}, {{std::string("\1\0\0\0", 4)}}));
  seq->Resize(3);
  EXPECT_EQ(seq->Values(0), (Strings{std::string("\1\0\0\0", 4), kZero4, kZero4}));
  seq->Resize(1);
  EXPECT_EQ(seq->NumRows(), 1);
  ExpectConsistent(*seq);
  Held<VectorSeq> bare(new VectorSeq);
  bare->Resize(7);
  EXPECT_EQ(bare->NumRows(), 7);
}

TEST(SequenceRowsTest, CompareUsesClearedValuesForMissingProperties) {
  c4_IntProp n("cmp_n");
  c4_StringProp s("cmp_s");
  Held<VectorSeq> seq(MakeSeq({&n, &s}, {{kZero4, std::string("\5\0\0\0", 4)},
                                         {std::string(1, '\0'), std::string(1, '\0')}}));
  Held<VectorSeq> other(MakeSeq({&s}, {{std::string(1, '\0')}}));
  EXPECT_EQ(seq->Compare(0, c4_Cursor(*other, 0)), 0);
  EXPECT_GT(seq->Compare(1, c4_Cursor(*other, 0)), 0);
  other->Column(0).values[0] = std::string("b\0", 2);
  EXPECT_LT(seq->Compare(0, c4_Cursor(*other, 0)), 0);
}

// A derived sequence that writes every notification it sees into a shared log.
class LoggingSeq : public c4_DerivedSeq {
 public:
  LoggingSeq(c4_Sequence& parent, const char* name, std::vector<std::string>& log)
      : c4_DerivedSeq(parent), _name(name), _log(log) {}

  c4_Notifier* PreChange(c4_Notifier& nf) override {
    _log.push_back("pre " + _name + " " + std::to_string(nf.Type()) + " " + Peek());
    return c4_DerivedSeq::PreChange(nf);
  }
  void PostChange(c4_Notifier& nf) override {
    _log.push_back("post " + _name + " " + std::to_string(nf.Type()) + " " + Peek());
  }

 private:
  // The first column's first row, to show whether the change has happened yet.
  std::string Peek() {
    c4_Bytes value;
    if (NumRows() == 0 || !Get(0, NthPropId(0), value)) return "-";
    return VectorHandler::Str(value);
  }

  std::string _name;
  std::vector<std::string>& _log;
};

class NotificationTest : public ::testing::Test {
 protected:
  NotificationTest() : base(MakeSeq({&p}, {{"old", "x"}})) {}

  std::vector<std::string> log;
  c4_StringProp p{"nf_p"};
  Held<VectorSeq> base;
};

// Each dependent hears its pre-change before the origin changes, in list order and with
// its own dependents right after it; post-changes come after the change in the same order.
TEST_F(NotificationTest, OrderAndTiming) {
  Held<LoggingSeq> d1(new LoggingSeq(*base, "d1", log));
  Held<LoggingSeq> d2(new LoggingSeq(*base, "d2", log));
  Held<LoggingSeq> d3(new LoggingSeq(*d1, "d3", log));
  base->Set(0, p, B("new"));
  const std::string kSet = std::to_string(c4_Notifier::kSet);
  EXPECT_EQ(log, (Strings{"pre d1 " + kSet + " old", "pre d3 " + kSet + " old",
                          "pre d2 " + kSet + " old", "post d1 " + kSet + " new",
                          "post d3 " + kSet + " new", "post d2 " + kSet + " new"}));
}

TEST_F(NotificationTest, EveryRowOperationIsAnnounced) {
  Held<LoggingSeq> d1(new LoggingSeq(*base, "d1", log));
  Held<VectorSeq> src(MakeSeq({&p}, {{"src"}}));
  base->SetAt(1, c4_Cursor(*src, 0));
  base->InsertAt(0, c4_Cursor(*src, 0), 2);
  base->RemoveAt(0, 1);
  base->Move(0, 2);
  std::vector<int> kinds;
  for (const std::string& line : log) {
    if (line.compare(0, 4, "post") == 0) kinds.push_back(line[8] - '0');
  }
  EXPECT_EQ(kinds, (std::vector<int>{c4_Notifier::kSetAt, c4_Notifier::kInsertAt,
                                     c4_Notifier::kRemoveAt, c4_Notifier::kMove}));
}

// Every kind of change moves the count of the sequence that changed; reads do not.
TEST_F(NotificationTest, EveryChangeIsCounted) {
  Held<LoggingSeq> derived(new LoggingSeq(*base, "derived", log));
  Held<VectorSeq> src(MakeSeq({&p}, {{"src"}}));
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"Set", [&] { base->Set(0, p, B("set")); }},
      {"SetAt", [&] { base->SetAt(1, c4_Cursor(*src, 0)); }},
      {"InsertAt", [&] { base->InsertAt(0, c4_Cursor(*src, 0), 2); }},
      {"RemoveAt", [&] { base->RemoveAt(0, 1); }},
      {"Move", [&] { base->Move(0, 2); }},
      {"Resize", [&] { base->Resize(1); }},
  };
  for (const auto& change : changes) {
    const t4_i64 before = base->NumChanges();
    change.second();
    EXPECT_GT(base->NumChanges(), before) << change.first;
  }
  const t4_i64 after = base->NumChanges();
  c4_Bytes value;
  base->Get(0, p.GetId(), value);
  derived->Get(0, p.GetId(), value);
  EXPECT_EQ(base->NumChanges(), after);

  // Rows without columns change without a notifier.
  Held<VectorSeq> bare(MakeSeq({}, {}));
  bare->Resize(3);
  EXPECT_GT(bare->NumChanges(), 0);
}

TEST_F(NotificationTest, DerivedSequenceForwardsToItsParent) {
  Held<LoggingSeq> d1(new LoggingSeq(*base, "d1", log));
  EXPECT_EQ(d1->NumRows(), 2);
  EXPECT_EQ(base->NumRefs(), 2);  // the holder and the dependent
  c4_StringProp q("nf_q");
  d1->Set(1, q, B("via d1"));  // the column is created in the parent
  ASSERT_EQ(base->NumHandlers(), 2);
  EXPECT_EQ(base->Values(1)[1], "via d1");
  EXPECT_EQ(d1->RemapIndex(1, &*d1), 1);
  EXPECT_EQ(d1->RemapIndex(1, &*base), 1);
  EXPECT_EQ(d1->HandlerContext(0), &*base);
}

TEST_F(NotificationTest, DependentsListRemovalOrder) {
  Held<LoggingSeq> first(new LoggingSeq(*base, "first", log));
  Held<LoggingSeq> second(new LoggingSeq(*base, "second", log));
  Held<LoggingSeq>* third = new Held<LoggingSeq>(new LoggingSeq(*base, "third", log));
  c4_Dependencies* deps = base->GetDependencies();
  ASSERT_NE(deps, nullptr);

  // Removing the first entry moves the last into its place.
  deps->Remove(&*first);
  EXPECT_EQ(deps->GetAt(0), &**third);
  EXPECT_EQ(deps->GetAt(1), &*second);
  deps->Add(&*first);  // restore, so destruction detaches it properly

  // Detaching a sequence that is not attached changes nothing, counts included.
  int refs = base->NumRefs();
  base->Detach(&*base);
  EXPECT_EQ(base->NumRefs(), refs);
  EXPECT_EQ(deps->NumDependencies(), 3);
  delete third;
  EXPECT_EQ(base->NumRefs(), refs - 1);
}

TEST_F(NotificationTest, LastDetachFreesTheList) {
  {
    Held<LoggingSeq> only(new LoggingSeq(*base, "only", log));
    EXPECT_NE(base->GetDependencies(), nullptr);
  }
  EXPECT_EQ(base->GetDependencies(), nullptr);
  base->Set(0, p, B("quiet"));
  EXPECT_TRUE(log.empty());
}

TEST(DependenciesTest, RemoveUnknownKeepsList) {
  c4_Dependencies deps;
  int x, y;
  deps.Add((c4_Sequence*)&x);
  EXPECT_TRUE(deps.Remove((c4_Sequence*)&y));
  EXPECT_EQ(deps.NumDependencies(), 1);
  EXPECT_FALSE(deps.Remove((c4_Sequence*)&x));
  EXPECT_EQ(deps.NumDependencies(), 0);
}

}  // namespace
