// The installer mark: its fixed byte order, finding it in a runtime's bytes, what the
// runtime makes of its own block, and the check of a small sealed installer against every
// kind of damage (cut, extended, flipped in the runtime part, the mark, the payload or the
// signature), an update cut short, and signatures with the right and the wrong key.
#include "payload/installer_mark.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>

#include "payload/payload_rule.h"
#include "tabula/store/storage.h"
#include "tests/shell/small_installer.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(InstallerMark, NumbersAreLittleEndianWhateverTheMachine) {
  vessel::InstallerMark mark;
  mark.flags = 0x0A0B0C0D;
  mark.markOffset = 0x0102030405060708ULL;
  mark.payloadOffset = 0x1112131415161718ULL;
  mark.payloadLength = 0x2122232425262728ULL;
  mark.signatureLength = 96;
  mark.metaSum[0] = 0xEE;
  mark.payloadSum[31] = 0xAB;
  unsigned char block[vessel::kMarkSize];
  vessel::EncodeMark(mark, block);
  struct {
    size_t at;
    int bytes;
    uint64_t value;
  } const fields[] = {
      {16, 4, vessel::kMarkVersion},
      {20, 4, 0x0A0B0C0D},
      {24, 8, 0x0102030405060708ULL},
      {32, 8, 0x1112131415161718ULL},
      {40, 8, 0x2122232425262728ULL},
      {48, 8, 96},
      {88, 1, 0xEE},
      {223, 1, 0xAB},
  };
  for (const auto& field : fields) {
    for (int i = 0; i < field.bytes; ++i)
      EXPECT_EQ(block[field.at + i], (unsigned char)(field.value >> (8 * i)))
          << "byte " << i << " of the field at " << field.at;
  }
  vessel::InstallerMark back;
  ASSERT_TRUE(vessel::DecodeMark(block, back));
  EXPECT_EQ(back.flags, mark.flags);
  EXPECT_EQ(back.payloadLength, mark.payloadLength);
  EXPECT_EQ(back.metaSum[0], 0xEE);
  EXPECT_EQ(back.payloadSum[31], 0xAB);
  for (uint32_t other : {0u, vessel::kMarkVersion + 1}) {  // layouts this code does not know
    block[16] = (unsigned char)other;
    EXPECT_FALSE(vessel::DecodeMark(block, back)) << "layout version " << other;
  }
}

TEST(InstallerMark, FoundOnlyWhenThereIsExactlyOne) {
  unsigned char block[vessel::kMarkSize];
  vessel::EncodeMark(vessel::InstallerMark(), block);
  const std::string one((const char*)block, sizeof block);
  struct {
    std::string data;
    bool found;
    size_t at;
  } const cases[] = {
      {std::string(5000, 'x'), false, 0},
      {std::string(300, 'x') + one + std::string(300, 'y'), true, 300},
      {one + std::string(10, 'x') + one, false, 0},
      // Cut inside the block: no whole block.
      {std::string(300, 'x') + one.substr(0, 100), false, 0},
  };
  for (const auto& c : cases) {
    size_t at = 99;
    std::string error;
    EXPECT_EQ(vessel::FindMarkBlock((const unsigned char*)c.data.data(), c.data.size(), at, error),
              c.found);
    if (c.found)
      EXPECT_EQ(at, c.at);
    else
      EXPECT_FALSE(error.empty());
  }
}

TEST(InstallerMark, ThisProcessIsTheBareRuntime) {
  vessel::InstallerMark mark;
  EXPECT_EQ(vessel::OwnMark(mark), vessel::MarkState::kBare);
  EXPECT_EQ(mark.flags, 0u);
}

// A change to the payload that keeps it sound: the root's time, with the index sum that
// covers it.
void ChangeRootTime(c4_Storage& storage) {
  c4_View dirs = storage.View("dirs");
  c4_View about = storage.View("payload");
  const vessel::PayloadProps p;
  p.mtime(dirs[0]) = 1600000000;
  p.sum(about[0]) = vessel::PayloadDirsSum(about, dirs, 2);
}

class SealedInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vessel-mark-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/inst";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  // Seals a fresh installer and reads its mark back from the file.
  void Make(const vessel::SealKeys& keys, uint32_t version = vessel::kMarkVersion) {
    std::string error;
    ASSERT_TRUE(small_installer::Write(path_, keys, error, version)) << error;
    image_ = ReadAll(path_);
    ASSERT_TRUE(
        vessel::DecodeMark((const unsigned char*)image_.data() + small_installer::kMarkAt, mark_));
  }

  // The check of bytes (written to the file) against the mark as the runtime holds it: its
  // own block is the one in the file, so a damaged block is what it decodes.
  std::string Check(const std::string& bytes, const unsigned char* key = nullptr) {
    WriteAll(path_, bytes);
    vessel::InstallerMark mark;
    if (bytes.size() < small_installer::kMarkAt + vessel::kMarkSize ||
        !vessel::DecodeMark((const unsigned char*)bytes.data() + small_installer::kMarkAt, mark))
      return "the mark does not decode";
    vessel::CheckScope scope;
    scope.runtime = true;
    scope.key = key;
    return vessel::CheckInstaller(path_, mark, scope);
  }

  // What an installer's start checks of bytes: the runtime part against the mark's runtime
  // check (in main, before Tcl), then the mark, extent and metadata (in application init).
  std::string StartCheck(const std::string& bytes) {
    WriteAll(path_, bytes);
    vessel::InstallerMark mark;
    if (!vessel::DecodeMark((const unsigned char*)bytes.data() + small_installer::kMarkAt, mark))
      return "the mark does not decode";
    const int fd = open(path_.c_str(), O_RDONLY);
    uint64_t check = 0;
    std::string error;
    const bool read = vessel::RuntimeCheck(fd, std::min<uint64_t>(mark.payloadOffset, bytes.size()),
                                           mark.markOffset, nullptr, check, error);
    close(fd);
    if (!read) return error;
    if (check != mark.runtimeCheck) return "runtime check";
    vessel::CheckScope scope;
    scope.runtime = false;
    scope.signature = false;
    return vessel::CheckInstaller(path_, mark, scope);
  }

  // The check of the installer with mark written into it as the tool writes marks, and extra
  // bytes after it.
  std::string CheckWritten(const vessel::InstallerMark& mark, const std::string& extra = "") {
    WriteAll(path_, image_ + extra);
    const int fd = open(path_.c_str(), O_RDWR);
    std::string error;
    const bool written = vessel::WriteInstallerMark(fd, mark, error);
    close(fd);
    if (!written) return "cannot write the mark: " + error;
    return Check(ReadAll(path_));
  }

  std::string Flipped(size_t at) {
    std::string bytes = image_;
    bytes[at] ^= 0x20;
    return bytes;
  }

  std::string dir_, path_, image_;
  vessel::InstallerMark mark_;
};

TEST_F(SealedInstallerTest, EveryDamageIsFoundAndNamed) {
  Make(vessel::SealKeys());
  ASSERT_EQ(Check(image_), "");
  const size_t size = image_.size();
  const size_t payload = mark_.payloadOffset;
  struct {
    const char* what;
    std::string bytes;
    const char* says;
  } const cases[] = {
      {"cut by a byte", image_.substr(0, size - 1), "truncated"},
      {"cut in half", image_.substr(0, (payload + size) / 2), "truncated"},
      {"cut to the runtime", image_.substr(0, payload), "truncated"},
      {"one byte more", image_ + "x", "1 bytes at offset"},
      {"a second datafile", image_ + image_.substr(payload), "follow the end"},
      {"runtime byte", Flipped(10), "runtime part"},
      {"mark offset field", Flipped(small_installer::kMarkAt + 24), "mark"},
      {"mark metadata sum", Flipped(small_installer::kMarkAt + 90), "metadata"},
      {"payload header", Flipped(payload + 2), "payload"},
      {"a file name", Flipped(image_.find("data.txt")), "metadata"},
      {"a file's length", Flipped(image_.find("data.txt") - 1), "payload"},
      {"the last byte", Flipped(size - 1), "payload"},
  };
  for (const auto& c : cases) {
    const std::string problem = Check(c.bytes);
    EXPECT_NE(problem.find(c.says), std::string::npos) << c.what << ": " << problem;
  }
}

TEST_F(SealedInstallerTest, AnUpdateCutShortLeavesEitherPayload) {
  Make(vessel::SealKeys());
  // As an update does: announce the new payload's sum, then commit it.
  {
    c4_Storage storage(path_.c_str(), c4_Storage::kReadWrite);
    ChangeRootTime(storage);
    vessel::PayloadMetaSum(storage, mark_.pendingSum);
    mark_.flags |= vessel::kMarkPending;
    const int fd = open(path_.c_str(), O_RDWR);
    std::string error;
    ASSERT_TRUE(vessel::WriteInstallerMark(fd, mark_, error)) << error;
    close(fd);
    // Before the commit: the old payload, with the announcement.
    EXPECT_EQ(Check(ReadAll(path_)), "");
    ASSERT_TRUE(storage.Commit());
  }
  // After it: the new payload matches what was announced.
  EXPECT_EQ(Check(ReadAll(path_)), "");
  // Any other payload does not.
  mark_.pendingSum[0] ^= 1;
  const int fd = open(path_.c_str(), O_RDWR);
  std::string error;
  ASSERT_TRUE(vessel::WriteInstallerMark(fd, mark_, error)) << error;
  close(fd);
  EXPECT_NE(Check(ReadAll(path_)).find("metadata"), std::string::npos);
}

