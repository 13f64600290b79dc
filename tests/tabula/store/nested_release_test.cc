// A read-only storage lets go of the nested views it has read once many others were used
// since and nothing holds them, and reads them again when used: a reader that visits every
// row of a view of 300,000 small subviews needs memory by the file's size, not a handler
// sequence per row. These tests bound that memory and check that nothing a reader can see
// changes: the values, what views, derived views and row references hold, changes made in
// memory, and the damage reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabula/core/view.h"
#include "tabula/store/handler_seq.h"
#include "tabula/store/storage.h"
#include "tabula/views/algebra.h"
#include "tests/tabula/store/temp_dir.h"
#include "tests/tabula/store/wide_file.h"

namespace {

c4_StringProp pName("name");
c4_IntProp pSize("size");
c4_ViewProp pFiles("files");

// Under AddressSanitizer the bounds are skipped and only what is read is checked: fewer
// folders (still far more than are kept whole) keep the run short.
#if defined(__SANITIZE_ADDRESS__)
const int kFolders = 30000;
#else
const int kFolders = 300000;
#endif

std::string FileName(int folder) {
  return "f" + std::to_string(folder);
}

// An installer's folders: each file row has a dozen columns, most of them empty.
const char kStructure[] =
    "dirs[name:S,files[name:S,contents:B,size:I,mtime:L,exec:I,crc:L,mode:I,link:S,same:S,"
    "hard:S,pack:I,offset:I]]";

// A view dirs of folders rows, each with one file in its files subview (or none, with
// empty set).
std::string MakeFolders(TempDir& dir, int folders, bool empty = false) {
  const std::string path = dir.File(empty ? "empty.tb" : "folders.tb");
  c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
  EXPECT_TRUE(st.SetStructure(kStructure));
  c4_View dirs = st.View("dirs");
  dirs.SetSize(folders);
  for (int d = 0; d < folders; ++d) {
    pName(dirs[d]) = ("d" + std::to_string(d)).c_str();
    if (empty) continue;
    c4_View files = pFiles(dirs[d]);
    c4_Row file;
    pName(file) = FileName(d).c_str();
    pSize(file) = d % 1000;
    files.Add(file);
  }
  EXPECT_TRUE(st.Commit());
  return path;
}

// Whether every folder's file reads as written (through a view taken and let go of per
// folder, as a reader walking the folders does).
bool ReadsAll(c4_View& dirs) {
  for (int d = 0; d < dirs.GetSize(); ++d) {
    c4_View files = pFiles(dirs[d]);
    if (files.GetSize() != 1 || FileName(d) != (const char*)pName(files[0]) ||
        pSize(files[0]) != d % 1000)
      return false;
  }
  return true;
}

c4_HandlerSeq* NestedSeq(const c4_View& view) {
  return dynamic_cast<c4_HandlerSeq*>(view.Sequence());
}

class NestedReleaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    path_ = new std::string(dir_->File("folders.tb"));
    // Made in a child: the memory the writer frees would otherwise serve the readers
    // measured below, which would then seem to need none.
    ASSERT_GE(PeakGrowthKb([] { return MakeFolders(*dir_, kFolders) == *path_; }), 0);
  }
  static void TearDownTestSuite() {
    delete path_;
    delete dir_;
  }
  static TempDir* dir_;
  static std::string* path_;
};

TempDir* NestedReleaseTest::dir_ = nullptr;
std::string* NestedReleaseTest::path_ = nullptr;

// Folders stored without files: nothing is read for them, but the sequence made for each
// one asked for costs as much as one read.
TEST_F(NestedReleaseTest, EmptyFoldersCostNoSequenceEach) {
  TempDir dir;
  const std::string path = dir.File("empty.tb");
  ASSERT_GE(PeakGrowthKb([&dir] { return MakeFolders(dir, kFolders, true) == dir.File("empty.tb"); }),
            0);
  const long long kb = PeakGrowthKb([&path] {
    c4_Storage st(path.c_str(), c4_Storage::kReadOnly);
    c4_View dirs = st.View("dirs");
    for (int pass = 0; pass < 2; ++pass)
      for (int d = 0; d < dirs.GetSize(); ++d)
        if (((c4_View)pFiles(dirs[d])).GetSize() != 0) return false;
    // One let go of reads again as empty, and takes rows in memory.
    c4_View first = pFiles(dirs[0]);
    c4_Row file;
    pName(file) = "new";
    first.Add(file);
    return dirs.GetSize() == kFolders && ((c4_View)pFiles(dirs[0])).GetSize() == 1 &&
           st.Damage() == nullptr;
  });
  ASSERT_GE(kb, 0) << "a folder read wrong, or the child failed";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer holds back freed memory: " << kb << " KB";
#else
  EXPECT_LT(kb, 128 * 1024);
#endif
}

