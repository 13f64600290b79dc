// Tests of c4_FileMark: the exact bytes of headers and tails, and the predicates readers
// use to recognise them.
#include "tabula/store/filemark.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const c4_FileMark& mark) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < c4_FileMark::kSize; ++i) {
    out += kDigits[mark.Data()[i] >> 4];
    out += kDigits[mark.Data()[i] & 15];
  }
  return out;
}

c4_FileMark FromHex(const char* hex) {
  c4_FileMark mark;
  for (int i = 0; i < c4_FileMark::kSize; ++i)
    mark.Data()[i] = (t4_byte)std::stoi(std::string(hex + 2 * i, 2), nullptr, 16);
  return mark;
}

TEST(FileMarkTest, BuildsHeadersAndTailsByteForByte) {
  // "JL" or "LJ", signature 1A (0A extending), 00, big-endian length.
  EXPECT_EQ(Hex(c4_FileMark(0x12345678, false, false)), "4a4c1a0012345678");
  EXPECT_EQ(Hex(c4_FileMark(40, true, false)), "4c4a1a0000000028");
  EXPECT_EQ(Hex(c4_FileMark(40, false, true)), "4a4c0a0000000028");
  // 80, 24-bit count, big-endian position.
  EXPECT_EQ(Hex(c4_FileMark(0x0102, 0)), "8000000000000102");
  EXPECT_EQ(Hex(c4_FileMark(300, 0xABCDEF)), "80abcdef0000012c");
}

TEST(FileMarkTest, RecognisesMarksAsReadersMust) {
  struct Case {
    const char* hex;
    bool header, oldHeader, flipped, skip, commit;
  } cases[] = {
      {"4a4c1a0000000028", true, false, false, false, false},
      {"4c4a1a0000000028", true, false, true, false, false},
      {"4a4c1a8018000000", true, true, false, false, false},    // older format
      {"4a4c0a0000000028", false, false, false, false, false},  // extending header
      {"4a4a1a0000000028", false, false, false, false, false},  // "JJ" is no byte order
      {"8000000000000010", false, false, false, true, false},
      {"8000000000000000", false, false, false, false, false},  // skip tail needs offset > 0
      {"8000000380000000", false, false, false, false, false},  // negative offset
      {"8000000300000010", false, false, false, false, true},
      {"7f00000300000010", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    c4_FileMark m = FromHex(c.hex);
    EXPECT_EQ(m.IsHeader(), c.header) << c.hex;
    EXPECT_EQ(m.IsOldHeader(), c.oldHeader) << c.hex;
    EXPECT_EQ(m.IsFlipped(), c.flipped) << c.hex;
    EXPECT_EQ(m.IsSkipTail(), c.skip) << c.hex;
    EXPECT_EQ(m.IsCommitTail(), c.commit) << c.hex;
  }
}

TEST(FileMarkTest, ReadsOffsetsInBothByteOrders) {
  c4_FileMark m = FromHex("4a4c1a8078563412");
  EXPECT_EQ(m.Offset(), 0x78563412);
  EXPECT_EQ(m.OldOffset(), 0x12345678);
  EXPECT_EQ(FromHex("80fffffe00000010").Count(), 0xFFFFFE);
}

}  // namespace
