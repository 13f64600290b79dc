// Tests of strategies: finding a datafile from the end of a file (appended, trailing
// blocks, older format, damaged and short files), file access through stdio and the
// read-only image, and the buffer and stream modes of c4_StreamStrategy.
#include "tabula/store/strategy.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tabula/store/filemark.h"
#include "tests/tabula/store/temp_dir.h"

namespace {

std::string Bytes(const c4_FileMark& mark) {
  return std::string((const char*)mark.Data(), c4_FileMark::kSize);
}

// A datafile as the engine lays it out: header, body, skip tail, commit tail.
std::string Datafile(const std::string& body, t4_i32 rootPos, int rootLen, bool flipped = false,
                     bool extending = false) {
  const t4_i32 length = (t4_i32)(body.size() + 3 * c4_FileMark::kSize);
  std::string out = Bytes(c4_FileMark(length, flipped, extending)) + body;
  out += Bytes(c4_FileMark((t4_i32)out.size(), 0));
  out += Bytes(c4_FileMark(rootPos, rootLen));
  return out;
}

// Bytes that contain no mark anywhere, standing in for an executable.
std::string Filler(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = (char)('a' + i % 23);
  return out;
}

// An older-format header: "JL", 1A, 80, root position little-endian.
std::string OldHeader(t4_i32 rootPos) {
  std::string out = "JL\x1a\x80";
  for (int i = 0; i < 4; ++i) out += (char)(rootPos >> (8 * i));
  return out;
}

class FileStrategyTest : public ::testing::Test {
 protected:
  // Opens bytes written to a fresh file read-only.
  void Open(const std::string& bytes) {
    _path = _dir.Write("data", bytes);
    ASSERT_TRUE(_strategy.DataOpen(_path.c_str(), 0));
  }

