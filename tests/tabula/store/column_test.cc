// Tests of c4_Column and c4_ColIter: contents against a plain byte vector under random
// insertions, removals and overwrites (private, buffer-backed and file-mapped columns,
// with the segment and gap invariants checked after every step), copy on write of mapped
// segments with the file left untouched, damaged locations, saving, and the
// variable-length numbers.
#include "tabula/store/column.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tabula/store/persist.h"
#include "tabula/store/strategy.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

constexpr int kSeg = c4_Column::kSegMax;

std::vector<t4_byte> Pattern(size_t n, unsigned seed) {
  std::vector<t4_byte> out(n);
  std::mt19937 rng(seed);
  for (t4_byte& b : out) b = (t4_byte)rng();
  return out;
}

std::vector<t4_byte> Contents(c4_Column& col) {
  c4_Bytes buffer;
  const t4_byte* p = col.FetchBytes(0, col.ColSize(), buffer, true);
  return std::vector<t4_byte>(p, p + col.ColSize());
}

void Store(c4_Column& col, t4_i32 offset, const std::vector<t4_byte>& bytes) {
  col.StoreBytes(offset, c4_Bytes(bytes.data(), (int)bytes.size()));
}

// The layout rules every operation must keep: slack below one segment, one entry per
// started block of the physical extent plus one, and a segment for every such block.
void ExpectLayout(const c4_Column& col) {
  if (col.NumSegments() == 0) return;
  const t4_i32 extent = col.ColSize() + col.Slack();
  EXPECT_GE(col.Slack(), 0);
  EXPECT_LT(col.Slack(), kSeg);
  EXPECT_LE(col.GapStart(), col.ColSize());
  ASSERT_EQ(col.NumSegments(), (extent >> c4_Column::kSegBits) + 1);
  for (int k = 0; k < col.NumSegments(); ++k) {
    const bool holdsBytes = (t4_i32)k << c4_Column::kSegBits < extent;
    if (holdsBytes) {
      EXPECT_NE(col.Segment(k), nullptr) << "segment " << k;
    }
  }
  col.AssertValid();  // the column's own check agrees (it aborts otherwise)
}

// Drives a column and a byte vector through the same random operations.
class ColumnModel {
 public:
  ColumnModel(c4_Column& col, unsigned seed) : _col(col), _rng(seed) { _model = Contents(col); }

  void Run(int steps) {
    for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) {
      Step();
      ExpectLayout(_col);
      ASSERT_EQ(Contents(_col), _model) << "after step " << i;
    }
  }

 private:
  t4_i32 Size() const { return (t4_i32)_model.size(); }
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(_rng); }
  // Mostly small counts, sometimes several segments' worth.
  int Count() { return Pick(0, 3) == 0 ? Pick(1, 3 * kSeg) : Pick(1, 40); }
  // Now and then a segment boundary, where the layout has its special cases.
  t4_i32 Snap(t4_i32 offset) {
    return Pick(0, 3) == 0 ? offset & ~(t4_i32)c4_Column::kSegMask : offset;
  }

  void Step() {
    switch (Pick(0, 5)) {
      case 0:
      case 1: {
        if (Size() > 60000) break;
        const t4_i32 at = Snap(Pick(0, Size()));
        const int n = Count();
        const bool clear = Pick(0, 1) == 0;
        const std::vector<t4_byte> bytes = clear ? std::vector<t4_byte>(n) : Pattern(n, _rng());
        _col.InsertData(at, n, clear);
        if (!clear) Store(_col, at, bytes);
        _model.insert(_model.begin() + at, bytes.begin(), bytes.end());
        break;
      }
      case 2: {
        if (Size() == 0) break;
        const t4_i32 at = Snap(Pick(0, Size() - 1));
        int n = std::min(Count(), Size() - at);
        const t4_i32 end = Snap(at + n);
        if (end > at) n = end - at;
        _col.RemoveData(at, n);
        _model.erase(_model.begin() + at, _model.begin() + at + n);
        break;
      }
      case 3: {
        if (Size() == 0) break;
        const t4_i32 at = Pick(0, Size() - 1);
        const std::vector<t4_byte> bytes = Pattern(std::min(Count(), Size() - at), _rng());
        Store(_col, at, bytes);
        std::copy(bytes.begin(), bytes.end(), _model.begin() + at);
        break;
      }
      case 4:
        _col.EnsureSegments();
        _col.MoveGapTo(Pick(0, Size()));
        break;
      case 5:
        _col.RemoveGap();
        break;
    }
  }

  c4_Column& _col;
  std::mt19937 _rng;
  std::vector<t4_byte> _model;
};

