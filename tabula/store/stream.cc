// Sequential streams (c4_Stream, c4_FileStream) and c4_StreamStrategy, which keeps a
// datafile either in a fixed-size memory buffer that columns address like a file image, or
// passes it through a stream in ascending order, as the serialising save writes it.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "tabula/store/strategy.h"

c4_Stream::~c4_Stream() {}

int c4_Stream::Peek(void*, int) {
  return -1;
}

c4_FileStream::c4_FileStream(FILE* stream, bool owned) : _stream(stream), _owned(owned) {}

c4_FileStream::~c4_FileStream() {
  if (_owned && _stream != nullptr) fclose(_stream);
}

int c4_FileStream::Read(void* buffer, int length) {
  if (_stream == nullptr || length <= 0) return 0;
  return (int)fread(buffer, 1, (size_t)length, _stream);
}

bool c4_FileStream::Write(const void* buffer, int length) {
  if (_stream == nullptr || length < 0) return false;
  return fwrite(buffer, 1, (size_t)length, _stream) == (size_t)length;
}

int c4_FileStream::Peek(void* buffer, int length) {
  // ftell fails on a pipe or socket, which cannot go back.
  const long here = _stream != nullptr ? ftell(_stream) : -1;
  if (here < 0 || length < 0) return -1;
  const size_t n = fread(buffer, 1, (size_t)length, _stream);
  if (fseek(_stream, here, SEEK_SET) != 0) return -1;
  return (int)n;
}

c4_StreamStrategy::c4_StreamStrategy(t4_i32 bufferSize)
    : _stream(nullptr),
      _buffer(new t4_byte[std::max(bufferSize, 0)]()),
      _buflen(std::max(bufferSize, 0)),
      _position(0) {
  SetMapping(_buffer, _buflen);
}

c4_StreamStrategy::c4_StreamStrategy(c4_Stream* stream)
    : _stream(stream), _buffer(nullptr), _buflen(0), _position(0) {}

c4_StreamStrategy::~c4_StreamStrategy() {
  SetMapping(nullptr, 0);
  delete[] _buffer;
}

bool c4_StreamStrategy::IsValid() const {
  return true;
}

int c4_StreamStrategy::DataRead(t4_i32 pos, void* buffer, int length) {
  if (length < 0) return -1;
  if (_buffer == nullptr) {
    const int n = _stream != nullptr ? _stream->Read(buffer, length) : 0;
    if (n < 0) return -1;
    _position += n;
    return n;
  }

  const int64_t where = (int64_t)BaseOffset() + pos;
  if (where < 0) return -1;  // before the buffer: nothing there to read
  const int n = (int)std::max<int64_t>(0, std::min<int64_t>(length, _buflen - where));
  if (n > 0) memcpy(buffer, _buffer + where, (size_t)n);
  _position = (t4_i32)(where + n);
  return n;
}

void c4_StreamStrategy::DataWrite(t4_i32 pos, const void* buffer, int length) {
  if (length < 0) {
    NoteFailure();
    return;
  }
  if (_buffer == nullptr) {
    if (_stream != nullptr && !_stream->Write(buffer, length)) NoteFailure();
    _position += length;
    return;
  }

  const int64_t where = (int64_t)BaseOffset() + pos;
  const int64_t fits =
      where < 0 ? 0 : std::max<int64_t>(0, std::min<int64_t>(length, _buflen - where));
  if (fits > 0) memcpy(_buffer + where, buffer, (size_t)fits);
  // Bytes that do not fit the buffer are lost: say so, so that a save into a buffer that
  // is too small does not pass for a successful one.
  if (fits < length) NoteFailure();
  _position = (t4_i32)(where + length);
}

t4_i32 c4_StreamStrategy::FileSize() {
  return _position;
}
