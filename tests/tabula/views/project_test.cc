// Tests of projections (Project, ProjectWithout, and the reordering projection under
// SortOn): which columns they show, in which order, and that they share the base's rows,
// changes and new columns without ever letting the base's columns differ in length.
#include "tabula/views/algebra.h"
#include "tabula/views/project.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/tabula/views/algebra_tables.h"

namespace {

using algebra_tables::Names;
using algebra_tables::Rows;
using algebra_tables::Table;

c4_StringProp pName("name");
c4_IntProp pAge("age");
c4_IntProp pId("id");
c4_IntProp pAbsent("absent");
c4_StringProp pLate("late");

c4_View Base() {
  return Table({&pId, &pName, &pAge}, {{"1", "ann", "30"}, {"2", "bob", "40"}});
}

struct Shape {
  const char* what;
  std::function<c4_View(const c4_View&)> make;
  const char* names;
};

TEST(ProjectTest, ChoosesAndOrdersColumns) {
  const Shape cases[] = {
      {"requested order", [](const c4_View& v) { return v.Project((pAge, pId)); }, "age,id"},
      {"missing properties left out", [](const c4_View& v) { return v.Project((pAbsent, pName)); },
       "name"},
      {"without one", [](const c4_View& v) { return v.ProjectWithout(pName); }, "id,age"},
      {"without all keeps no column",
       [](const c4_View& v) { return v.ProjectWithout((pId, pName, pAge)); }, ""},
      {"reordering appends the rest", [](const c4_View& v) { return v.SortOn(pAge); },
       "age,id,name"},
  };
  for (const Shape& c : cases) {
    c4_View view = c.make(Base());
    EXPECT_EQ(Names(view), c.names) << c.what;
    EXPECT_EQ(view.GetSize(), 2) << c.what;
  }
}

TEST(ProjectTest, HiddenColumnsDoNotRead) {
  c4_View view = Base().Project(pName);
  EXPECT_EQ(Rows(view, {&pName, &pAge}), "ann,- bob,-");
}

TEST(ProjectTest, SharesRowsAndChangesWithTheBase) {
  c4_View base = Base();
  c4_View view = base.ProjectWithout(pId);
  c4_View adults = view.SelectRange(
      [] {
        c4_Row r;
        pAge(r) = 35;
        return r;
      }(),
      c4_Row());
  ASSERT_EQ(Rows(adults, {&pName}), "bob");
  pAge(base[0]) = 50;  // passes through the projection to the filter over it
  EXPECT_EQ(Rows(adults, {&pName}), "ann bob");
  pName(view[1]) = "rob";  // writes reach the base
  EXPECT_EQ(Rows(base, {&pName}), "ann rob");
}

TEST(ProjectTest, RowsInsertedThroughAProjectionKeepHiddenColumnsAligned) {
  c4_View base = Base();
  c4_View view = base.Project(pName);
  c4_Row r;
  pName(r) = "cy";
  view.InsertAt(1, r);
  view.Add(r);
  view.RemoveAt(0);
  EXPECT_EQ(Rows(base, {&pId, &pName, &pAge}), "0,cy,0 2,bob,40 0,cy,0");
  EXPECT_EQ(Rows(view, {&pName}), "cy bob cy");
}

TEST(ProjectTest, RowsWrittenThroughAProjectionKeepHiddenValues) {
  c4_View base = Base();
  c4_View view = base.Project(pName);
  c4_View byName = base.SortOn(pName);  // another dependent of the base must follow
  c4_Row r;
  pName(r) = "zed";
  pAge(r) = 5;  // hidden by the projection: not written
  view.SetAt(0, r);
  EXPECT_EQ(Rows(base, {&pId, &pName, &pAge}), "1,zed,30 2,bob,40");
  EXPECT_EQ(Rows(byName, {&pName}), "bob zed");

  c4_Row nameless;
  pId(nameless) = 7;  // hidden too; the shown name is cleared
  view.SetAt(1, nameless);
  EXPECT_EQ(Rows(base, {&pId, &pName, &pAge}), "1,zed,30 2,,40");
}

TEST(ProjectTest, NewColumnsAppearAsDecided) {
  // A property set through a plain projection becomes visible in it.
  c4_View base = Base();
  c4_View plain = base.Project(pName);
  pLate(plain[1]) = "x";
  EXPECT_EQ(Names(plain), "name,late");
  EXPECT_EQ(Rows(base, {&pLate}), " x");

  // One the base gains directly stays out of a plain projection, and follows the mapped
  // columns of a projection made without properties.
  c4_View base2 = Base();
  c4_View plain2 = base2.Project(pName);
  c4_View without = base2.ProjectWithout(pAge);
  pLate(base2[0]) = "y";
  EXPECT_EQ(Names(plain2), "name");
  EXPECT_EQ(Names(without), "id,name,late");
  EXPECT_EQ(Rows(without, {&pLate}), "y ");
}

TEST(ProjectTest, AHiddenPropertyIsNotAddedTwice) {
  c4_View base = Base();
  c4_View view = base.Project(pName);
  EXPECT_LT(view.AddProperty(pAge), 0);
  EXPECT_EQ(Names(base), "id,name,age");
  EXPECT_EQ(Rows(base, {&pAge}), "30 40");
}

}  // namespace