TEST(ColumnTest, PrivateColumnFollowsAByteVector) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    c4_Column col(nullptr);
    col.SetLocation(0, 0);
    ColumnModel(col, seed).Run(300);
  }
}

// A buffer strategy whose image a test can move, as a remapped file moves it.
class MovableImageStrategy : public c4_StreamStrategy {
 public:
  using c4_StreamStrategy::c4_StreamStrategy;
  using c4_StreamStrategy::SetMapping;
};

// A column whose stored bytes sit at the very end of a heap buffer standing in for the
// file image: a read past the column's bytes would leave the buffer.
class BufferColumnTest : public ::testing::Test {
 protected:
  static constexpr t4_i32 kPos = 16;
  static constexpr t4_i32 kSize = 3 * kSeg + 700;

  BufferColumnTest() : _strategy(kPos + kSize), _persist(_strategy, false, 0) {
    _image = Pattern(kPos + kSize, 99);
    _strategy.DataWrite(0, _image.data(), (int)_image.size());
  }

  bool ImageUnchanged() const {
    return memcmp(_strategy.MapStart(), _image.data(), _image.size()) == 0;
  }

  MovableImageStrategy _strategy;
  c4_Persist _persist;
  std::vector<t4_byte> _image;
};

TEST_F(BufferColumnTest, MappedColumnFollowsAByteVector) {
  for (unsigned seed : {5u, 6u, 7u}) {
    c4_Column col(&_persist);
    col.SetLocation(kPos, kSize);
    ASSERT_TRUE(col.IsMapped());
    ColumnModel(col, seed).Run(300);
    EXPECT_TRUE(ImageUnchanged());
  }
}

TEST_F(BufferColumnTest, GrowingAndShrinkingAtTheStartRestoresTheBytes) {
  c4_Column col(&_persist);
  col.SetLocation(kPos, kSize);
  const std::vector<t4_byte> original = Contents(col);
  col.InsertData(0, 10000, false);
  Store(col, 0, Pattern(10000, 3));
  col.RemoveData(0, 10000);
  EXPECT_EQ(Contents(col), original);
  EXPECT_LT(col.Slack(), kSeg);
  ExpectLayout(col);
  EXPECT_TRUE(ImageUnchanged());
}

TEST_F(BufferColumnTest, GapMovesAcrossSegmentBoundaries) {
  c4_Column col(&_persist);
  col.SetLocation(kPos, kSize);
  std::vector<t4_byte> model = Contents(col);
  // Insert near the end, then far below and far above it again: the gap's bytes move
  // across several segment boundaries in both directions.
  for (t4_i32 at : {kSeg + 5, 3 * kSeg + 100, 10, 2 * kSeg - 1, kSeg}) {
    const std::vector<t4_byte> bytes = Pattern(37, (unsigned)at);
    col.InsertData(at, 37, false);
    Store(col, at, bytes);
    model.insert(model.begin() + at, bytes.begin(), bytes.end());
    ASSERT_EQ(Contents(col), model) << at;
    ExpectLayout(col);
  }
  EXPECT_TRUE(ImageUnchanged());
}

TEST_F(BufferColumnTest, ShortTailAfterALargeGapTakesNoSegment) {
  c4_Column col(&_persist);
  col.SetLocation(kPos, 2 * kSeg + 200);
  std::vector<t4_byte> model = Contents(col);
  // Removing up to a segment boundary leaves 200 bytes alone in the last segment; they
  // move down next to the gap instead.
  col.RemoveData(3000, 2 * kSeg - 3000);
  model.erase(model.begin() + 3000, model.begin() + 2 * kSeg);
  EXPECT_EQ(Contents(col), model);
  ExpectLayout(col);
  EXPECT_EQ(col.NumSegments(), 2);
  EXPECT_EQ(col.Segment(1), nullptr);
  EXPECT_TRUE(ImageUnchanged());
}

TEST_F(BufferColumnTest, FarGapIsClosedRatherThanMovedDown) {
  c4_Column col(&_persist);
  col.SetLocation(kPos, kSize);
  col.InsertData(kSize - 100, 10, true);  // gap near the end
  ASSERT_GT(col.Slack(), 0);
  col.MoveGapTo(kSize - 300);  // a short way down: the bytes move
  EXPECT_EQ(col.GapStart(), kSize - 300);
  EXPECT_GT(col.Slack(), 0);
  col.MoveGapTo(0);  // all the way down costs more than closing the gap
  EXPECT_EQ(col.GapStart(), 0);
  EXPECT_EQ(col.Slack(), 0);
  ExpectLayout(col);
}

