// Tests of properties (the process-wide name registry and its use counts) and of value
// references: typed reads and writes, defaults for absent columns, cell equality, and
// partial access to byte values, both through the whole value and in a memo column.
#include "tabula/core/property.h"

#include <gtest/gtest.h>

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tabula/core/view.h"
#include "tests/tabula/core/memory_seq.h"

namespace {

using testing_core::Held;
using testing_core::VectorSeq;

TEST(PropertyRegistryTest, NamesMatchIgnoringCaseAndType) {
  c4_IntProp a("RegName");
  c4_StringProp b("REGNAME");
  c4_IntProp other("RegNamf");  // same first letter, different name
  EXPECT_EQ(a.GetId(), b.GetId());
  EXPECT_NE(a.GetId(), other.GetId());
  EXPECT_STREQ(a.Name(), "RegName");
  EXPECT_STREQ(b.Name(), "RegName");
  EXPECT_EQ(a.Type(), 'I');
  EXPECT_EQ(b.Type(), 'S');
  EXPECT_EQ(a.Refs(0), 2);
}

TEST(PropertyRegistryTest, FreedIdsAreReusedAndRevived) {
  auto first = std::make_unique<c4_Property>('I', "reuse_first");
  auto second = std::make_unique<c4_Property>('I', "reuse_second");
  c4_Property third('I', "reuse_third");
  int freed = second->GetId();
  second.reset();

  // The old name comes back to its own slot while no other name has taken it.
  c4_Property revived('S', "REUSE_SECOND");
  EXPECT_EQ(revived.GetId(), freed);
  EXPECT_EQ(revived.Refs(0), 1);
  EXPECT_STREQ(revived.Name(), "reuse_second");

  // A new name takes the lowest free slot, replacing the stale name.
  int freedFirst = first->GetId();
  first.reset();
  c4_Property fresh('I', "reuse_fresh");
  EXPECT_EQ(fresh.GetId(), freedFirst);
  EXPECT_STREQ(fresh.Name(), "reuse_fresh");
}

TEST(PropertyRegistryTest, CopiesAndAssignmentsCountUses) {
  c4_Property p('I', "count_p");
  c4_Property q('D', "count_q");
  {
    c4_Property copy(p);
    EXPECT_EQ(copy.GetId(), p.GetId());
    EXPECT_EQ(p.Refs(0), 2);
    copy = q;
    EXPECT_EQ(p.Refs(0), 1);
    EXPECT_EQ(q.Refs(0), 2);
    EXPECT_EQ(copy.Type(), 'D');
    c4_Property& same = copy;
    copy = same;
    EXPECT_EQ(q.Refs(0), 2);
  }
  EXPECT_EQ(q.Refs(0), 1);
}

// With every id held by a live property, a further name gets no id instead of a wrapped
// 16-bit one that would alias another column; sequences treat it as no column at all.
TEST(PropertyRegistryTest, FullRegistryRefusesNewNames) {
  std::vector<std::unique_ptr<c4_Property>> live;
  std::string name = "?full";
  for (int i = 0;; ++i) {
    name[0] = (char)('0' + i % 64);  // varied first letters keep the scan quick
    name.replace(1, std::string::npos, std::to_string(i));
    live.emplace_back(new c4_Property('I', name.c_str()));
    if (!live.back()->IsValid()) break;
    ASSERT_LT(i, 40000);
  }
  const c4_Property& refused = *live.back();
  EXPECT_EQ(refused.GetId(), c4_Property::kNoId);
  EXPECT_STREQ(refused.Name(), "");
  EXPECT_EQ(refused.Refs(0), 0);
  EXPECT_EQ(live[live.size() - 2]->GetId(), 32767);

  Held<VectorSeq> seq(new VectorSeq);
  seq->rows = 1;
  int value = 5;
  seq->Set(0, refused, c4_Bytes(&value, 4));
  EXPECT_EQ(seq->NumHandlers(), 0);
  c4_Bytes out;
  EXPECT_FALSE(seq->Get(0, refused.GetId(), out));

  live.clear();
  c4_Property after('I', "after_full");
  EXPECT_TRUE(after.IsValid());
}

// The registry is process-wide and the other tests of this binary leave names and free
// slots in it, so exact ids are checked in a child process that starts from an empty
// registry (its statics are never destroyed: the child ends with _exit). body returns the
// empty string, or a description of the first mismatch, which the child prints.
void ExpectInFreshRegistry(const std::function<std::string()>& body) {
  EXPECT_EXIT(
      {
        c4_Property::CleanupInternalData();
        const std::string failure = body();
        fputs(failure.c_str(), stderr);
        _exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// One step of a registry scenario: '+' makes a property of name and expects id (and the
// registered name), '-' destroys the newest live property made with exactly that name.
struct RegistryStep {
  char op;
  const char* name;
  int id;
  const char* registered;
};

RegistryStep Drop(const char* name) {
  return {'-', name, -1, ""};
}

struct RegistryCase {
  const char* what;
  std::vector<RegistryStep> steps;
};

std::string RunScenario(const RegistryCase& c) {
  std::vector<std::pair<std::string, std::unique_ptr<c4_Property>>> live;
  for (const RegistryStep& step : c.steps) {
    if (step.op == '-') {
      auto it = std::find_if(live.rbegin(), live.rend(),
                             [&](const auto& p) { return p.first == step.name; });
      if (it == live.rend()) return std::string(c.what) + ": nothing to destroy";
      live.erase(std::next(it).base());
      continue;
    }
    live.emplace_back(step.name, std::make_unique<c4_Property>('I', step.name));
    const c4_Property& p = *live.back().second;
    if (p.GetId() != step.id || strcmp(p.Name(), step.registered) != 0) {
      return std::string(c.what) + ": '" + step.name + "' got id " + std::to_string(p.GetId()) +
             " named '" + p.Name() + "'";
    }
  }
  return "";
}

TEST(PropertyRegistryTest, IdsFollowTheClaimRule) {
  const std::vector<RegistryCase> cases = {
      {"case variants share one id",
       {{'+', "Name", 0, "Name"},
        {'+', "NAME", 0, "Name"},
        {'+', "other", 1, "other"},
        {'+', "nAmE", 0, "Name"}}},
      {"a freed slot comes back to its old name",
       {{'+', "a", 0, "a"}, {'+', "b", 1, "b"}, Drop("b"), {'+', "B", 1, "b"}}},
      {"a new name takes the lowest free slot",
       {{'+', "a", 0, "a"},
        {'+', "b", 1, "b"},
        {'+', "c", 2, "c"},
        Drop("c"),
        Drop("a"),
        {'+', "d", 0, "d"},
        {'+', "e", 2, "e"},
        {'+', "f", 3, "f"}}},
      {"a reused slot forgets its old name",
       {{'+', "a", 0, "a"}, Drop("a"), {'+', "b", 0, "b"}, {'+', "A", 1, "A"}}},
      {"a slot freed twice over is still found under its name",
       {{'+', "x", 0, "x"}, {'+', "X", 0, "x"}, Drop("x"), Drop("X"), {'+', "x", 0, "x"}}},
      // Names that pass the first-letter pre-test, or differ only outside ASCII, are
      // different names; so are the empty name and a name that merely extends another.
      {"look-alikes are different names",
       {{'+', "@x", 0, "@x"},
        {'+', "`x", 1, "`x"},
        {'+', "[a", 2, "[a"},
        {'+', "{a", 3, "{a"},
        {'+', "\xc3\xa9t\xc3\xa9", 4, "\xc3\xa9t\xc3\xa9"},
        {'+', "\xc3\x89T\xc3\x89", 5, "\xc3\x89T\xc3\x89"},
        {'+', "", 6, ""},
        {'+', "", 6, ""},
        {'+', "ab", 7, "ab"},
        {'+', "AB ", 8, "AB "},
        {'+', "aB", 7, "ab"}}},
  };
  for (const RegistryCase& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectInFreshRegistry([&] { return RunScenario(c); });
  }
}

// At the id limit a new name gets kNoId; a slot freed anywhere is found at once, and a
// name whose slot is still held (or freed but not reused) keeps finding it.
TEST(PropertyRegistryTest, IdLimitWithFreedSlots) {
  ExpectInFreshRegistry([] {
    std::vector<std::unique_ptr<c4_Property>> live;
    for (int i = 0; i < 32768; ++i) {
      live.emplace_back(new c4_Property('I', ("n" + std::to_string(i)).c_str()));
      if (live.back()->GetId() != i) return "id " + std::to_string(i) + " not given in order";
    }
    c4_Property refused('I', "one_too_many");
    if (refused.GetId() != c4_Property::kNoId) return std::string("no kNoId at the limit");
    if (c4_Property('S', "N20000").GetId() != 20000) return std::string("held name not found");
    live[31000].reset();
    live[12345].reset();
    if (c4_Property('I', "N31000").GetId() != 31000) return std::string("freed name not found");
    c4_Property taker('I', "taker");
    if (taker.GetId() != 12345) return "taker got " + std::to_string(taker.GetId());
    c4_Property second('I', "second");
    if (second.GetId() != 31000) return "second got " + std::to_string(second.GetId());
    if (c4_Property('I', "third").GetId() != c4_Property::kNoId) return std::string("no room");
    if (c4_Property('I', "n12345").GetId() != c4_Property::kNoId) {
      return std::string("a reused slot still answers to its old name");
    }
    return std::string();
  });
}

// The claim rule as a plain scan of the two arrays, for the model run below.
struct ScanRegistry {
  std::vector<std::string> names;
  std::vector<int> counts;

  int Claim(const std::string& name) {
    for (int id = (int)names.size() - 1; id >= 0; --id) {
      if (strcasecmp(names[id].c_str(), name.c_str()) == 0) return id;
    }
    for (int id = 0; id < (int)names.size(); ++id) {
      if (counts[id] == 0) {
        names[id] = name;
        return id;
      }
    }
    names.push_back(name);
    counts.push_back(0);
    return (int)names.size() - 1;
  }
};

// Random making, copying, assigning and destroying of properties over a few thousand names
// (with case variants) gives the same ids, names and use counts as the plain scan, through
// index growth and many slot reuses.
TEST(PropertyRegistryTest, ModelRunAgainstPlainScan) {
  ExpectInFreshRegistry([] {
    ScanRegistry model;
    std::vector<std::unique_ptr<c4_Property>> live;
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % n;
    };
    for (int step = 0; step < 60000; ++step) {
      const uint32_t action = next(10);
      if (action < 5 || live.empty()) {
        std::string name = "p" + std::to_string(next(3000));
        if (next(2)) std::transform(name.begin(), name.end(), name.begin(), ::toupper);
        const int id = model.Claim(name);
        ++model.counts[id];
        live.emplace_back(new c4_Property('S', name.c_str()));
      } else if (action < 6) {
        live.emplace_back(new c4_Property(*live[next(live.size())]));
        ++model.counts[live.back()->GetId()];
      } else if (action < 7) {
        c4_Property& target = *live[next(live.size())];
        const c4_Property& source = *live[next(live.size())];
        --model.counts[target.GetId()];
        ++model.counts[source.GetId()];
        target = source;
      } else {
        const size_t victim = next(live.size());
        --model.counts[live[victim]->GetId()];
        live[victim] = std::move(live.back());
        live.pop_back();
      }
      if (live.empty()) continue;
      const c4_Property& p = *live[next(live.size())];
      const int id = p.GetId();
      if (id < 0 || id >= (int)model.names.size() || model.names[id] != p.Name() ||
          model.counts[id] != p.Refs(0)) {
        return "step " + std::to_string(step) + ": id " + std::to_string(id) + " '" + p.Name() +
               "' differs from the scan";
      }
    }
    return std::string();
  });
}

// A one-row test sequence with a row reference on it.
class ReferenceTest : public ::testing::Test {
 protected:
  ReferenceTest() : seq(new VectorSeq), row(c4_Cursor(*seq, 0)) { seq->rows = 2; }

  Held<VectorSeq> seq;
  c4_RowRef row;
};

TEST_F(ReferenceTest, AbsentColumnsReadAsDefaults) {
  EXPECT_EQ((t4_i32)c4_IntProp("abs_i")(row), 0);
  EXPECT_EQ((t4_i64)c4_LongProp("abs_l")(row), 0);
  EXPECT_EQ((double)c4_FloatProp("abs_f")(row), 0.0);
  EXPECT_EQ((double)c4_DoubleProp("abs_d")(row), 0.0);
  EXPECT_STREQ((const char*)c4_StringProp("abs_s")(row), "");
  EXPECT_EQ(((c4_Bytes)c4_BytesProp("abs_b")(row)).Size(), 0);
  EXPECT_EQ(c4_IntProp("abs_i")(row).GetSize(), -1);
  EXPECT_EQ(seq->NumHandlers(), 0);  // reading creates no column
}

TEST_F(ReferenceTest, TypedValuesRoundTrip) {
  c4_IntProp pi("rt_i");
  c4_LongProp pl("rt_l");
  c4_FloatProp pf("rt_f");
  c4_DoubleProp pd("rt_d");
  c4_StringProp ps("rt_s");
  c4_BytesProp pb("rt_b");
  pi(row) = -123456;
  pl(row) = (t4_i64)1 << 40;
  pf(row) = 1.5;
  pd(row) = 1e300;
  ps(row) = "abc";
  pb(row) = c4_Bytes("\0\1\2", 3);
  EXPECT_EQ((t4_i32)pi(row), -123456);
  EXPECT_EQ((t4_i64)pl(row), (t4_i64)1 << 40);
  EXPECT_EQ((double)pf(row), 1.5);
  EXPECT_EQ((double)pd(row), 1e300);
  EXPECT_STREQ((const char*)ps(row), "abc");
  EXPECT_EQ(ps(row).GetSize(), 4);  // the text and its NUL
  EXPECT_EQ(pb(row).GetSize(), 3);
  EXPECT_EQ(pl(row).GetSize(), 8);
  EXPECT_EQ(pf(row).GetSize(), 4);
  ps(row) = nullptr;
  EXPECT_STREQ((const char*)ps(row), "");
}

// Values of the wrong width under a property (same name, other type) or without the
// terminating NUL are read without running past them.
TEST_F(ReferenceTest, MisfitValuesAreReadSafely) {
  c4_BytesProp raw("misfit");
  c4_IntProp asInt("misfit");
  c4_DoubleProp asDouble("misfit");
  c4_StringProp asText("misfit");
  raw(row) = c4_Bytes("\x07xyz", 2);
  EXPECT_EQ((t4_i32)asInt(row), 0x7807);
  EXPECT_EQ(asInt(row).GetSize(), 2);
  EXPECT_STREQ((const char*)asText(row), "\x07x");
  raw(row) = c4_Bytes("abcdefghijkl", 12);  // longer than the inline results, no NUL
  EXPECT_STREQ((const char*)asText(row), "abcdefghijkl");
  EXPECT_NE((double)asDouble(row), 0.0);
}

TEST_F(ReferenceTest, CellEqualityTreatsAbsentAsZero) {
  c4_IntProp p("eq_i");
  c4_IntProp absent("eq_absent");
  c4_RowRef row1(c4_Cursor(*seq, 1));
  p(row) = 0;
  p(row1) = 1;
  EXPECT_TRUE(absent(row) == p(row));
  EXPECT_TRUE(p(row) == absent(row));
  EXPECT_FALSE(absent(row) == p(row1));
  EXPECT_TRUE(absent(row) == absent(row1));
  // Both cells of one column: the first value must survive the second read.
  EXPECT_FALSE(p(row) == p(row1));
  p(row1) = 0;
  EXPECT_TRUE(p(row) == p(row1));
}

TEST_F(ReferenceTest, AssigningReferencesCopiesValues) {
  c4_StringProp s("assign_s");
  c4_StringProp t("assign_t");
  c4_RowRef row1(c4_Cursor(*seq, 1));
  s(row) = "first";
  s(row1) = "second";
  s(row) = s(row1);  // same column
  EXPECT_STREQ((const char*)s(row), "second");
  t(row) = s(row);  // another column, created on the fly
  EXPECT_STREQ((const char*)t(row1), "");
  EXPECT_STREQ((const char*)t(row), "second");
  c4_StringProp absent("assign_absent");
  s(row) = absent(row);  // absent reads as empty, which stores the cleared value
  EXPECT_STREQ((const char*)s(row), "");
  EXPECT_EQ(s(row).GetSize(), 1);
}

// Partial access, once through the whole value and once in a memo column: both paths must
// give the same results.
class BytesAccessTest : public ::testing::TestWithParam<bool> {
 protected:
  BytesAccessTest() : seq(new VectorSeq), row(c4_Cursor(*seq, 0)), prop("partial") {
    seq->rows = 1;
    Store("hello");
  }

  void Store(const std::string& value) {
    prop(row) = c4_Bytes(value.data(), (int)value.size());
    seq->Column(0).memo[0] = GetParam();
  }
  std::string Value() { return testing_core::VectorHandler::Str(prop(row)); }

  Held<VectorSeq> seq;
  c4_RowRef row;
  c4_BytesProp prop;
};

TEST_P(BytesAccessTest, Access) {
  struct Case {
    int offset;
    int length;
    const char* want;
  };
  const Case cases[] = {{2, 0, "llo"}, {7, 3, ""},   {1, 10, "ello"}, {0, 0, "hello"}, {5, 0, ""},
                        {-2, 3, ""},   {1, 2, "el"}, {4, 1, "o"},     {0, -1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    c4_Bytes got = prop(row).Access(c.offset, c.length);
    EXPECT_EQ(testing_core::VectorHandler::Str(got), c.want);
  }
  EXPECT_EQ(seq->Column(0).memoCalls > 0, GetParam());
  EXPECT_EQ(c4_BytesProp("no_such_column")(row).Access(0).Size(), 0);
}

TEST_P(BytesAccessTest, Modify) {
  struct Case {
    const char* bytes;
    int offset;
    int diff;
    std::string want;
  };
  const Case cases[] = {
      {"XY", 4, 0, "hellXY"},
      {"XY", 1, 0, "hXYlo"},
      {"XY", 1, 2, "hXYello"},
      {"", 1, -2, "hlo"},
      {"XY", 1, 3, std::string("hXY\0ello", 8)},
      {"XY", 1, 1, "hXYllo"},
      {"XY", 7, 0, std::string("hello\0\0XY", 9)},
      {"", 1, -100, "h"},  // removes no more than what follows
      {"X", 0, -1, "Xllo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Store("hello");
    EXPECT_TRUE(prop(row).Modify(c4_Bytes(c.bytes, (int)strlen(c.bytes)), c.offset, c.diff));
    EXPECT_EQ(Value(), c.want);
  }
  Store("hello");
  EXPECT_FALSE(prop(row).Modify(c4_Bytes("X", 1), -1));
  EXPECT_FALSE(prop(row).Modify(c4_Bytes("X", 1), 0x7fffffff));  // would pass a 32-bit size
  EXPECT_EQ(Value(), "hello");
  EXPECT_FALSE(c4_BytesProp("no_such_column")(row).Modify(c4_Bytes("X", 1), 0));
  EXPECT_EQ(seq->Column(0).memoCalls > 0, GetParam());
}

INSTANTIATE_TEST_SUITE_P(WholeAndMemo, BytesAccessTest, ::testing::Bool());

}  // namespace