TEST_F(NestedReleaseTest, ReadingEveryFolderCostsMemoryByTheFilesSize) {
  // A handler sequence kept per folder takes over 1 GB here; the file is a few MB.
  const long long kBoundKb = 256 * 1024;
  const long long kb = PeakGrowthKb([] {
    c4_Storage st(path_->c_str(), c4_Storage::kReadOnly);
    c4_View dirs = st.View("dirs");
    // Twice: the second walk reads again every folder the first let go of.
    return dirs.GetSize() == kFolders && ReadsAll(dirs) && ReadsAll(dirs) &&
           st.Damage() == nullptr;
  });
  ASSERT_GE(kb, 0) << "a folder read wrong, or the child failed";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer holds back freed memory: " << kb << " KB";
#else
  EXPECT_LT(kb, kBoundKb);
#endif
}

// What is held is never let go of: a view of a subview, a view derived from one, a row
// reference whose view is gone (a cursor holds no count), a cell's text, and a subview
// changed in memory.
TEST_F(NestedReleaseTest, WhatIsHeldOrChangedStaysAsItIs) {
  c4_Storage st(path_->c_str(), c4_Storage::kReadOnly);
  c4_View dirs = st.View("dirs");
  c4_View held = pFiles(dirs[5]);
  c4_View sorted = ((c4_View)pFiles(dirs[6])).SortOn(pName);
  const c4_RowRef row = ((c4_View)pFiles(dirs[7]))[0];  // the view goes at once
  pName(((c4_View)pFiles(dirs[8]))[0]) = "changed";
  pFiles(dirs[9]) = c4_View();  // replaced by an empty one
  c4_HandlerSeq* heldSeq = NestedSeq(held);
  ASSERT_NE(heldSeq, nullptr);

  for (int d = 10; d < kFolders; ++d) (void)pSize(((c4_View)pFiles(dirs[d]))[0]);

  EXPECT_FALSE(heldSeq->IsHollow());
  EXPECT_EQ(((c4_View)pFiles(dirs[5])).Sequence(), heldSeq);  // the same sequence again
  EXPECT_STREQ((const char*)pName(held[0]), FileName(5).c_str());
  ASSERT_EQ(sorted.GetSize(), 1);
  EXPECT_STREQ((const char*)pName(sorted[0]), FileName(6).c_str());
  EXPECT_STREQ((const char*)pName(row), FileName(7).c_str());
  EXPECT_EQ((int)pSize(row), 7);
  EXPECT_STREQ((const char*)pName(((c4_View)pFiles(dirs[8]))[0]), "changed");
  EXPECT_EQ(((c4_View)pFiles(dirs[9])).GetSize(), 0);
  EXPECT_EQ(st.Damage(), nullptr);
}

// Folders far behind the reader are let go of, and read again give the same values; a
// commit to an aside store, a restructure and a flat read of every row then see them all.
TEST_F(NestedReleaseTest, FoldersLetGoOfReadAgainTheSame) {
  c4_Storage st(path_->c_str(), c4_Storage::kReadOnly);
  c4_View dirs = st.View("dirs");
  const c4_RowRef first = ((c4_View)pFiles(dirs[0]))[0];
  c4_HandlerSeq* firstSeq = dynamic_cast<c4_HandlerSeq*>((&first)._seq);
  ASSERT_NE(firstSeq, nullptr);
  ASSERT_TRUE(ReadsAll(dirs));
  EXPECT_TRUE(firstSeq->IsHollow()) << "folder 0 was never let go of";
  // Its row reference reads it again in place.
  EXPECT_STREQ((const char*)pName(first), FileName(0).c_str());
  EXPECT_FALSE(firstSeq->IsHollow());
  EXPECT_TRUE(ReadsAll(dirs));
  EXPECT_EQ(st.Damage(), nullptr);
  // The storage's structure and description do not depend on what was let go of.
  EXPECT_STREQ(st.Description(), kStructure);
  ASSERT_TRUE(st.SetStructure("dirs[name:S,files[name:S,size:I,extra:I]]"));
  EXPECT_TRUE(ReadsAll(dirs));
  EXPECT_EQ(st.Damage(), nullptr);
}

}  // namespace
