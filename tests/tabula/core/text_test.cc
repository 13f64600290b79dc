// Tests of the text form of S cells: the two spellings of a character beyond U+FFFF (four
// UTF-8 bytes, a surrogate pair), converted both ways with everything else left alone; the
// scans that decide whether a conversion is needed; and NUL as C0 80 against plain UTF-8.
#include "tabula/core/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string Split(const std::string& text) {
  std::string out = "<";  // appended to, not replaced
  f4_SplitFourByteChars(text.data(), text.size(), out);
  return out.substr(1);
}

std::string Join(const std::string& text) {
  std::string out = "<";
  f4_JoinSurrogatePairs(text.data(), text.size(), out);
  return out.substr(1);
}

// Texts in their four-byte spelling and as surrogate pairs; where the two are equal,
// nothing in the text is converted.
struct Spelling {
  const char* what;
  std::string utf8;
  std::string pairs;
};

const Spelling kSpellings[] = {
    {"empty", "", ""},
    {"ASCII", "plain text", "plain text"},
    {"two and three bytes", "h\xc3\xa9llo \xe4\xb8\x96", "h\xc3\xa9llo \xe4\xb8\x96"},
    {"U+1F600", "\xf0\x9f\x98\x80", "\xed\xa0\xbd\xed\xb8\x80"},
    {"U+10000, the first", "\xf0\x90\x80\x80", "\xed\xa0\x80\xed\xb0\x80"},
    {"U+10FFFF, the last", "\xf4\x8f\xbf\xbf", "\xed\xaf\xbf\xed\xbf\xbf"},
    {"among other text", "a\xf0\x9f\x98\x80\xc3\xa9\xf4\x8f\xbf\xbfz",
     "a\xed\xa0\xbd\xed\xb8\x80\xc3\xa9\xed\xaf\xbf\xed\xbf\xbfz"},
    {"NUL as C0 80", "x\xc0\x80y", "x\xc0\x80y"},
    {"U+D7FF, just below the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
};

TEST(TextTest, FourByteCharactersAndSurrogatePairsConvertBothWays) {
  for (const Spelling& s : kSpellings) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(Split(s.utf8), s.pairs);
    EXPECT_EQ(Join(s.pairs), s.utf8);
    // Each conversion leaves the other's output alone.
    EXPECT_EQ(Split(s.pairs), s.pairs);
    EXPECT_EQ(Join(s.utf8), s.utf8);
    EXPECT_EQ(f4_HasFourByteChars(s.utf8.data(), s.utf8.size()), s.utf8 != s.pairs);
    EXPECT_EQ(f4_HasSurrogatePairs(s.pairs.data(), s.pairs.size()), s.utf8 != s.pairs);
    EXPECT_FALSE(f4_HasFourByteChars(s.pairs.data(), s.pairs.size()));
    EXPECT_FALSE(f4_HasSurrogatePairs(s.utf8.data(), s.utf8.size()));
  }
}

// Bytes that only look like a character beyond U+FFFF stay as they are: both conversions
// are lossless for any bytes.
TEST(TextTest, SequencesThatAreNoSuchCharacterAreCopiedAsTheyAre) {
  const std::string kept[] = {
      "\xf4\x90\x80\x80",                  // above U+10FFFF
      "\xf0\x8f\xbf\xbf",                  // overlong
      "\xf0\x9f\x98",                      // cut short at the end
      "\xf0\x9f\x98x",                     // cut short by a character
      "\xf8\x88\x80\x80\x80",              // a five-byte form
      "\xed\xa0\xbd",                      // a high surrogate alone
      "\xed\xb8\x80",                      // a low surrogate alone
      "\xed\xb8\x80\xed\xa0\xbd",          // low before high
      "\xed\xa0\xbd\xed\xa0\xbd",          // two high ones
      "\xed\xa0\xbd\xed\xb8",              // a pair cut short at the end
      "\xed\xa0\xbdx\xed\xb8\x80",         // a pair with a character between
      std::string("\xf0\x9f\x98\x80", 3),  // the first three bytes of U+1F600
  };
  for (const std::string& text : kept) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(Split(text), text);
    EXPECT_EQ(Join(text), text);
    EXPECT_FALSE(f4_HasFourByteChars(text.data(), text.size()));
    EXPECT_FALSE(f4_HasSurrogatePairs(text.data(), text.size()));
  }
  // A valid sequence right after an invalid one is still converted.
  EXPECT_EQ(Split("\xf0\x9f\xf0\x9f\x98\x80"), "\xf0\x9f\xed\xa0\xbd\xed\xb8\x80");
  EXPECT_EQ(Join("\xed\xa0\xbd\xed\xa0\xbd\xed\xb8\x80"), "\xed\xa0\xbd\xf0\x9f\x98\x80");
}

