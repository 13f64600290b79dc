// Strategies hide where the bytes of a datafile live: nowhere (the base class, for
// in-memory storages), a disk file mapped read-only (c4_FileStrategy), or a memory buffer
// or sequential stream (c4_StreamStrategy). All positions are relative to a base offset,
// so a datafile can sit at the end of another file; EndOfData finds it from the file's end.
#ifndef TABULA_STORE_STRATEGY_H_
#define TABULA_STORE_STRATEGY_H_

#include <cstddef>
#include <cstdio>

#include "tabula/core/bytes.h"

// A sequential byte stream through which whole storages are serialised.
class c4_Stream {
 public:
  virtual ~c4_Stream();
  virtual int Read(void* buffer, int length) = 0;
  virtual bool Write(const void* buffer, int length) = 0;
};

class c4_FileStream : public c4_Stream {
 public:
  explicit c4_FileStream(FILE* stream, bool owned = false);
  ~c4_FileStream() override;
  int Read(void* buffer, int length) override;
  bool Write(const void* buffer, int length) override;

  FILE* _stream;
  bool _owned;
};

class c4_Strategy {
 public:
  // An older-format header (no tails) starts at a multiple of 8 below this position.
  static constexpr int kOldHeaderScanLimit = 4096;

  c4_Strategy();
  virtual ~c4_Strategy();
  c4_Strategy(const c4_Strategy&) = delete;
  c4_Strategy& operator=(const c4_Strategy&) = delete;

  virtual bool IsValid() const;
  virtual int DataRead(t4_i32 pos, void* buffer, int length);
  virtual void DataWrite(t4_i32 pos, const void* buffer, int length);
  virtual void DataCommit(t4_i32 limit);
  virtual void ResetFileMapping();
  virtual t4_i32 FileSize();
  virtual bool FreshGeneration();

  void SetBase(t4_i32 base);
  t4_i32 EndOfData(t4_i32 end = -1);

  bool _bytesFlipped;
  int _failure;
  const t4_byte* _mapStart;
  t4_i32 _dataSize;
  t4_i32 _baseOffset;
  t4_i32 _rootPos;
  t4_i32 _rootLen;
};

class c4_FileStrategy : public c4_Strategy {
 public:
  explicit c4_FileStrategy(FILE* file = nullptr);
  ~c4_FileStrategy() override;

  bool IsValid() const override;
  int DataRead(t4_i32 pos, void* buffer, int length) override;
  void DataWrite(t4_i32 pos, const void* buffer, int length) override;
  void DataCommit(t4_i32 limit) override;
  void ResetFileMapping() override;
  t4_i32 FileSize() override;
  bool FreshGeneration() override;
  virtual bool DataOpen(const char* name, int mode);

 protected:
  FILE* _file;
  FILE* _cleanup;

 private:
  // Seeks to base offset + pos; false when that is no file position.
  bool SeekTo(t4_i32 pos);
  void RecordStdioFailure();
  void CloseOwnedFile();

  // The whole-file mapping as mmap returned it, kept apart from _mapStart/_dataSize
  // because SetBase and EndOfData move those.
  void* _mapping;
  size_t _mappingLength;
};

class c4_StreamStrategy : public c4_Strategy {
 public:
  explicit c4_StreamStrategy(t4_i32 bufferSize);
  explicit c4_StreamStrategy(c4_Stream* stream = nullptr);
  ~c4_StreamStrategy() override;

  bool IsValid() const override;
  int DataRead(t4_i32 pos, void* buffer, int length) override;
  void DataWrite(t4_i32 pos, const void* buffer, int length) override;
  t4_i32 FileSize() override;

 private:
  c4_Stream* _stream;
  t4_byte* _buffer;
  t4_i32 _buflen;
  t4_i32 _position;
};

#endif  // TABULA_STORE_STRATEGY_H_