TEST_F(BufferColumnTest, ChangingOneByteCopiesOnlyItsSegment) {
  c4_Column col(&_persist);
  col.SetLocation(kPos, kSize);
  const t4_byte* mapped = _strategy.MapStart() + kPos;

  std::vector<t4_byte> model = Contents(col);
  EXPECT_FALSE(col.IsDirty());
  Store(col, kSeg + 17, {0xEE});
  model[kSeg + 17] = 0xEE;

  EXPECT_TRUE(col.IsDirty());
  EXPECT_EQ(col.Segment(0), mapped);
  EXPECT_NE(col.Segment(1), mapped + kSeg);
  EXPECT_FALSE(col.UsesMap(col.Segment(1)));
  EXPECT_EQ(col.Segment(2), mapped + 2 * kSeg);
  EXPECT_EQ(col.Segment(3), mapped + 3 * kSeg);
  EXPECT_EQ(Contents(col), model);
  EXPECT_TRUE(ImageUnchanged());
}

// Before the image is rebuilt every column lets go of it: a clean stored column drops its
// segments (they reload from its location), a changed one copies its mapped segments, so
// that both read the same afterwards, from wherever the image then is.
TEST_F(BufferColumnTest, ReleasingTheImageKeepsEveryValue) {
  c4_Column clean(&_persist), changed(&_persist);
  clean.SetLocation(kPos, kSize);
  changed.SetLocation(kPos, kSize);
  const std::vector<t4_byte> original = Contents(clean);
  std::vector<t4_byte> model = Contents(changed);
  Store(changed, kSeg + 5, {0x5A});
  model[kSeg + 5] = 0x5A;
  changed.InsertData(2 * kSeg + 3, 10, true);  // a gap, and a segment split by it
  model.insert(model.begin() + 2 * kSeg + 3, 10, 0);

  clean.ReleaseImage();
  changed.ReleaseImage();
  EXPECT_EQ(clean.NumSegments(), 0);
  EXPECT_TRUE(changed.IsDirty());
  const t4_byte* image = _strategy.MapStart();
  for (int k = 0; k < changed.NumSegments(); ++k) {
    const t4_byte* seg = changed.Segment(k);
    EXPECT_TRUE(seg == nullptr || seg < image || seg >= image + kPos + kSize) << k;
  }
  // The image moves: the changed column holds its own bytes, the clean one reloads.
  std::vector<t4_byte> moved(_image);
  _strategy.SetMapping(moved.data(), _strategy.DataSize());
  EXPECT_EQ(Contents(changed), model);
  EXPECT_EQ(Contents(clean), original);
  clean.ReleaseImage();
  _strategy.SetMapping(image, _strategy.DataSize());
}

// A column that still points into an image the strategy no longer shows must not take
// those segments for private blocks: destroying it frees only what it allocated.
TEST_F(BufferColumnTest, MappedSegmentsAreKnownEvenAfterTheImageMoved) {
  const t4_byte* image = _strategy.MapStart();
  std::vector<t4_byte> moved(_image);
  {
    c4_Column col(&_persist);
    col.SetLocation(kPos, kSize);
    Store(col, 2 * kSeg + 1, {0x01});  // one private segment among mapped ones
    EXPECT_EQ(col.Segment(0), image + kPos);
    _strategy.SetMapping(moved.data(), _strategy.DataSize());
    EXPECT_TRUE(col.UsesMap(col.Segment(0)));
    EXPECT_FALSE(col.UsesMap(col.Segment(2)));
  }  // frees segment 2 alone (a sanitizer build reports any other free)
  _strategy.SetMapping(image, _strategy.DataSize());
  EXPECT_TRUE(ImageUnchanged());
}