  TempDir _dir;
  std::string _path;
  c4_FileStrategy _strategy;
};

const char kBody[] = "ROOTWALK-and-column-bytes";

TEST_F(FileStrategyTest, FindsDatafileAppendedToAnotherFile) {
  const std::string prefix = Filler(1000);
  const std::string data = Datafile(kBody, 8, 8);
  Open(prefix + data);
  const t4_i32 total = (t4_i32)(prefix.size() + data.size());

  // The query form reports the end but leaves the strategy as it was.
  const t4_byte* image = _strategy.MapStart();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(_strategy.EndOfData(), total);
  EXPECT_EQ(_strategy.BaseOffset(), 0);
  EXPECT_EQ(_strategy.MapStart(), image);
  EXPECT_EQ(_strategy.RootPos(), -1);

  EXPECT_EQ(_strategy.EndOfData(_strategy.FileSize()), total);
  EXPECT_EQ(_strategy.BaseOffset(), 1000);
  EXPECT_EQ(_strategy.RootPos(), 8);
  EXPECT_EQ(_strategy.RootLen(), 8);
  EXPECT_EQ(_strategy.DataSize(), (t4_i32)data.size());
  EXPECT_EQ(_strategy.MapStart(), image + 1000);
  EXPECT_FALSE(_strategy.BytesFlipped());

  // Every position is now relative to the appended header.
  char walk[9] = {};
  EXPECT_EQ(_strategy.DataRead(_strategy.RootPos(), walk, 8), 8);
  EXPECT_STREQ(walk, "ROOTWALK");
  EXPECT_EQ(memcmp(_strategy.MapStart() + 8, "ROOTWALK", 8), 0);
}

TEST_F(FileStrategyTest, TrailingSkipTailLeadsBackToTheDatafile) {
  const std::string data = Datafile(kBody, 8, 8);
  const std::string block = Filler(300);
  // The trailing tail's offset reaches back to the start of the block.
  const std::string trailer = Bytes(c4_FileMark((t4_i32)block.size(), 0));
  Open(Filler(40) + data + block + trailer);

  EXPECT_EQ(_strategy.EndOfData(), (t4_i32)(40 + data.size()));
  EXPECT_EQ(_strategy.EndOfData(_strategy.FileSize()), (t4_i32)(40 + data.size()));
  EXPECT_EQ(_strategy.BaseOffset(), 40);
  EXPECT_EQ(_strategy.RootPos(), 8);
}

TEST_F(FileStrategyTest, ByteOrderComesFromTheHeader) {
  for (bool flipped : {false, true}) {
    c4_FileStrategy strategy;
    const std::string path = _dir.Write(flipped ? "lj" : "jl", Datafile(kBody, 8, 4, flipped));
    ASSERT_TRUE(strategy.DataOpen(path.c_str(), 0));
    strategy.SetBytesFlipped(!flipped);
    EXPECT_GT(strategy.EndOfData(), 0);  // the query form sets it too
    EXPECT_EQ(strategy.BytesFlipped(), flipped);
  }
}

TEST_F(FileStrategyTest, OlderFormatHeaderIsFoundOnlyInTheFirst4096Bytes) {
  struct Case {
    int at;
    bool found;
  } cases[] = {{0, true}, {24, true}, {4088, true}, {4096, false}, {20, false}};
  for (const Case& c : cases) {
    std::string bytes = Filler(8192);
    bytes.replace(c.at, 8, OldHeader(0x1234));
    c4_FileStrategy strategy;
    const std::string path = _dir.Write("old" + std::to_string(c.at), bytes);
    ASSERT_TRUE(strategy.DataOpen(path.c_str(), 0));
    const t4_i32 end = strategy.EndOfData(8192);
    if (!c.found) {
      EXPECT_EQ(end, -1) << c.at;
      EXPECT_EQ(strategy.BaseOffset(), 0) << c.at;
      continue;
    }
    EXPECT_EQ(end, 8192) << c.at;
    EXPECT_EQ(strategy.BaseOffset(), c.at);
    EXPECT_EQ(strategy.RootPos(), 0x1234);
    EXPECT_EQ(strategy.RootLen(), -1);
  }
}

TEST_F(FileStrategyTest, RefusesFilesThatHoldNoDatafile) {
  const std::string good = Datafile(kBody, 8, 8);
  std::string noSkip = good;  // the commit tail's predecessor is no skip tail
  noSkip.replace(noSkip.size() - 16, 8, Filler(8));
  // An extending header marks where an appended part starts; it opens no datafile.
  const std::string extending = Datafile(kBody, 8, 8, false, true);
  // A skip tail reaching back before the file, in front of an older-format header.
  const std::string reachBack = OldHeader(0) + Filler(64) + Bytes(c4_FileMark(100000, 0));

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"executable", Filler(10000)},
      {"no skip tail", noSkip},
      {"extending", extending},
      {"reach back", reachBack},
      {"empty", ""},
      {"1 byte", good.substr(0, 1)},
      {"4 bytes", good.substr(0, 4)},
      {"7 bytes", good.substr(0, 7)},
  };
  for (const auto& c : cases) {
    c4_FileStrategy strategy;
    const std::string path = _dir.Write(c.name, c.bytes);
    strategy.DataOpen(path.c_str(), 0);
    ASSERT_TRUE(strategy.IsValid()) << c.name;
    EXPECT_EQ(strategy.EndOfData(), -1) << c.name;
    EXPECT_EQ(strategy.EndOfData((t4_i32)c.bytes.size()), -1) << c.name;
    EXPECT_EQ(strategy.BaseOffset(), 0) << c.name;
    EXPECT_EQ(strategy.RootPos(), -1) << c.name;
  }
}

TEST_F(FileStrategyTest, ShortFilesOfEveryLengthBelowOneMark) {
  const std::string header = Bytes(c4_FileMark(24, false, false));
  for (int n = 0; n < c4_FileMark::kSize; ++n) {
    c4_FileStrategy strategy;
    const std::string path = _dir.Write("short" + std::to_string(n), header.substr(0, n));
    strategy.DataOpen(path.c_str(), 0);
    EXPECT_EQ(strategy.EndOfData(), -1) << n;
  }
}

TEST_F(FileStrategyTest, OpenModesOnMissingFiles) {
  const std::string missing = _dir.File("missing");
  c4_FileStrategy reader;
  EXPECT_FALSE(reader.DataOpen(missing.c_str(), 0));
  EXPECT_FALSE(reader.IsValid());

  c4_FileStrategy writer;
  EXPECT_FALSE(writer.DataOpen(missing.c_str(), 1));  // created, not opened
  EXPECT_TRUE(writer.IsValid());
  EXPECT_EQ(writer.FileSize(), 0);
  EXPECT_EQ(writer.MapStart(), nullptr);
  EXPECT_TRUE(c4_FileStrategy().DataOpen(missing.c_str(), 0));  // it exists now
}

