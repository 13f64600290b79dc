// c4_FileMark: the 8-byte marks that frame a datafile. A header mark opens it (byte order,
// length), and two tail marks close it: a skip tail naming the distance back to the
// header and a commit tail naming the root walk. Readers find the newest version through
// the tails alone, so every format fact about marks lives here, once.
#ifndef TABULA_STORE_FILEMARK_H_
#define TABULA_STORE_FILEMARK_H_

#include <cstdint>
#include <cstring>

#include "tabula/core/bytes.h"

class c4_FileMark {
 public:
  static constexpr int kSize = 8;  // every mark is 8 bytes
  // Header: "JL" (least significant byte first) or "LJ" (flipped), then a signature byte.
  static constexpr t4_byte kOrderLow = 'J';
  static constexpr t4_byte kOrderHigh = 'L';
  static constexpr t4_byte kOrderPairXor = kOrderLow ^ kOrderHigh;  // both orders XOR to this
  static constexpr t4_byte kHeaderSig = 0x1A;
  static constexpr t4_byte kExtendSig = 0x0A;  // an extending header readers must not accept
  static constexpr t4_byte kOldFormat = 0x80;  // byte 3 of an older-format header
  // Tails: kind byte, 24-bit count (the root walk size of a commit tail), 32-bit offset.
  static constexpr t4_byte kTailKind = 0x80;
  static constexpr t4_i32 kMaxCount = 0xFFFFFF;  // the largest root walk a commit tail can name
  // The unit a disk writes whole: a power loss may tear a write at these boundaries (of
  // the file, not of the datafile) but never inside one. A commit tail that lies within
  // one sector therefore reaches the disk whole or not at all.
  static constexpr int kSectorSize = 512;

  // Whether a mark at the absolute file position pos would lie across a sector boundary.
  static bool CrossesSector(int64_t pos) { return pos % kSectorSize > kSectorSize - kSize; }
  // How far a mark meant for pos must move on to start at the next sector, 0 when it
  // lies within one already.
  static int SectorPadding(int64_t pos) {
    return CrossesSector(pos) ? kSectorSize - (int)(pos % kSectorSize) : 0;
  }

  c4_FileMark() { std::memset(_data, 0, sizeof _data); }

  // A header mark of the given datafile length.
  c4_FileMark(t4_i32 length, bool flipped, bool extending) {
    _data[0] = flipped ? kOrderHigh : kOrderLow;
    _data[1] = flipped ? kOrderLow : kOrderHigh;
    _data[2] = extending ? kExtendSig : kHeaderSig;
    _data[3] = 0;
    PutBig(length);
  }

  // A tail mark: count 0 makes a skip tail, a positive count a commit tail.
  c4_FileMark(t4_i32 position, int count) {
    _data[0] = kTailKind;
    _data[1] = (t4_byte)(count >> 16);
    _data[2] = (t4_byte)(count >> 8);
    _data[3] = (t4_byte)count;
    PutBig(position);
  }

  t4_byte* Data() { return _data; }
  const t4_byte* Data() const { return _data; }

  t4_i32 Offset() const {
    return (t4_i32)((uint32_t)_data[4] << 24 | (uint32_t)_data[5] << 16 | (uint32_t)_data[6] << 8 |
                    _data[7]);
  }
  t4_i32 OldOffset() const {
    return (t4_i32)((uint32_t)_data[7] << 24 | (uint32_t)_data[6] << 16 | (uint32_t)_data[5] << 8 |
                    _data[4]);
  }
  int Count() const { return _data[1] << 16 | _data[2] << 8 | _data[3]; }

  bool IsHeader() const {
    return (_data[0] == kOrderLow || _data[0] == kOrderHigh) &&
           (_data[0] ^ _data[1]) == kOrderPairXor && _data[2] == kHeaderSig;
  }
  bool IsOldHeader() const { return IsHeader() && _data[3] == kOldFormat; }
  // The mark a commit writes where it appends a version after a datafile (see kExtendSig).
  bool IsExtendingHeader() const {
    return (_data[0] == kOrderLow || _data[0] == kOrderHigh) &&
           (_data[0] ^ _data[1]) == kOrderPairXor && _data[2] == kExtendSig;
  }
  bool IsFlipped() const { return _data[0] == kOrderHigh && _data[1] == kOrderLow; }
  bool IsSkipTail() const { return _data[0] == kTailKind && Count() == 0 && Offset() > 0; }
  bool IsCommitTail() const { return _data[0] == kTailKind && Count() > 0 && Offset() > 0; }

 private:
  void PutBig(t4_i32 value) {
    for (int i = 0; i < 4; ++i) _data[4 + i] = (t4_byte)((uint32_t)value >> (24 - 8 * i));
  }

  t4_byte _data[kSize];
};

#endif  // TABULA_STORE_FILEMARK_H_