TEST_F(BufferColumnTest, FetchUsesMappedBytesInPlaceAndCopiesPrivateOnes) {
  c4_Column col(&_persist);
  col.SetLocation(kPos, kSize);
  c4_Bytes buffer;
  // Across a segment boundary, mapped segments are one piece: no copy.
  const t4_byte* p = col.FetchBytes(kSeg - 10, 20, buffer, false);
  EXPECT_EQ(p, _strategy.MapStart() + kPos + kSeg - 10);
  EXPECT_NE(col.FetchBytes(kSeg - 10, 20, buffer, true), p);  // unless asked to copy

  c4_Column copy(nullptr);
  copy.SetLocation(0, kSize);
  Store(copy, 0, Contents(col));
  p = copy.FetchBytes(kSeg - 10, 20, buffer, false);
  EXPECT_EQ(p, buffer.Contents());
  EXPECT_EQ(memcmp(p, _image.data() + kPos + kSeg - 10, 20), 0);
  // Within one private segment the bytes are used in place.
  EXPECT_EQ(copy.FetchBytes(100, 20, buffer, false), copy.Segment(0) + 100);
}

// A column as stored is read in place without a segment table (a pointer per 4096 bytes,
// megabytes of them for a large file); the first change sets the table up and copies only
// what changes.
TEST_F(BufferColumnTest, StoredColumnIsReadInPlaceWithoutASegmentTable) {
  c4_Column col(&_persist);
  col.SetLocation(kPos, kSize);
  c4_Bytes buffer;
  for (t4_i32 at : {0, kSeg - 3, 2 * kSeg + 5, kSize - 10})
    EXPECT_EQ(col.FetchBytes(at, 10, buffer, false), _strategy.MapStart() + kPos + at) << at;
  EXPECT_EQ(col.NumSegments(), 0);

  const std::vector<t4_byte> bytes = {1, 2, 3};
  Store(col, kSeg - 1, bytes);
  EXPECT_GT(col.NumSegments(), 0);
  std::vector<t4_byte> model(_image.begin() + kPos, _image.end());
  std::copy(bytes.begin(), bytes.end(), model.begin() + kSeg - 1);
  EXPECT_EQ(Contents(col), model);
  EXPECT_EQ(col.FetchBytes(3 * kSeg, 10, buffer, false), _strategy.MapStart() + kPos + 3 * kSeg);
  ExpectLayout(col);
  EXPECT_TRUE(ImageUnchanged());
}

TEST_F(BufferColumnTest, OutOfRangeAccessStaysInsideTheColumn) {
  c4_Column col(&_persist);
  col.SetLocation(kPos, 100);
  c4_Bytes buffer;
  const t4_byte* p = col.FetchBytes(90, 20, buffer, false);  // 10 bytes past the end
  EXPECT_EQ(memcmp(p, _image.data() + kPos + 90, 10), 0);
  EXPECT_EQ(std::vector<t4_byte>(p + 10, p + 20), std::vector<t4_byte>(10, 0));
  p = col.FetchBytes(-5, 10, buffer, false);
  EXPECT_EQ(std::vector<t4_byte>(p, p + 5), std::vector<t4_byte>(5, 0));

  Store(col, 95, std::vector<t4_byte>(20, 0x11));  // only 5 land
  EXPECT_EQ(col.ColSize(), 100);
  EXPECT_EQ(Contents(col)[99], 0x11);
  EXPECT_TRUE(ImageUnchanged());
}

TEST_F(BufferColumnTest, EmptyStoreChangesNothing) {
  c4_Column col(&_persist);
  col.SetLocation(kPos, 100);
  col.StoreBytes(10, c4_Bytes());
  EXPECT_FALSE(col.IsDirty());
  EXPECT_EQ(Contents(col),
            std::vector<t4_byte>(_image.begin() + kPos, _image.begin() + kPos + 100));
}

TEST_F(BufferColumnTest, DamagedLocationsReadAsZerosWithoutLeavingTheData) {
  const struct {
    const char* name;
    t4_i32 pos, size;
    int zerosFrom;  // bytes from here on are zero
  } cases[] = {
      {"past the end", kPos + kSize - 50, 200, 50},
      {"far beyond", 1 << 30, 300, 0},
      {"diff without aside store", ~3, 300, 0},
  };
  for (const auto& c : cases) {
    c4_Column col(&_persist);
    col.SetLocation(c.pos, c.size);
    const std::vector<t4_byte> bytes = Contents(col);
    ASSERT_EQ((int)bytes.size(), c.size) << c.name;
    EXPECT_TRUE(col.IsDamaged()) << c.name;
    EXPECT_EQ(std::vector<t4_byte>(bytes.begin() + c.zerosFrom, bytes.end()),
              std::vector<t4_byte>(c.size - c.zerosFrom, 0))
        << c.name;
    if (c.zerosFrom > 0) {
      EXPECT_EQ(memcmp(bytes.data(), &_image[c.pos], c.zerosFrom), 0);
    }
  }
  c4_Column fine(&_persist);
  fine.SetLocation(kPos, kSize);
  fine.EnsureSegments();
  EXPECT_FALSE(fine.IsDamaged());
}