// Exposes the open file so the descriptor's flags can be checked.
class OpenedStrategy : public c4_FileStrategy {
 public:
  FILE* File() const { return _file; }
};

TEST_F(FileStrategyTest, DescriptorIsClosedOnExec) {
  const std::string path = _dir.Write("exec", "abc");
  OpenedStrategy strategy;
  ASSERT_TRUE(strategy.DataOpen(path.c_str(), 0));
  EXPECT_NE(fcntl(fileno(strategy.File()), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FileStrategyTest, ReadsNeverLeaveTheFile) {
  Open("0123456789");
  char buffer[16];
  EXPECT_EQ(_strategy.DataRead(-1, buffer, 4), -1);
  EXPECT_EQ(_strategy.DataRead(8, buffer, 4), 2);
  EXPECT_EQ(_strategy.DataRead(10, buffer, 4), 0);
  EXPECT_EQ(_strategy.DataRead(1000, buffer, 4), 0);
  EXPECT_EQ(_strategy.DataRead(0, buffer, -5), -1);

  // Relative to the base offset as well.
  _strategy.SetBase(6);
  EXPECT_EQ(_strategy.DataRead(0, buffer, 16), 4);
  EXPECT_EQ(memcmp(buffer, "6789", 4), 0);
  EXPECT_EQ(_strategy.DataRead(-7, buffer, 4), -1);
}

// Records, in order and at absolute file positions, what the engine asks to be read ahead
// and what it reads.
class RecordingStrategy : public c4_FileStrategy {
 public:
  struct Event {
    bool ask;
    int64_t pos, length;
  };
  void WillRead(t4_i32 pos, t4_i32 length) override {
    events.push_back({true, (int64_t)BaseOffset() + pos, length});
    c4_FileStrategy::WillRead(pos, length);
  }
  int DataRead(t4_i32 pos, void* buffer, int length) override {
    events.push_back({false, (int64_t)BaseOffset() + pos, length});
    return c4_FileStrategy::DataRead(pos, buffer, length);
  }
  // Whether [pos, pos + length) was asked for before the first read that reaches into it.
  bool AskedBeforeRead(int64_t pos, int64_t length) const {
    for (const Event& e : events) {
      if (e.ask && e.pos <= pos && pos + length <= e.pos + e.length) return true;
      if (!e.ask && e.pos < pos + length && pos < e.pos + e.length) return false;
    }
    return false;
  }
  // Whether [pos, pos + length) was asked for before anything was read.
  bool AskedBeforeFirstRead(int64_t pos, int64_t length) const {
    for (const Event& e : events) {
      if (!e.ask) return false;
      if (e.pos <= pos && pos + length <= e.pos + e.length) return true;
    }
    return false;
  }
  std::vector<Event> events;
};

// Cold, each read of an open waits for the disk: the tails, the header they lead to and the
// root walk are asked for ahead of their reads, so that the disk reads them side by side:
// the header of a datafile that is a file of its own and the end of the file (where an
// appending commit leaves its walk) together, before the tails are read; a walk elsewhere
// once the tails name it, before the header is read. Nothing of it may change what the
// open finds.
TEST_F(FileStrategyTest, AnOpenAsksForTheTailsHeaderAndRootWalkBeforeItReadsThem) {
  struct Case {
    size_t prefix;    // bytes of another file before the datafile
    int bodyPages;    // the datafile's body, in pages
    t4_i32 walkPos;   // the root walk, a page or more away from both ends
    bool nearTheEnd;  // whether the walk lies in the last kOpenTailBytes of the file
  };
  const t4_i32 kWalkLen = 300;
  const Case cases[] = {
      {0, 5, 3 * 4096 + 100, true},
      {1000, 5, 3 * 4096 + 100, true},
      {0, 40, 4096 + 100, false},
      {1000, 40, 4096 + 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.prefix) + " bytes before, walk at " + std::to_string(c.walkPos));
    const std::string data = Datafile(Filler((size_t)c.bodyPages * 4096), c.walkPos, kWalkLen);
    const std::string path = _dir.Write("recorded", Filler(c.prefix) + data);
    RecordingStrategy strategy;
    ASSERT_TRUE(strategy.DataOpen(path.c_str(), 0));
    const int64_t end = (int64_t)(c.prefix + data.size());
    ASSERT_EQ(end - ((int64_t)c.prefix + c.walkPos) <= c4_Strategy::kOpenTailBytes, c.nearTheEnd);
    ASSERT_EQ(strategy.EndOfData(strategy.FileSize()), end);
    EXPECT_EQ(strategy.BaseOffset(), (t4_i32)c.prefix);
    EXPECT_EQ(strategy.RootPos(), c.walkPos);
    EXPECT_EQ(strategy.RootLen(), kWalkLen);

    const int64_t walk = (int64_t)c.prefix + c.walkPos;
    EXPECT_TRUE(strategy.AskedBeforeRead(end - 2 * c4_FileMark::kSize, 2 * c4_FileMark::kSize));
    EXPECT_TRUE(strategy.AskedBeforeRead(walk, kWalkLen));
    if (c.prefix == 0) {
      EXPECT_TRUE(strategy.AskedBeforeRead(0, c4_FileMark::kSize));
      EXPECT_TRUE(strategy.AskedBeforeFirstRead(0, c4_FileMark::kSize));
    }
    if (c.nearTheEnd) {
      EXPECT_TRUE(strategy.AskedBeforeFirstRead(walk, kWalkLen));
    }
  }
}

TEST_F(FileStrategyTest, SetBaseMovesTheImageWithTheBase) {
  Open("0123456789");
  const t4_byte* image = _strategy.MapStart();
  _strategy.SetBase(4);
  EXPECT_EQ(_strategy.MapStart(), image + 4);
  EXPECT_EQ(_strategy.DataSize(), 6);
  _strategy.SetBase(10);  // past all data: as after a file without a datafile
  EXPECT_EQ(_strategy.DataSize(), 0);
  _strategy.SetBase(50);  // beyond the image: no address into it remains
  EXPECT_EQ(_strategy.MapStart(), nullptr);
  EXPECT_EQ(_strategy.DataSize(), 0);
}

TEST_F(FileStrategyTest, CommitWithLimitRebuildsTheImage) {
  const std::string path = _dir.Write("grow", "head");
  c4_FileStrategy strategy;
  ASSERT_TRUE(strategy.DataOpen(path.c_str(), 1));
  strategy.SetBase(4);  // append after what the file holds
  strategy.DataWrite(0, "appended", 8);
  strategy.DataCommit(0);  // flush only
  EXPECT_EQ(strategy.Failure(), 0);
  EXPECT_EQ(TempDir::Read(path), "headappended");
  EXPECT_EQ(strategy.DataSize(), 0);

  strategy.DataCommit(8);
  EXPECT_EQ(strategy.Failure(), 0);
  ASSERT_NE(strategy.MapStart(), nullptr);
  EXPECT_EQ(strategy.DataSize(), 8);
  EXPECT_EQ(memcmp(strategy.MapStart(), "appended", 8), 0);
  EXPECT_EQ(strategy.FileSize(), 12);
}

TEST_F(FileStrategyTest, FailuresShowInTheFailureCode) {
  Open("read only");
  _strategy.DataWrite(0, "x", 1);  // opened "rb": the write fails
  EXPECT_NE(_strategy.Failure(), 0);

  c4_FileStrategy writer;
  writer.DataOpen(_dir.File("w").c_str(), 1);
  writer.DataWrite(-100, "x", 1);  // no such file position
  EXPECT_NE(writer.Failure(), 0);

  c4_FileStrategy none;
  none.DataCommit(1);
  EXPECT_NE(none.Failure(), 0);
  EXPECT_EQ(none.EndOfData(), -1);
}

TEST(StrategyTest, BaseStrategyHoldsNoData) {
  c4_Strategy base;
  char buffer[4];
  EXPECT_FALSE(base.IsValid());
  EXPECT_EQ(base.DataRead(0, buffer, 4), -1);
  base.DataWrite(0, buffer, 4);
  EXPECT_EQ(base.Failure(), 2);
  EXPECT_TRUE(base.FreshGeneration());
  EXPECT_EQ(base.EndOfData(), -1);
}

TEST(StreamStrategyTest, BufferModeKeepsWithinTheBuffer) {
  c4_StreamStrategy strategy(10);
  ASSERT_NE(strategy.MapStart(), nullptr);
  EXPECT_EQ(strategy.DataSize(), 10);

  strategy.DataWrite(6, "abcdef", 6);  // only 4 fit
  EXPECT_EQ(strategy.FileSize(), 12);  // the position still moves by the full length
  EXPECT_NE(strategy.Failure(), 0);    // the lost bytes are not passed off as written
  EXPECT_EQ(memcmp(strategy.MapStart() + 6, "abcd", 4), 0);

  char buffer[8] = {};
  EXPECT_EQ(strategy.DataRead(8, buffer, 8), 2);
  EXPECT_EQ(memcmp(buffer, "cd", 2), 0);
  EXPECT_EQ(strategy.FileSize(), 10);
  EXPECT_EQ(strategy.DataRead(40, buffer, 8), 0);
  EXPECT_EQ(strategy.DataRead(-3, buffer, 8), -1);

  strategy.ClearFailure();
  strategy.DataWrite(-2, "xy", 2);  // before the buffer
  EXPECT_NE(strategy.Failure(), 0);
}

TEST(StreamStrategyTest, BufferModeFindsADatafileWrittenIntoIt) {
  const std::string data = Datafile(kBody, 8, 8);
  c4_StreamStrategy strategy((t4_i32)data.size());
  strategy.DataWrite(0, data.data(), (int)data.size());
  EXPECT_EQ(strategy.Failure(), 0);
  EXPECT_EQ(strategy.EndOfData((t4_i32)data.size()), (t4_i32)data.size());
  EXPECT_EQ(strategy.RootPos(), 8);
}

// Collects what is written; fails every write once told to.
class StringStream : public c4_Stream {
 public:
  int Read(void* buffer, int length) override {
    const int n = std::min(length, (int)(text.size() - readAt));
    memcpy(buffer, text.data() + readAt, (size_t)n);
    readAt += n;
    return n;
  }
  bool Write(const void* buffer, int length) override {
    if (failWrites) return false;
    text.append((const char*)buffer, (size_t)length);
    return true;
  }

  std::string text;
  size_t readAt = 0;
  bool failWrites = false;
};

TEST(StreamStrategyTest, StreamModeIgnoresPositions) {
  StringStream stream;
  c4_StreamStrategy strategy(&stream);
  EXPECT_TRUE(strategy.IsValid());
  strategy.DataWrite(500, "one", 3);
  strategy.DataWrite(0, "two", 3);
  EXPECT_EQ(stream.text, "onetwo");
  EXPECT_EQ(strategy.FileSize(), 6);

  char buffer[8] = {};
  EXPECT_EQ(strategy.DataRead(99, buffer, 4), 4);
  EXPECT_EQ(strategy.DataRead(0, buffer + 4, 4), 2);  // short at the stream's end
  EXPECT_STREQ(buffer, "onetwo");
  EXPECT_EQ(strategy.FileSize(), 12);

  stream.failWrites = true;
  strategy.DataWrite(0, "x", 1);
  EXPECT_EQ(strategy.Failure(), 1);

  c4_StreamStrategy counter;  // no stream: only counts
  counter.DataWrite(0, "abc", 3);
  EXPECT_EQ(counter.FileSize(), 3);
  EXPECT_EQ(counter.Failure(), 0);
  EXPECT_EQ(counter.DataRead(0, buffer, 4), 0);
}

TEST(FileStreamTest, ReadsAndWritesThroughStdio) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  {
    c4_FileStream stream(f);  // not owned: f stays open
    EXPECT_TRUE(stream.Write("hello", 5));
    rewind(f);
    char buffer[8] = {};
    EXPECT_EQ(stream.Read(buffer, 8), 5);
    EXPECT_STREQ(buffer, "hello");
  }
  EXPECT_EQ(fseek(f, 0, SEEK_SET), 0);
  c4_FileStream owner(f, true);  // closes f
  char buffer[2];
  EXPECT_EQ(owner.Read(buffer, 2), 2);
}

}  // namespace
