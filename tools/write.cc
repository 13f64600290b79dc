// `tabula write FILE`: a new datafile from JSON on standard input (the form dump prints),
// written whole beside FILE, synced, renamed over it, and its directory synced.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tabula/store/storage.h"
#include "tools/cli.h"
#include "tools/json.h"
#include "tools/storage_json.h"

namespace cli {

namespace {

bool ReadAll(FILE* in, std::string& text) {
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
  return !ferror(in);
}

// A write-only stream straight to a descriptor, buffered here and handed to the kernel
// with write(2), never through stdio. Every byte of the new file then passes through a
// write call that the process makes itself, so a test that counts (or stops) the calls
// that change files sees each one; stdio would hand its buffer on from inside the C
// library, out of sight.
class DescriptorStream : public c4_Stream {
 public:
  // A stream writing to fd from its current position (fd is not closed with it).
  explicit DescriptorStream(int fd) : _fd(fd) { _buffer.reserve(kBufferSize); }

  // Reads nothing: the stream only writes.
  int Read(void*, int) override { return 0; }

  // Buffers length bytes, handing full buffers (and pieces as large as one) to the kernel;
  // false, keeping the errno in Error(), once any write has failed.
  bool Write(const void* data, int length) override {
    if (_error != 0 || length < 0) return false;
    if (_buffer.size() + (size_t)length > kBufferSize && !Flush()) return false;
    if ((size_t)length >= kBufferSize) return WriteAll((const char*)data, (size_t)length);
    _buffer.insert(_buffer.end(), (const char*)data, (const char*)data + length);
    return true;
  }

  // Hands what is buffered to the kernel; false (the errno in Error()) when it fails.
  bool Flush() {
    if (_error == 0 && !_buffer.empty() && WriteAll(_buffer.data(), _buffer.size()))
      _buffer.clear();
    return _error == 0;
  }

  // The errno of the first failed write, 0 when none failed.
  int Error() const { return _error; }

 private:
  static constexpr size_t kBufferSize = 65536;

  bool WriteAll(const char* data, size_t length) {
    errno = 0;
    if (payload::WriteAll(_fd, (const unsigned char*)data, length)) return true;
    // A write that took nothing leaves errno as it was: 0 here.
    _error = errno != 0 ? errno : EIO;
    return false;
  }

  int _fd;
  std::vector<char> _buffer;
  int _error = 0;
};

// Writes storage as a complete datafile over path, durably (ReplacementFile): path is never
// left half written, and once this returns true the new file survives a power loss. A link
// at path is followed, only a regular file is replaced, and a replaced file's owner and mode
// are kept. False with the reason.
bool WriteDatafile(c4_Storage& storage, const char* path, std::string& error) {
  ReplaceOptions options;
  options.followLinks = true;
  options.regularOnly = true;
  options.takeOverOwnerAndMode = true;
  options.suffix = ".tabula-XXXXXX";
  ReplacementFile file;
  if (!file.Create(path, options, error)) return false;
  // Saved as a stream, an empty storage is a datafile too (a commit would write nothing).
  DescriptorStream stream(file.fd());
  if (!storage.SaveTo(stream) || !stream.Flush()) {
    error = stream.Error() != 0 ? std::string(path) + ": " + strerror(stream.Error())
                                : std::string("cannot write the datafile");
    return false;
  }
  return file.Publish(error);
}

}  // namespace

int Write(int argc, char** argv) {
  if (argc != 2) return Usage(argv[0]);
  std::string text;
  if (!ReadAll(stdin, text)) return Fail("cannot read standard input");
  JsonValue doc;
  std::string error;
  if (!JsonParse(text, doc, error)) return Fail("input: " + error);
  text = std::string();  // the document holds everything from here on

  c4_Storage storage;  // in memory until it is written whole
  if (!StorageFromJson(storage, doc, error)) return Fail("input: " + error);
  doc = JsonValue();
  return WriteDatafile(storage, argv[1], error) ? 0 : Fail(error);
}

}  // namespace cli