TEST(ColumnTest, SaveNowWritesTheWholeColumnAndStopsOnFailure) {
  c4_Column col(nullptr);
  const std::vector<t4_byte> bytes = Pattern(2 * kSeg + 300, 8);
  col.SetLocation(0, (t4_i32)bytes.size());
  Store(col, 0, bytes);
  col.InsertData(500, 3, true);  // a gap in the middle
  std::vector<t4_byte> expected = bytes;
  expected.insert(expected.begin() + 500, 3, 0);

  c4_StreamStrategy target(10 + (t4_i32)expected.size());
  col.SaveNow(target, 10);
  EXPECT_EQ(target.Failure(), 0);
  EXPECT_EQ(memcmp(target.MapStart() + 10, expected.data(), expected.size()), 0);

  // A stream that refuses every write: the first failed piece ends the save.
  struct RefusingStream : c4_Stream {
    int Read(void*, int) override { return 0; }
    bool Write(const void*, int) override { return ++writes, false; }
    int writes = 0;
  } refusing;
  c4_StreamStrategy failing(&refusing);
  col.SaveNow(failing, 0);
  EXPECT_EQ(failing.Failure(), 1);
  EXPECT_EQ(refusing.writes, 1);
}

TEST(ColumnTest, PullLocationReadsSizeThenPosition) {
  t4_byte walk[32];
  t4_byte* p = walk;
  c4_Column::PushValue(p, 300);   // size
  c4_Column::PushValue(p, 4096);  // position
  c4_Column::PushValue(p, 0);     // an empty column: no position follows
  c4_Column::PushValue(p, -5);    // a negative size: damaged
  c4_Column::PushValue(p, 1);

  c4_ReadCursor cursor(walk, p);
  c4_Column a(nullptr), b(nullptr), c(nullptr);
  EXPECT_TRUE(a.PullLocation(cursor));
  EXPECT_EQ(a.ColSize(), 300);
  EXPECT_EQ(a.Position(), 4096);
  EXPECT_FALSE(a.IsDirty());
  EXPECT_TRUE(b.PullLocation(cursor));
  EXPECT_EQ(b.ColSize(), 0);
  EXPECT_EQ(b.Position(), 0);
  EXPECT_FALSE(c.PullLocation(cursor));
  EXPECT_EQ(c.ColSize(), 0);
  EXPECT_TRUE(c.IsDamaged());

  c4_ReadCursor cut(walk, walk + 2);  // the position is missing
  c4_Column d(nullptr);
  EXPECT_FALSE(d.PullLocation(cut));
  EXPECT_EQ(d.ColSize(), 0);
}

// A real file, mapped read-only: writing through the image would fault, and the file's
// bytes are compared after the column was changed all over.
TEST(MappedFileColumnTest, ChangesNeverReachTheFile) {
  TempDir dir;
  const std::vector<t4_byte> bytes = Pattern(5 * kSeg + 123, 11);
  const std::string path = dir.Write("image", std::string(bytes.begin(), bytes.end()));
  c4_FileStrategy strategy;
  ASSERT_TRUE(strategy.DataOpen(path.c_str(), 0));
  ASSERT_NE(strategy.MapStart(), nullptr);
  c4_Persist persist(strategy, false, 0);
  {
    c4_Column col(&persist);
    col.SetLocation(8, (t4_i32)bytes.size() - 8);
    c4_Bytes buffer;
    EXPECT_EQ(col.FetchBytes(0, 2 * kSeg, buffer, false), strategy.MapStart() + 8);
    ColumnModel(col, 12).Run(200);
  }
  EXPECT_EQ(TempDir::Read(path), std::string(bytes.begin(), bytes.end()));
}

