// Tests of c4_Bytes::Assign, the in-place form of assigning c4_Bytes(buffer, length, copy)
// that every cell read uses: which values keep referring to the given memory, which take a
// copy, and that bytes lying in the value's own storage survive being assigned to it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tabula/core/bytes.h"

namespace {

std::string Text(const c4_Bytes& b) {
  return std::string((const char*)b.Contents(), b.Size());
}

const char kLong[] = "a heap value of more than sixteen bytes";  // 39 bytes

// What the value holds before the assignment.
enum Start { kEmpty, kInline, kHeap };
// Where the assigned bytes lie.
enum Source { kOutside, kOwnStorage };

struct Case {
  Start start;
  Source source;
  int offset;  // into the source memory
  int length;
  bool makeCopy;
  bool refersToSource;  // expected: the value uses the given memory in place
};

c4_Bytes Make(Start start) {
  switch (start) {
    case kInline:
      return c4_Bytes("inline", 6, true);
    case kHeap:
      return c4_Bytes(kLong, (int)sizeof kLong - 1, true);
    default:
      return c4_Bytes();
  }
}

TEST(BytesAssignTest, KeepsReferencesCopiesOnRequestAndSurvivesOwnBytes) {
  const Case cases[] = {
      {kEmpty, kOutside, 0, 4, false, true},
      {kInline, kOutside, 2, 30, false, true},
      {kHeap, kOutside, 0, 30, false, true},
      {kEmpty, kOutside, 0, 4, true, false},
      {kInline, kOutside, 0, 30, true, false},
      {kHeap, kOutside, 1, 8, true, false},
      // A slice of the value's own heap block: freeing the block first would lose it.
      {kHeap, kOwnStorage, 10, 20, false, false},
      {kHeap, kOwnStorage, 0, 8, true, false},
      // Its own inline bytes stay where they are, so referring to them is sound.
      {kInline, kOwnStorage, 1, 4, false, true},
      {kInline, kOwnStorage, 1, 4, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " source " << c.source << " offset "
                                      << c.offset << " copy " << c.makeCopy);
    char outside[48];
    memcpy(outside, kLong, sizeof kLong);
    c4_Bytes value = Make(c.start);
    const t4_byte* from =
        c.source == kOutside ? (const t4_byte*)outside + c.offset : value.Contents() + c.offset;
    const std::string want((const char*)from, c.length);

    value.Assign(from, c.length, c.makeCopy);
    EXPECT_EQ(Text(value), want);
    EXPECT_EQ(value.Contents() == from, c.refersToSource);
    if (c.source == kOutside && !c.refersToSource) {
      memset(outside, '#', sizeof outside);  // a copy must not depend on the original
      EXPECT_EQ(Text(value), want);
    }
    c4_Bytes copy(value);  // and the value stays a sound source for copies
    EXPECT_EQ(Text(copy), want);
  }
}

TEST(BytesAssignTest, NegativeLengthAssignsNoBytes) {
  char data[4] = "abc";
  for (bool makeCopy : {false, true}) {
    c4_Bytes value(kLong, (int)sizeof kLong - 1, true);
    value.Assign(data, -3, makeCopy);
    EXPECT_EQ(value.Size(), 0);
  }
}

}  // namespace