// The scans pass over ASCII eight bytes at a time: a character at any position, and at the
// very end, is found all the same; the length bounds them.
TEST(TextTest, ScansFindACharacterAtEveryPosition) {
  const std::string smile = "\xf0\x9f\x98\x80", pair = "\xed\xa0\xbd\xed\xb8\x80";
  for (size_t at = 0; at <= 20; ++at) {
    SCOPED_TRACE(at);
    std::string text = std::string(at, 'a') + smile + std::string(20 - at, 'b');
    EXPECT_TRUE(f4_HasFourByteChars(text.data(), text.size()));
    EXPECT_FALSE(f4_HasFourByteChars(text.data(), at + 3));  // cut inside the character
    text = std::string(at, 'a') + pair + std::string(20 - at, 'b');
    EXPECT_TRUE(f4_HasSurrogatePairs(text.data(), text.size()));
    EXPECT_FALSE(f4_HasSurrogatePairs(text.data(), at + 5));
  }
}

// Random bytes from the pieces of both spellings: whatever the mix, the conversions agree
// with each other and with the scans, and Tcl's form and the stored form of any text
// convert into each other.
TEST(TextTest, ConversionsAgreeOnAnyMixOfBytes) {
  const unsigned char pieces[] = {'a',  0xED, 0xA0, 0xAF, 0xBD, 0xB0, 0xB8, 0xBF, 0x80,
                                  0xF0, 0x90, 0x9F, 0x98, 0xF4, 0x8F, 0xC0, 0x00};
  std::mt19937 random(24);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 24, ' ');
    for (char& c : text) c = (char)pieces[random() % sizeof pieces];
    SCOPED_TRACE(testing::PrintToString(text));
    const std::string split = Split(text), joined = Join(text);
    ASSERT_EQ(Join(split), joined);
    ASSERT_EQ(Split(joined), split);
    ASSERT_EQ(f4_HasFourByteChars(text.data(), text.size()), split != text);
    ASSERT_EQ(f4_HasSurrogatePairs(text.data(), text.size()), joined != text);
    ASSERT_EQ(f4_TextToUtf8(text.data(), text.size()), f4_TextToUtf8(split.data(), split.size()));
  }
}

TEST(TextTest, NulIsC080AgainstPlainUtf8) {
  const std::string utf8("\0x\0\xf0\x9f\x98\x80\0", 8);
  const std::string stored = "\xc0\x80x\xc0\x80\xf0\x9f\x98\x80\xc0\x80";
  EXPECT_EQ(f4_Utf8ToText(utf8.data(), utf8.size()), stored);
  EXPECT_EQ(f4_TextToUtf8(stored.data(), stored.size()), utf8);
  // An older version's pair reads as the character; stored text is written without one.
  const std::string older = "x\xc0\x80\xed\xa0\xbd\xed\xb8\x80";
  EXPECT_EQ(f4_TextToUtf8(older.data(), older.size()), std::string("x\0\xf0\x9f\x98\x80", 6));
  EXPECT_EQ(f4_Utf8ToText(older.data(), older.size()), "x\xc0\x80\xf0\x9f\x98\x80");
  // Bytes that are not UTF-8 stay as they are; a lone C0 is no NUL.
  const std::string other = "\xff\xc0\xc0\x80\x80";
  EXPECT_EQ(f4_TextToUtf8(other.data(), other.size()), std::string("\xff\xc0\0\x80", 4));
  EXPECT_EQ(f4_Utf8ToText("\xff\xc0", 2), "\xff\xc0");
}

}  // namespace