TEST(MappedFileColumnTest, UnmappedFileIsReadThroughTheStrategy) {
  TempDir dir;
  const std::vector<t4_byte> bytes = Pattern(kSeg + 50, 13);
  const std::string path = dir.Write("image", std::string(bytes.begin(), bytes.end()));
  c4_FileStrategy strategy;
  ASSERT_TRUE(strategy.DataOpen(path.c_str(), 0));
  strategy.SetBase(1000000);  // nothing of the image is left
  strategy.SetBase(0);
  ASSERT_EQ(strategy.MapStart(), nullptr);
  c4_Persist persist(strategy, false, 0);
  c4_Column col(&persist);
  col.SetLocation(10, kSeg + 40);
  EXPECT_EQ(Contents(col), std::vector<t4_byte>(bytes.begin() + 10, bytes.end()));
  EXPECT_FALSE(col.IsDamaged());
}

TEST(ColIterTest, MergesOnlyContiguousPieces) {
  c4_Column col(nullptr);
  col.SetLocation(0, 3 * kSeg);
  Store(col, 0, Pattern(3 * kSeg, 4));
  c4_ColIter iter(col, 100, 2 * kSeg + 10);
  int pieces = 0;
  t4_i32 covered = 0;
  while (iter.Next()) {
    EXPECT_EQ(iter.Offset(), 100 + covered);
    covered += iter.BufLen();
    ++pieces;
  }
  EXPECT_EQ(covered, 2 * kSeg - 90);
  EXPECT_GE(pieces, 2);  // separate heap blocks

  c4_ColIter limited(col, 0, 100);
  ASSERT_TRUE(limited.Next(30));
  EXPECT_EQ(limited.BufLen(), 30);
  ASSERT_TRUE(limited.Next(1000));
  EXPECT_EQ(limited.BufLen(), 70);
  EXPECT_FALSE(limited.Next(1000));
}

struct NumberCase {
  t4_i32 value;
  std::vector<t4_byte> bytes;
};

// --- reading ahead of faults ------------------------------------------------------------

// A buffer image that records what the engine asks it to read ahead.
class ReadAheadStrategy : public c4_StreamStrategy {
 public:
  using c4_StreamStrategy::c4_StreamStrategy;
  void WillRead(t4_i32 pos, t4_i32 length) override { asked.push_back({pos, length}); }
  // The bytes asked for, each counted once.
  std::vector<bool> Covered(size_t size) const {
    std::vector<bool> covered(size, false);
    for (const auto& range : asked)
      for (t4_i32 p = range.first; p < range.first + range.second; ++p)
        if (p >= 0 && (size_t)p < size) covered[(size_t)p] = true;
    return covered;
  }
  std::vector<std::pair<t4_i32, t4_i32>> asked;
};

// Reads of a column that lies in the image: through FetchBytes item by item (texts), an
// integer column (its read window) and one whole fetch, copied or used in place (as a
// blocked view's structure is). Reads in order are read ahead of, up to the column's end
// and never outside it; scattered reads ask for nothing, so that one row of a large file
// faults in only its own pages.
TEST(ReadAheadTest, ReadsInOrderAreReadAheadAndScatteredOnesAreNot) {
  constexpr t4_i32 kPos = 4096 + 8;
  constexpr t4_i32 kSize = 300 * kSeg + 10;  // more than one read-ahead window
  enum Reader { kItems, kInts, kWhole, kWholeInPlace, kScattered };
  for (Reader reader : {kItems, kInts, kWhole, kWholeInPlace, kScattered}) {
    SCOPED_TRACE(reader);
    ReadAheadStrategy strategy(kPos + kSize + 100);
    c4_Persist persist(strategy, false, 0);
    c4_ColOfInts col(&persist);
    col.SetLocation(kPos, kSize);
    c4_Bytes buffer;
    switch (reader) {
      case kItems:
        for (t4_i32 at = 0; at + 60 <= kSize; at += 60) col.FetchBytes(at, 60, buffer, false);
        break;
      case kInts:
        col.SetRowCount(kSize / 4);
        ASSERT_EQ(col.AccessWidth(), 32);
        for (int row = 0; row < kSize / 4; ++row) col.GetInt(row);
        break;
      case kWhole:
        col.FetchBytes(0, kSize, buffer, true);
        break;
      case kWholeInPlace:
        ASSERT_EQ(col.FetchBytes(0, kSize, buffer, false), strategy.MapStart() + kPos);
        break;
      case kScattered:
        for (int seg : {150, 7, 290, 42, 100, 3, 200})
          col.FetchBytes((t4_i32)seg * kSeg + 100, 60, buffer, false);
        break;
    }
    for (const auto& range : strategy.asked) {
      EXPECT_GE(range.first, kPos);
      EXPECT_LE(range.first + range.second, kPos + kSize);
    }
    const std::vector<bool> covered = strategy.Covered(kPos + kSize);
    if (reader == kScattered) {
      EXPECT_TRUE(strategy.asked.empty());
      continue;
    }
    // All but the first couple of segments, which a scan reads before it is seen to be one.
    const t4_i32 from = reader == kWhole || reader == kWholeInPlace ? kPos : kPos + 2 * kSeg;
    for (t4_i32 p = from; p < kPos + kSize; p += 512) ASSERT_TRUE(covered[(size_t)p]) << p;
    // One request per half window or so, not one per segment.
    EXPECT_LT(strategy.asked.size(), (size_t)(kSize / (c4_Column::kReadAheadBytes / 2) + 4));
  }
}

