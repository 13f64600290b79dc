// Installers whose runtime is a PE image, signed with Authenticode after they were sealed:
// the PE headers read for Authenticode's fields (and hostile headers refused), the sums of
// the mark and our own signature that read those fields as zeros (and an ELF runtime's sums
// exactly as before), and the check that lets through after the payload only what
// Authenticode appends (a table of tampering cases, each refused with its reason).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "payload/installer_mark.h"
#include "payload/pe_image.h"
#include "tabula/store/strategy.h"
#include "tests/shell/small_installer.h"

namespace {

using small_installer::AuthenticodeSigned;
using small_installer::CertificateRecord;
using small_installer::PeHeaders;
using small_installer::PutLittle;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Hex(const unsigned char* data, size_t size) {
  std::string hex;
  for (size_t i = 0; i < size; ++i)
    hex += "0123456789abcdef"[data[i] >> 4], hex += "0123456789abcdef"[data[i] & 15];
  return hex;
}

class TempFile {
 public:
  TempFile() {
    char pattern[] = "/tmp/vessel-authenticode-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/file";
  }
  ~TempFile() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

TEST(PeImage, FindsAuthenticodesFieldsOnlyInAPe32PlusImage) {
  const std::string good = PeHeaders() + std::string(1000, '\0');
  vessel::PeImage image;
  ASSERT_TRUE(vessel::ParsePeImage((const unsigned char*)good.data(), good.size(), image));
  EXPECT_EQ(image.checkSumAt, small_installer::kCheckSumAt);
  EXPECT_EQ(image.securityEntryAt, small_installer::kSecurityEntryAt);
  EXPECT_FALSE(image.Signed());
  std::string signedImage = good;
  PutLittle(signedImage, small_installer::kSecurityEntryAt, 0x12345678, 4);
  PutLittle(signedImage, small_installer::kSecurityEntryAt + 4, 0x9abc, 4);
  ASSERT_TRUE(
      vessel::ParsePeImage((const unsigned char*)signedImage.data(), signedImage.size(), image));
  EXPECT_EQ(image.certificatesAt, 0x12345678u);
  EXPECT_EQ(image.certificatesSize, 0x9abcu);

  const size_t pe = small_installer::kPeAt, optional = small_installer::kOptionalAt;
  struct {
    const char* what;
    size_t at;
    uint64_t value;
    int bytes;
  } const refused[] = {
      {"no MZ", 0, 'N', 1},
      {"no PE signature", pe + 1, 'X', 1},
      {"a PE32 image", optional, 0x10b, 2},
      {"four data directories", optional + 108, 4, 4},
      {"an optional header too short for entry 4", pe + 20, 151, 2},
      {"headers past the first 4096 bytes", 0x3c, 4096 - 24, 4},
      {"e_lfanew at the end of the numbers", 0x3c, 0xffffffff, 4},
      {"e_lfanew inside the DOS header", 0x3c, 2, 4},
  };
  for (const auto& c : refused) {
    std::string bytes = good + std::string(5000, '\0');
    PutLittle(bytes, c.at, c.value, c.bytes);
    EXPECT_FALSE(vessel::ParsePeImage((const unsigned char*)bytes.data(), bytes.size(), image))
        << c.what;
  }
  // Cut anywhere before the entry's end: no image (and nothing read past the bytes given).
  for (size_t size = 0; size < small_installer::kSecurityEntryAt + 8; ++size) {
    std::vector<unsigned char> cut(good.begin(), good.begin() + size);
    EXPECT_FALSE(vessel::ParsePeImage(cut.data(), cut.size(), image)) << size << " bytes";
  }
}

TEST(PeImage, CertificateTablesOfAuthenticodesShape) {
  std::string twoRecords = CertificateRecord(1203) + std::string(5, '\0') + CertificateRecord(64);
  std::string unpaddedLast = CertificateRecord(1203);
  std::string wrongRevision = CertificateRecord(64), wrongType = CertificateRecord(64);
  PutLittle(wrongRevision, 4, 0x0100, 2);
  PutLittle(wrongType, 6, 1, 2);
  std::string tooLong = CertificateRecord(64), empty = CertificateRecord(64);
  PutLittle(tooLong, 0, 65, 4);
  PutLittle(empty, 0, 8, 4);
  struct {
    const char* what;
    std::string table;
    const char* says;  // "" when sound
  } const cases[] = {
      {"one record", CertificateRecord(1200), ""},
      {"two records, the first padded", twoRecords, ""},
      {"the last record's padding cut", unpaddedLast, ""},
      {"no record", "", "empty"},
      {"half a header", std::string("\x40\0\0\0", 4), "cut short"},
      {"another revision", wrongRevision, "revision"},
      {"another type", wrongType, "type"},
      {"a length past the table", tooLong, "does not fit"},
      {"a header alone", empty, "does not fit"},
      {"a second record cut short", CertificateRecord(64) + std::string(4, '\0'), "cut short"},
  };
  for (const auto& c : cases) {
    const std::string problem =
        vessel::CertificateTableProblem((const unsigned char*)c.table.data(), c.table.size());
    if (*c.says == 0)
      EXPECT_EQ(problem, "") << c.what;
    else
      EXPECT_NE(problem.find(c.says), std::string::npos) << c.what << ": " << problem;
  }
}

// A runtime part of fixed bytes with an installer mark at 2048, as the golden sums below were
// made of: an ELF image's first bytes, or a PE image's headers.
std::string RuntimePart(const std::string& head) {
  std::string bytes(8192, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (char)(i * 37 + 11);
  bytes.replace(0, head.size(), head);
  vessel::InstallerMark mark;
  mark.flags = vessel::kMarkFilled;
  mark.markOffset = 2048;
  mark.payloadOffset = 8192;
  mark.runtimeCheck = 0x1122334455667788ULL;
  unsigned char block[vessel::kMarkSize];
  vessel::EncodeMark(mark, block);
  bytes.replace(2048, sizeof block, (const char*)block, sizeof block);
  return bytes;
}

// The runtime sum, the runtime check and our signature of bytes (a runtime part with its mark
// at 2048), as hex, signed with the key of seed 0, 1, ..., 31.
struct Sums {
  std::string runtimeSum, runtimeCheck, signature;
};
Sums SumsOf(const std::string& bytes) {
  TempFile file;
  WriteAll(file.path(), bytes);
  const int fd = open(file.path().c_str(), O_RDONLY);
  Sums sums;
  unsigned char sum[vessel::kSumSize], seed[32], publicKey[32], secretKey[64], signature[64];
  uint64_t check = 0;
  std::string error;
  for (int i = 0; i < 32; ++i) seed[i] = (unsigned char)i;
  EXPECT_EQ(sodium_init() >= 0, true);
  crypto_sign_seed_keypair(publicKey, secretKey, seed);
  EXPECT_TRUE(vessel::RuntimeSum(fd, bytes.size(), 2048, sum, error)) << error;
  EXPECT_TRUE(vessel::RuntimeCheck(fd, bytes.size(), 2048, nullptr, check, error)) << error;
  EXPECT_TRUE(vessel::SignFile(fd, bytes.size(), bytes.size(), secretKey, signature, error))
      << error;
  close(fd);
  sums.runtimeSum = Hex(sum, sizeof sum);
  unsigned char checkBytes[8];
  for (int i = 0; i < 8; ++i) checkBytes[i] = (unsigned char)(check >> (8 * (7 - i)));
  sums.runtimeCheck = Hex(checkBytes, 8);
  sums.signature = Hex(signature, sizeof signature);
  return sums;
}

TEST(RuntimeSums, AnElfRuntimesSumsAreThoseOfEarlierReleases) {
  // Made by the releases before PE runtimes: every byte but the mark counts, as it did.
  const Sums sums =
      SumsOf(RuntimePart(std::string("\x7f"
                                     "ELF\x02\x01\x01",
                                     7)));
  EXPECT_EQ(sums.runtimeSum, "4d0734867eb6f2170aea82b1d46abc621542b3b13fa136686769c5f9bc00c5d4");
  EXPECT_EQ(sums.runtimeCheck, "386b4a1f7b994cd0");
  EXPECT_EQ(sums.signature,
            "90cd369a8005c450e8e330cfc62e056a57a7fd006b3bce01b276ff86bbec2113f7122710155a9bf5a65f"
            "f70f9e965e85554827f47fa856370ce7f1adc947bb00");
}

TEST(RuntimeSums, APeRuntimesSumsReadAuthenticodesFieldsAsZerosAndNothingElse) {
  const std::string pe = RuntimePart(PeHeaders());
  const Sums sound = SumsOf(pe);
  // The sums are those of the bytes with the 12 bytes zero (as the ELF runtime's are of all
  // its bytes): whatever Authenticode writes there, they stay.
  std::string written = pe;
  PutLittle(written, small_installer::kCheckSumAt, 0xfedcba98, 4);
  PutLittle(written, small_installer::kSecurityEntryAt, 0x12345678, 4);
  PutLittle(written, small_installer::kSecurityEntryAt + 4, 0x9abcdef0, 4);
  const Sums rewritten = SumsOf(written);
  EXPECT_EQ(rewritten.runtimeSum, sound.runtimeSum);
  EXPECT_EQ(rewritten.runtimeCheck, sound.runtimeCheck);
  EXPECT_EQ(rewritten.signature, sound.signature);
  // Every other byte of the headers counts in each sum, those next to the fields too.
  std::vector<size_t> passed;
  for (size_t at = 0; at < small_installer::kSecurityEntryAt + 16; ++at) {
    if ((at >= small_installer::kCheckSumAt && at < small_installer::kCheckSumAt + 4) ||
        (at >= small_installer::kSecurityEntryAt && at < small_installer::kSecurityEntryAt + 8))
      continue;
    std::string bytes = written;
    bytes[at] ^= 0x01;
    const Sums changed = SumsOf(bytes);
    if (changed.runtimeSum == sound.runtimeSum || changed.runtimeCheck == sound.runtimeCheck ||
        changed.signature == sound.signature)
      passed.push_back(at);
  }
  EXPECT_TRUE(passed.empty()) << passed.size() << " changes pass, the first at " << passed[0];
}

// A small installer with a PE runtime (small_installer.h), sealed and signed as asked, and
// the check of files made from it.
class PeInstallerTest : public ::testing::Test {
 protected:
  // The payload's length decides the padding Authenticode puts before its table: data.txt
  // is as long as makes the installer's length end a byte after an 8-byte boundary.
  void Make(bool sign, const std::string& head = PeHeaders()) {
    for (std::string data = "some data"; data.size() < 40; data += '.') {
      Make(sign, head, data);
      if (image_.size() % 8 == 1) return;
    }
    FAIL() << "no length of data.txt gives the installer padding";
  }
  void Make(bool sign, const std::string& head, const std::string& data) {
    vessel::SealKeys keys;
    if (sign) {
      keys.sign = keys.trust = true;
      vessel::MakeKeyPair(keys.trustKey, keys.secretKey);
      memcpy(key_, keys.trustKey, sizeof key_);
    }
    std::string error;
    ASSERT_TRUE(small_installer::Write(file_.path(), keys, error, vessel::kMarkVersion, head, data))
        << error;
    image_ = ReadAll(file_.path());
    ASSERT_TRUE(
        vessel::DecodeMark((const unsigned char*)image_.data() + small_installer::kMarkAt, mark_));
  }

  // The full check of bytes, as `tabula verify` and --check make it, against the mark in them.
  std::string Check(const std::string& bytes, const unsigned char* key = nullptr) {
    WriteAll(file_.path(), bytes);
    vessel::InstallerMark mark;
    if (!vessel::DecodeMark((const unsigned char*)bytes.data() + small_installer::kMarkAt, mark))
      return "the mark does not decode";
    vessel::CheckScope scope;
    scope.runtime = true;
    scope.key = key;
    return vessel::CheckInstaller(file_.path(), mark, scope);
  }

  // What a start checks: the runtime check first, then the quick checks.
  std::string StartCheck(const std::string& bytes) {
    WriteAll(file_.path(), bytes);
    const int fd = open(file_.path().c_str(), O_RDONLY);
    uint64_t check = 0;
    std::string error;
    const bool read =
        vessel::RuntimeCheck(fd, mark_.payloadOffset, mark_.markOffset, nullptr, check, error);
    close(fd);
    if (!read) return error;
    if (check != mark_.runtimeCheck) return "runtime check";
    vessel::CheckScope scope;
    return vessel::CheckInstaller(file_.path(), mark_, scope);
  }

  TempFile file_;
  std::string image_;
  vessel::InstallerMark mark_;
  unsigned char key_[vessel::kPublicKeySize] = {};
};

TEST_F(PeInstallerTest, AuthenticodeSignedInstallersPass) {
  for (bool sign : {false, true}) {
    Make(sign);
    ASSERT_EQ(Check(image_), "");
    const std::string twoRecords =
        CertificateRecord(1203) + std::string(5, '\0') + CertificateRecord(2000);
    for (const std::string& table : {CertificateRecord(1400), twoRecords}) {
      const std::string signedFile = AuthenticodeSigned(image_, table);
      EXPECT_EQ(Check(signedFile, sign ? key_ : nullptr), "") << "signed by us: " << sign;
      EXPECT_EQ(StartCheck(signedFile), "") << "signed by us: " << sign;
    }
  }
}

TEST_F(PeInstallerTest, WhatAuthenticodeDoesNotAppendIsRefused) {
  Make(true);
  const std::string table = CertificateRecord(1400);
  const std::string good = AuthenticodeSigned(image_, table);
  ASSERT_EQ(Check(good), "");
  const size_t end = image_.size();  // the signature block's end
  const size_t at = good.size() - table.size();
  const auto entry = [&](uint64_t offset, uint64_t size, std::string bytes) {
    PutLittle(bytes, small_installer::kSecurityEntryAt, offset, 4);
    PutLittle(bytes, small_installer::kSecurityEntryAt + 4, size, 4);
    return bytes;
  };
  const auto flipped = [&](size_t where) {
    std::string bytes = good;
    bytes[where] ^= 0x20;
    return bytes;
  };
  std::string paddingSet = good, wrongType = good;
  ASSERT_GT(at, end) << "the fixture needs padding";
  paddingSet[end] = 1;
  PutLittle(wrongType, at + 6, 1, 2);
  std::string largeTable =
      AuthenticodeSigned(image_, CertificateRecord((size_t)c4_Strategy::kStrayBytesLimit));
  std::string elf = image_;
  elf.replace(0, 2,
              "\x7f"
              "E");  // no longer a PE image: the same bytes follow an ELF runtime
  elf = AuthenticodeSigned(elf, table);
  std::string pending = good;
  {
    vessel::InstallerMark mark = mark_;
    mark.flags = vessel::kMarkFilled | vessel::kMarkPending;
    mark.signatureLength = 0;
    memset(mark.trustKey, 0, sizeof mark.trustKey);
    mark.pendingSum[0] = 1;
    unsigned char block[vessel::kMarkSize];
    vessel::EncodeMark(mark, block);
    pending.replace(small_installer::kMarkAt, sizeof block, (const char*)block, sizeof block);
  }
  struct {
    const char* what;
    std::string bytes;
    const char* says;
  } const cases[] = {
      {"entry into the payload", entry(mark_.payloadOffset + 8, table.size(), good),
       "lies within the installer"},
      {"entry into the runtime", entry(64, table.size(), good), "lies within the installer"},
      {"entry into the signature block", entry(end - 8, table.size(), good),
       "lies within the installer"},
      {"table after more padding",
       entry(at + 8, table.size(), good.substr(0, at) + std::string(8, '\0') + table),
       "does not start"},
      {"padding not zero", paddingSet, "padding"},
      {"bytes after the table", good + "x", "1 bytes at offset"},
      {"a second table after it", good + table, "follow the Authenticode"},
      {"table cut", good.substr(0, good.size() - 1), "truncated"},
      {"entry larger than the table", entry(at, table.size() + 8, good), "truncated"},
      {"entry smaller than the table", entry(at, table.size() - 8, good), "8 bytes at offset"},
      {"record of another type", wrongType, "type"},
      {"a table the payload is not found past", largeTable, "too large"},
      {"entry zeroed, table left", entry(0, 0, good), "follow the end of the installer"},
      {"an ELF runtime's installer", elf, "follow the end of the installer"},
      {"over an update cut short", pending, "update cut short"},
      {"a payload byte", flipped(mark_.payloadOffset + 40), "payload"},
      {"a runtime byte", flipped(3000), "runtime part"},
      {"a header byte by the CheckSum", flipped(small_installer::kCheckSumAt - 1), "runtime part"},
      {"our signature", flipped(end - 5), "signature"},
  };
  for (const auto& c : cases) {
    const std::string problem = Check(c.bytes);
    EXPECT_NE(problem.find(c.says), std::string::npos) << c.what << ": " << problem;
  }
}

// Removing an Authenticode signature (osslsigncode remove-signature) takes the table away and
// zeros the entry, but leaves the zeros before the table: those alone may follow the
// installer of a PE runtime, and nothing more.
TEST_F(PeInstallerTest, RemovingTheSignatureLeavesOnlyItsPadding) {
  for (bool sign : {false, true}) {
    Make(sign);
    std::string removed = AuthenticodeSigned(image_, CertificateRecord(1400));
    removed.resize(image_.size() + 7);
    PutLittle(removed, small_installer::kSecurityEntryAt, 0, 8);
    ASSERT_EQ(removed.substr(image_.size()), std::string(7, '\0'));
    std::string elf = removed;
    elf.replace(0, 2,
                "\x7f"
                "E");
    struct {
      const char* what;
      std::string bytes;
      bool sound;
    } const cases[] = {
        {"the padding", removed, true},
        {"part of it", image_ + std::string(6, '\0'), false},
        {"a byte set in it", image_ + std::string(6, '\0') + "\x01", false},
        {"eight zeros more", removed + std::string(8, '\0'), false},
        {"the padding after an ELF runtime", elf, false},
    };
    for (const auto& c : cases) {
      const std::string problem = Check(c.bytes);
      EXPECT_EQ(problem.empty(), c.sound)
          << c.what << " (signed by us: " << sign << "): " << problem;
      if (!c.sound) {
        EXPECT_NE(problem.find("follow the end of the installer"), std::string::npos);
      }
    }
  }
}

// Random values in the PE headers' fields (e_lfanew, the COFF header's sizes, the optional
// header's magic and counts, the entry) and random bytes anywhere in the headers, of an
// installer signed with Authenticode: the check never crashes, and passes only when the
// change is confined to the CheckSum.
TEST_F(PeInstallerTest, RandomHeaderBytesNeverCrashOrPass) {
  Make(false);
  const std::string good = AuthenticodeSigned(image_, CertificateRecord(700));
  ASSERT_EQ(Check(good), "");
  std::mt19937 random(20240528);
  const size_t fields[][2] = {
      {0x3c, 4},
      {small_installer::kPeAt + 20, 2},
      {small_installer::kOptionalAt, 2},
      {small_installer::kOptionalAt + 108, 4},
      {small_installer::kSecurityEntryAt, 4},
      {small_installer::kSecurityEntryAt + 4, 4},
  };
  std::vector<std::string> passed;
  for (int round = 0; round < 400; ++round) {
    std::string bytes = good;
    for (int changes = 1 + (int)(random() % 3); changes > 0; --changes) {
      if (random() % 2 == 0) {
        const auto& field = fields[random() % (sizeof fields / sizeof fields[0])];
        // Small, large and nearby values: lengths and offsets just off the real ones.
        const uint32_t value = random() % 3 == 0 ? (uint32_t)random() : (uint32_t)(random() % 8192);
        PutLittle(bytes, field[0], value, (int)field[1]);
      } else {
        bytes[random() % (small_installer::kSecurityEntryAt + 128)] = (char)random();
      }
    }
    bool onlyCheckSum = true;
    for (size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] != good[i] &&
          (i < small_installer::kCheckSumAt || i >= small_installer::kCheckSumAt + 4))
        onlyCheckSum = false;
    if (!onlyCheckSum && Check(bytes).empty()) passed.push_back("round " + std::to_string(round));
  }
  EXPECT_TRUE(passed.empty()) << passed.size() << " pass, the first: " << passed[0];
}

}  // namespace
