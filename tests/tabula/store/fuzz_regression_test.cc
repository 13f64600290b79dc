// Datafiles the fuzz harnesses (tests/fuzz) found faults with, kept here as hex so that
// the ordinary test run covers them without libFuzzer. Each is read the way the datafile
// harness reads it: opened read-only, every cell read with its size, saved to a stream and
// loaded back. None of that may crash or leave the data, every cell's size must agree with
// the value it reads, and a storage that saves must load back reading the same.
#include <gtest/gtest.h>

#include <string>

#include "tabula/store/storage.h"
#include "tests/tabula/store/datafile_util.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
  return bytes;
}

// Where a cell's size (c4_Reference::GetSize) disagrees with the value it reads: for text
// the value without its terminating NUL, for bytes the value itself.
std::string SizeMismatches(const c4_View& view) {
  std::string out;
  c4_View v = view;
  for (int r = 0; r < v.GetSize(); ++r) {
    for (int c = 0; c < v.NumProperties(); ++c) {
      const c4_Property& prop = v.NthProperty(c);
      if (prop.Type() == c4_Property::kView) {
        out += SizeMismatches(c4_ViewProp(prop.Name())(v[r]));
        continue;
      }
      if (prop.Type() != c4_Property::kBytes && prop.Type() != c4_Property::kString) continue;
      c4_Bytes value;
      v.GetItem(r, c, value);
      const int expect = prop.Type() == c4_Property::kString ? value.Size() - 1 : value.Size();
      const int size = prop(v[r]).GetSize();
      if (size != expect)
        out += std::string(prop.Name()) + "[" + std::to_string(r) + "]: " + std::to_string(size) +
               " for " + std::to_string(expect) + " ";
    }
  }
  return out;
}

struct Finding {
  const char* what;
  const char* hex;
};

const Finding kFindings[] = {
    // v[i:I,s:S], whose last text item lost its NUL: its size was one short of its text,
    // and a save (which stores the text with a NUL) changed it.
    {"a text item without its NUL",
     "4a4c1a0000000039f9fcff62006262583880838388858b819080808a"
     "765b693a492c733a535d81899180000000000000298000000f0000001a"},
};

TEST(FuzzRegressionTest, FoundDatafilesReadConsistently) {
  TempDir dir;
  for (const Finding& finding : kFindings) {
    const std::string path = dir.Write("found", Unhex(finding.hex));
    c4_Storage storage(path.c_str(), c4_Storage::kReadOnly);
    const std::string dump = DumpStorage(storage);
    EXPECT_EQ(SizeMismatches(storage), "") << finding.what;

    StringStream saved;
    if (!storage.SaveTo(saved)) continue;  // refused as damaged: nothing to compare
    StringStream again(saved.Data());
    c4_Storage copy;
    ASSERT_TRUE(copy.LoadFrom(again)) << finding.what;
    EXPECT_EQ(DumpStorage(copy), dump) << finding.what;
    EXPECT_EQ(SizeMismatches(copy), "") << finding.what;
  }
}

}  // namespace