// The VmFlags line of the mapping that holds address p, from /proc/self/smaps.
std::string MappingFlags(const void* p) {
  FILE* f = fopen("/proc/self/smaps", "r");
  if (f == nullptr) return "";
  char line[512];
  bool inside = false;
  std::string flags;
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned long lo, hi;
    if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2)  // the head line of the next mapping
      inside = (uintptr_t)p >= lo && (uintptr_t)p < hi;
    if (inside && strncmp(line, "VmFlags:", 8) == 0) {
      flags = line + 8;
      break;
    }
  }
  fclose(f);
  return flags;
}

// Whether this platform keeps the random-read advice where smaps shows it: an emulator that
// runs the tests for another machine takes the advice and ignores it, as a hint may be.
bool AdviceIsShown() {
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  const bool shown = madvise(page, 4096, MADV_RANDOM) == 0 &&
                     MappingFlags(page).find(" rr") != std::string::npos;
  munmap(page, 4096);
  return shown;
}

// A fault on the image reads its own page, not the readahead window around it (megabytes
// on some disks, for one row of a large file); the hint for a range to come, clipped to
// the image whatever it is asked, leaves every byte as the file holds it.
TEST(MappedFileColumnTest, TheImageIsReadWherePagesAreUsed) {
  TempDir dir;
  const std::vector<t4_byte> bytes = Pattern(9 * kSeg + 77, 21);
  const std::string path = dir.Write("image", std::string(bytes.begin(), bytes.end()));
  c4_FileStrategy strategy;
  ASSERT_TRUE(strategy.DataOpen(path.c_str(), 0));
  ASSERT_NE(strategy.MapStart(), nullptr);
  const std::string flags = MappingFlags(strategy.MapStart());
  ASSERT_NE(flags, "") << "no smaps entry for the image";
  if (AdviceIsShown()) {
    EXPECT_NE(flags.find(" rr"), std::string::npos) << flags;
  }

  const t4_i32 size = (t4_i32)bytes.size();
  for (auto range : std::vector<std::pair<t4_i32, t4_i32>>{{0, size},
                                                           {-5000, 3 * kSeg},
                                                           {size - 10, INT32_MAX},
                                                           {size + kSeg, 100},
                                                           {100, -1},
                                                           {INT32_MIN, INT32_MAX},
                                                           {5, 0}})
    strategy.WillRead(range.first, range.second);
  EXPECT_EQ(memcmp(strategy.MapStart(), bytes.data(), bytes.size()), 0);
}

TEST(NumberTest, EncodesAndDecodesTheDocumentedForms) {
  const NumberCase cases[] = {
      {0, {0x80}},
      {1, {0x81}},
      {127, {0xFF}},
      {128, {0x01, 0x80}},
      {300, {0x02, 0xAC}},
      {4096, {0x20, 0x80}},
      {16384, {0x01, 0x00, 0x80}},
      {-1, {0x00, 0x80}},
      {-128, {0x00, 0xFF}},
      {-129, {0x00, 0x01, 0x80}},
      {2147483647, {0x07, 0x7F, 0x7F, 0x7F, 0xFF}},
      {-2147483647 - 1, {0x00, 0x07, 0x7F, 0x7F, 0x7F, 0xFF}},
  };
  for (const NumberCase& c : cases) {
    t4_byte out[c4_Column::kMaxValueBytes + 4];
    t4_byte* p = out;
    c4_Column::PushValue(p, c.value);
    EXPECT_EQ(std::vector<t4_byte>(out, p), c.bytes) << c.value;

    c4_ReadCursor cursor(c.bytes.data(), c.bytes.data() + c.bytes.size());
    EXPECT_EQ(c4_Column::PullValue(cursor), c.value);
    EXPECT_FALSE(cursor.damaged);
    EXPECT_EQ(cursor.ptr, cursor.end);
  }
}