TEST_F(SealedInstallerTest, SignaturesCoverEveryByteAndName) {
  vessel::SealKeys keys;
  keys.sign = true;
  keys.trust = true;
  unsigned char otherPublic[vessel::kPublicKeySize], otherSecret[vessel::kSecretKeySize];
  vessel::MakeKeyPair(keys.trustKey, keys.secretKey);
  vessel::MakeKeyPair(otherPublic, otherSecret);
  Make(keys);
  EXPECT_EQ(Check(image_, keys.trustKey), "");
  EXPECT_NE(Check(image_, otherPublic).find("another key"), std::string::npos);
  // Bytes the sums do not cover: an unused runtime byte, a file's bytes, the signature.
  const size_t size = image_.size();
  for (size_t at : {size_t(10), image_.find("some data"), size - 1, size - 40, size - 90}) {
    const std::string problem = Check(Flipped(at));
    EXPECT_FALSE(problem.empty()) << "flip at " << at;
  }
  // The file bytes alone: of the start-up checks only the signature sees them; the full
  // check also sees them in the payload's byte sum.
  vessel::CheckScope scope;
  scope.runtime = false;
  WriteAll(path_, Flipped(image_.find("some data")));
  EXPECT_NE(vessel::CheckInstaller(path_, mark_, scope).find("signature"), std::string::npos);
  scope.runtime = true;
  scope.signature = false;
  bool payloadBytes = false;
  EXPECT_NE(vessel::CheckInstaller(path_, mark_, scope, &payloadBytes).find("byte sum"),
            std::string::npos);
  EXPECT_TRUE(payloadBytes);
  // The signature stripped and the mark rewritten to say unsigned: it still trusts a key.
  vessel::InstallerMark stripped = mark_;
  stripped.flags &= ~vessel::kMarkSigned;
  stripped.signatureLength = 0;
  unsigned char block[vessel::kMarkSize];
  vessel::EncodeMark(stripped, block);
  std::string bytes = image_.substr(0, mark_.payloadOffset + mark_.payloadLength);
  bytes.replace(small_installer::kMarkAt, sizeof block, (const char*)block, sizeof block);
  EXPECT_NE(Check(bytes).find("flags"), std::string::npos);
  // Signing with another key than the trusted one is refused.
  vessel::SealKeys wrong = keys;
  memcpy(wrong.secretKey, otherSecret, sizeof otherSecret);
  std::string error;
  EXPECT_FALSE(small_installer::Write(path_, wrong, error));
  EXPECT_NE(error.find("--trust"), std::string::npos) << error;
}

TEST(RuntimeCheck, EverySingleByteChangeShows) {
  // Lengths around the 32-byte stride and a partial last word.
  for (size_t size : {size_t(1), size_t(31), size_t(200), size_t(1003)}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = (char)(i * 37 + 11);
    const uint64_t sound = vessel::RuntimeCheckOf((const unsigned char*)data.data(), size);
    for (size_t at = 0; at < size; ++at) {
      for (int delta : {0x01, 0x80, 0xff, 0x5a}) {
        std::string bad = data;
        bad[at] ^= (char)delta;
        EXPECT_NE(vessel::RuntimeCheckOf((const unsigned char*)bad.data(), size), sound)
            << "size " << size << ", byte " << at << " ^ " << delta;
      }
    }
    // A zero added at the end pads the same last word: the length tells them apart.
    EXPECT_NE(vessel::RuntimeCheckOf((const unsigned char*)(data + '\0').data(), size + 1), sound);
  }
}

