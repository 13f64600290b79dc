// The installer mark: its fixed byte order, finding it in a runtime's bytes, what the
// runtime makes of its own block, and the check of a small sealed installer against every
// kind of damage (cut, extended, flipped in the runtime part, the mark, the payload or the
// signature), an update cut short, and signatures with the right and the wrong key.
#include "shell/installer_mark.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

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
  void Make(const vessel::SealKeys& keys) {
    std::string error;
    ASSERT_TRUE(small_installer::Write(path_, keys, error)) << error;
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
    c4_View dirs = storage.View("dirs");
    c4_StringProp name("name");
    name(dirs[0]) = "renamed";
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
  // The file bytes alone: only the signature sees them.
  vessel::CheckScope scope;
  scope.runtime = true;
  WriteAll(path_, Flipped(image_.find("some data")));
  EXPECT_NE(vessel::CheckInstaller(path_, mark_, scope).find("signature"), std::string::npos);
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

}  // namespace