TEST(NumberTest, RoundTripsASequence) {
  std::mt19937 rng(21);
  std::vector<t4_i32> values = {0, -1, 1, INT32_MAX, INT32_MIN};
  for (int i = 0; i < 2000; ++i) values.push_back((t4_i32)rng() >> (rng() % 32));
  std::vector<t4_byte> walk(values.size() * c4_Column::kMaxValueBytes);
  t4_byte* p = walk.data();
  for (t4_i32 v : values) c4_Column::PushValue(p, v);

  c4_ReadCursor cursor(walk.data(), p);
  for (t4_i32 v : values) ASSERT_EQ(c4_Column::PullValue(cursor), v);
  EXPECT_EQ(cursor.ptr, p);
  EXPECT_FALSE(cursor.damaged);
  EXPECT_EQ(c4_Column::PullValue(cursor), 0);  // nothing left
  EXPECT_TRUE(cursor.damaged);
}

TEST(NumberTest, DamagedNumbersStopAtTheEnd) {
  const std::vector<t4_byte> cases[] = {
      {},                                    // nothing there
      {0x00},                                // a sign and no digits
      {0x01, 0x02},                          // no marker before the end
      {0x01, 0x01, 0x01, 0x01, 0x01, 0x80},  // six groups
      {0x0F, 0x7F, 0x7F, 0x7F, 0xFF},        // more than 32 bits
      {0x00, 0x10, 0x00, 0x00, 0x00, 0x80},  // more than 32 bits, negative
  };
  for (const std::vector<t4_byte>& c : cases) {
    // The bytes sit at the end of a heap block of exactly their size.
    std::vector<t4_byte> exact(c);
    c4_ReadCursor cursor(exact.data(), exact.data() + exact.size());
    EXPECT_EQ(c4_Column::PullValue(cursor), 0);
    EXPECT_TRUE(cursor.damaged);
    EXPECT_EQ(cursor.ptr, cursor.end);
  }
}

}  // namespace

// Reaches a column's layout to damage it, as a fault in the code would.
class c4_ColumnTestAccess {
 public:
  static t4_i32& Gap(c4_Column& col) { return col._gap; }
  static int& Slack(c4_Column& col) { return col._slack; }
  static c4_PtrArray& Segments(c4_Column& col) { return col._segments; }
  static int& MappedSegs(c4_Column& col) { return col._mappedSegs; }
};

namespace {

// Each fault of the layout that the column's comments rule out stops AssertValid with a
// message naming it; the column it starts from (private bytes, or bytes in a file image)
// passes.
TEST_F(BufferColumnTest, AssertValidNamesEachBrokenLayoutRule) {
  using Access = c4_ColumnTestAccess;
  struct Case {
    const char* name;
    bool mapped;
    void (*damage)(c4_Column&);
    const char* message;
  };
  const Case kCases[] = {
      {"gap past the end", false, [](c4_Column& c) { Access::Gap(c) = c.ColSize() + 1; },
       "the gap lies outside the bytes"},
      {"slack of a segment", false, [](c4_Column& c) { Access::Slack(c) += kSeg; },
       "the gap is a segment or more"},
      {"entry missing", false,
       [](c4_Column& c) { Access::Segments(c).SetSize(c.NumSegments() - 1); },
       "the segments do not cover size and slack"},
      {"null segment inside", false, [](c4_Column& c) { Access::Segments(c).SetAt(1, nullptr); },
       "a null segment before the last"},
      {"null segment at a partial end", true,
       [](c4_Column& c) { Access::Segments(c).SetAt(c.NumSegments() - 1, nullptr); },
       "the last segment is null although bytes end there"},
      {"image count off", true, [](c4_Column& c) { --Access::MappedSegs(c); },
       "the count of segments in the file image is off"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    c4_Column col(test.mapped ? &_persist : nullptr);
    if (test.mapped) {
      col.SetLocation(kPos, kSize);
      col.SetupSegments();
      ASSERT_TRUE(col.IsMapped());
    } else {
      col.SetLocation(0, 0);
      col.InsertData(0, kSize, true);
    }
    ASSERT_GE(col.NumSegments(), 4);
    col.AssertValid();
    EXPECT_DEATH(
        {
          test.damage(col);
          col.AssertValid();
        },
        std::string("c4_Column: invariant broken: ") + test.message);
  }
}

}  // namespace