// The metadata sum is recorded in every installer's mark: the same payload must give the
// same sum in every runtime. The fixture has every column type, subviews, empty cells and
// text longer than any piece the sum is fed in, in more rows than one block of the hash.
TEST(PayloadMetaSum, IsTheSumInstallersRecord) {
  c4_Storage storage;
  c4_View rows = storage.GetAs("rows[name:S,n:I,l:L,f:F,d:D,b:B,sub[s:S,k:I]]");
  c4_StringProp name("name");
  c4_IntProp n("n");
  c4_LongProp l("l");
  c4_FloatProp f("f");
  c4_DoubleProp d("d");
  c4_BytesProp b("b");
  c4_ViewProp sub("sub");
  c4_StringProp s("s");
  c4_IntProp k("k");
  for (int i = 0; i < 300; ++i) {
    c4_Row row;
    const std::string text =
        i == 7 ? std::string(9000, 'x') : std::string(i % 23, (char)('a' + i % 26));
    name(row) = text.c_str();
    n(row) = i * 7919 - 100000;
    l(row) = (int64_t)i << 40 | i;
    f(row) = (float)i / 3;
    d(row) = i * 1.25e10;
    const std::string bytes(i % 5 == 0 ? 0 : 100 + i, (char)i);
    b(row) = c4_Bytes(bytes.data(), (int)bytes.size());
    rows.Add(row);
    c4_View inner = sub(rows[i]);
    for (int j = 0; j < i % 4; ++j) {
      c4_Row child;
      s(child) = std::to_string(i * j).c_str();
      k(child) = j;
      inner.Add(child);
    }
  }
  unsigned char sum[vessel::kSumSize];
  vessel::PayloadMetaSum(storage, sum);
  std::string hex;
  for (unsigned char byte : sum)
    hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
  EXPECT_EQ(hex, "91e0453f27b7cb8e74c4b9e9421045fc72d4356264e1b1d57cb8d29b6a7219a7");
}

TEST_F(SealedInstallerTest, EveryByteOfTheRuntimePartCountsAtStart) {
  Make(vessel::SealKeys());
  ASSERT_EQ(StartCheck(image_), "");
  // Every 7th byte before the payload, and every byte of the mark in two ways.
  std::vector<size_t> passed;
  const size_t mark = small_installer::kMarkAt;
  for (size_t at = 0; at < mark_.payloadOffset; ++at) {
    for (int delta : {0x01, 0xa0}) {
      const bool inMark = at >= mark && at < mark + vessel::kMarkSize;
      if (!inMark && (delta != 0x01 || at % 7 != 0)) continue;
      std::string bytes = image_;
      bytes[at] ^= (char)delta;
      if (StartCheck(bytes).empty()) passed.push_back(at);
    }
  }
  EXPECT_TRUE(passed.empty()) << passed.size() << " changes pass, the first at " << passed[0];
}

TEST_F(SealedInstallerTest, MarkFieldsThatNothingAnnouncesAreRefused) {
  Make(vessel::SealKeys());
  ASSERT_EQ(CheckWritten(mark_), "");
  struct {
    const char* what;
    void (*change)(vessel::InstallerMark&);
    const char* says;
  } const cases[] = {
      {"an unknown flag", [](vessel::InstallerMark& m) { m.flags |= 16; }, "unknown flags"},
      {"the top flag", [](vessel::InstallerMark& m) { m.flags |= 1u << 31; }, "unknown flags"},
      {"a pending sum, not pending", [](vessel::InstallerMark& m) { m.pendingSum[7] = 1; },
       "pending sum"},
      {"a trust key, not trusted", [](vessel::InstallerMark& m) { m.trustKey[31] = 0x40; },
       "does not trust"},
  };
  for (const auto& c : cases) {
    vessel::InstallerMark mark = mark_;
    c.change(mark);
    const std::string problem = CheckWritten(mark);
    EXPECT_NE(problem.find(c.says), std::string::npos) << c.what << ": " << problem;
  }
}

TEST_F(SealedInstallerTest, HeaderBytesTheEngineIgnoresAreChecked) {
  Make(vessel::SealKeys());
  // Byte 3 (the format) and 4-7 (the length): a length that names less than the payload, or
  // a changed format byte, opens the same; an installer's payload must hold the values the
  // tool writes.
  for (size_t at = 3; at < 8; ++at) {
    for (int delta : {0x01, 0x80}) {
      std::string bytes = image_;
      bytes[mark_.payloadOffset + at] ^= (char)delta;
      EXPECT_NE(Check(bytes), "") << "byte " << at << " ^ " << delta;
    }
  }
}

