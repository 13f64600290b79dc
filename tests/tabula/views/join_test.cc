// Tests of joins (Join) and flattening (JoinProp): repeated keys on both sides, inner and
// outer joins, and the refusal of keys or subview properties a view does not have.
#include "tabula/views/algebra.h"
#include "tabula/views/group.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/tabula/views/algebra_tables.h"

namespace {

using algebra_tables::Names;
using algebra_tables::Rows;
using algebra_tables::Table;

c4_IntProp pKey("key");
c4_StringProp pLeft("left");
c4_StringProp pRight("right");
c4_ViewProp pItems("items");
c4_StringProp pItem("item");
c4_StringProp pOwner("owner");
c4_IntProp pAbsent("absent");

struct JoinCase {
  const char* what;
  bool outer;
  const char* rows;  // key,left,right
};

TEST(JoinTest, PairsMatchingKeys) {
  c4_View left = Table({&pKey, &pLeft}, {{"2", "p"}, {"1", "q"}, {"2", "r"}, {"4", "s"}});
  c4_View right = Table({&pRight, &pKey}, {{"x", "3"}, {"y", "2"}, {"z", "2"}, {"w", "4"}});
  const JoinCase cases[] = {
      {"inner", false, "2,p,y 2,p,z 2,r,y 2,r,z 4,s,w"},
      {"outer", true, "1,q, 2,p,y 2,p,z 2,r,y 2,r,z 4,s,w"},
  };
  for (const JoinCase& c : cases) {
    c4_View joined = left.Join(pKey, right, c.outer);
    EXPECT_EQ(Names(joined), "key,left,right") << c.what;
    EXPECT_EQ(Rows(joined, {&pKey, &pLeft, &pRight}), c.rows) << c.what;
  }
}

TEST(JoinTest, RepeatedKeysOnBothSides) {
  c4_View left = Table({&pKey}, {{"1"}, {"2"}, {"2"}});
  c4_View right = Table({&pKey, &pRight}, {{"2", "a"}, {"2", "b"}, {"3", "c"}});
  EXPECT_EQ(left.Join(pKey, right).GetSize(), 4);
  EXPECT_EQ(Rows(left.Join(pKey, right, true), {&pKey, &pRight}), "1, 2,a 2,b 2,a 2,b");
}

TEST(JoinTest, RefusesKeysAViewLacks) {
  c4_View left = Table({&pKey, &pLeft}, {{"1", "a"}});
  c4_View right = Table({&pKey, &pRight}, {{"1", "b"}});
  c4_IntProp pText("left");  // same name as a string column: another type
  const c4_View refused[] = {
      left.Join(pAbsent, right, true),    // neither has the key
      left.Join(pRight, right, true),     // only the argument has it
      left.Join(c4_View(), right, true),  // no key at all
      left.Join(pText, left, true),       // the key's type differs
      left.Join(pKey, c4_View(), true),   // the argument lacks the key
  };
  for (const c4_View& v : refused) EXPECT_EQ(v.GetSize(), 0);
  EXPECT_EQ(Names(refused[0]), "key,left,right");
  EXPECT_EQ(Rows(left.Join(pKey, right), {&pLeft, &pRight}), "a,b");
}

c4_View Owners() {
  c4_View owners = Table({&pOwner}, {{"ann"}, {"bob"}, {"cy"}});
  const char* items[][2] = {{"pen", "cup"}, {nullptr, nullptr}, {"hat", nullptr}};
  for (int i = 0; i < 3; ++i) {
    c4_View sub = Table({&pItem}, {});
    for (const char* item : items[i])
      if (item != nullptr) {
        c4_Row r;
        pItem(r) = item;
        sub.Add(r);
      }
    pItems(owners[i]) = sub;
  }
  return owners;
}

TEST(JoinTest, FlattensSubviews) {
  c4_View owners = Owners();
  c4_View inner = owners.JoinProp(pItems);
  EXPECT_EQ(Names(inner), "owner,item");
  EXPECT_EQ(Rows(inner, {&pOwner, &pItem}), "ann,pen ann,cup cy,hat");
  EXPECT_EQ(Rows(owners.JoinProp(pItems, true), {&pOwner, &pItem}), "ann,pen ann,cup bob, cy,hat");
}

TEST(JoinTest, RefusesFlatteningWithoutASubviewColumn) {
  c4_View owners = Owners();
  c4_ViewProp pNone("none");
  c4_ViewProp pOwnerAsView("owner");  // a column of that name exists, but holds text
  for (const c4_ViewProp* p : {&pNone, &pOwnerAsView}) {
    c4_View flat = owners.JoinProp(*p, true);
    EXPECT_EQ(flat.GetSize(), 0) << p->Name();
    EXPECT_EQ(Names(flat), "owner,items") << p->Name();
  }
}

}  // namespace