TEST_F(SealedInstallerTest, PendingAcceptsOnlyWhatAnUpdateCutShortLeaves) {
  Make(vessel::SealKeys());
  vessel::InstallerMark pending = mark_;
  pending.flags |= vessel::kMarkPending;
  pending.pendingSum[0] = 0x42;  // a payload about to be committed
  // A grown commit's first mark: a skip tail at the new end leading back to the old end.
  const auto skipTail = [&](size_t zeros) {
    const uint64_t offset = zeros;
    std::string tail = std::string("\x80\0\0\0", 4);
    for (int i = 3; i >= 0; --i) tail += (char)(offset >> (8 * i));
    return tail;
  };
  std::string torn = std::string(300, '\0') + skipTail(300);
  torn[300 + 5] = torn[300 + 6] = 0;  // part of it written
  struct {
    const char* what;
    std::string extra;
    bool sound;
  } const cases[] = {
      {"nothing after the payload", "", true},
      {"a grown commit's skip tail", std::string(300, 'd') + skipTail(300), true},
      {"a torn skip tail after zeros", torn, true},
      {"junk", std::string(5000, 'j'), false},
      {"junk, then a skip tail", std::string(5000, 'j') + "x" + skipTail(5000), false},
      {"zeros and a byte", std::string(299, '\0') + "j" + std::string(8, '\0'), false},
      {"a second datafile", image_.substr(mark_.payloadOffset), false},
  };
  for (const auto& c : cases) {
    const std::string problem = CheckWritten(pending, c.extra);
    EXPECT_EQ(problem.empty(), c.sound) << c.what << ": " << problem;
  }
}

TEST_F(SealedInstallerTest, AnOlderRuntimesLayoutIsSealedAsItIs) {
  Make(vessel::SealKeys(), vessel::kMarkVersionFirst);
  EXPECT_EQ(mark_.version, vessel::kMarkVersionFirst);
  EXPECT_EQ(Check(image_), "");
  // Its block has no runtime check or payload sum: the bytes where a later layout keeps them
  // stay zero.
  for (size_t at = 184; at < 224; ++at)
    EXPECT_EQ(image_[small_installer::kMarkAt + at], '\0') << "byte " << at;
  EXPECT_NE(Check(Flipped(small_installer::kMarkAt + 186)), "");
}

TEST_F(SealedInstallerTest, TheFullCheckSeesEveryByteOfThePayload) {
  Make(vessel::SealKeys());
  ASSERT_EQ(Check(image_), "");
  // Also the bytes that change no value: free space, where an empty column would be, the
  // tails' padding. Two kinds of change per byte: the lowest and the highest bit.
  std::vector<size_t> passed;
  for (size_t at = mark_.payloadOffset; at < image_.size(); ++at) {
    for (int delta : {0x01, 0x80}) {
      std::string bytes = image_;
      bytes[at] ^= (char)delta;
      if (Check(bytes).empty()) passed.push_back(at - mark_.payloadOffset);
    }
  }
  EXPECT_TRUE(passed.empty()) << passed.size() << " changes of the "
                              << image_.size() - mark_.payloadOffset
                              << " payload bytes pass, the first at payload offset " << passed[0];
}

TEST_F(SealedInstallerTest, WhileAnUpdateIsPendingTheOldPayloadsBytesCount) {
  Make(vessel::SealKeys());
  vessel::InstallerMark pending = mark_;
  pending.flags |= vessel::kMarkPending;
  pending.pendingSum[0] = 0x42;  // another payload about to be committed
  ASSERT_EQ(CheckWritten(pending), "");
  // The old payload is still the one sealed: each of its bytes counts.
  const std::string announced = ReadAll(path_);
  const size_t payload = mark_.payloadOffset;
  std::vector<size_t> passed;
  for (size_t at = payload; at < announced.size(); ++at) {
    std::string bytes = announced;
    bytes[at] ^= 0x01;
    if (Check(bytes).empty()) passed.push_back(at - payload);
  }
  EXPECT_TRUE(passed.empty()) << passed.size() << " changes pass, the first at payload offset "
                              << passed[0];
  // An installer that no update touches has its payload's sum: an empty one is refused.
  vessel::InstallerMark unsummed = mark_;
  memset(unsummed.payloadSum, 0, sizeof unsummed.payloadSum);
  EXPECT_NE(CheckWritten(unsummed).find("byte sum"), std::string::npos);
  // After a commit of its own, an update has no sum of what it committed until it seals:
  // the payload it names (metadata sum, length) then passes on its metadata sum alone.
  {
    c4_Storage storage(path_.c_str(), c4_Storage::kReadWrite);
    ChangeRootTime(storage);
    vessel::PayloadMetaSum(storage, pending.metaSum);
    ASSERT_TRUE(storage.Commit());
  }
  uint64_t base = 0, end = 0;
  std::string error;
  ASSERT_TRUE(vessel::DatafileExtent(path_, base, end, error)) << error;
  pending.payloadLength = end - base;
  memset(pending.payloadSum, 0, sizeof pending.payloadSum);
  image_ = ReadAll(path_);
  EXPECT_EQ(CheckWritten(pending), "");
}

}  // namespace
