// Package "zlib": the `zlib` command (checksums, one-call compression and decompression)
// and the stream commands that inflate data handed over piece by piece. It replaces the
// command of the same name that Tcl 8.6 builds in, so payloads see one fixed interface.
#include <zlib.h>

#include <climits>
#include <cstring>

#include "shell/shell.h"

namespace {

constexpr int kZlibWindowBits = 15;  // zlib format: header and trailer around the data
constexpr int kRawWindowBits = -15;  // raw deflate data, no header
constexpr int kMemoryLevel = 9;
constexpr long kDefaultInflateSize = 16384;
// Stream drains up to this size go straight into the result object; larger counts come from
// scripts and get a buffer whose allocation may fail without ending the process.
constexpr int kDirectDrainLimit = 4 << 20;

int ZlibFail(Tcl_Interp* interp, int code) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj(zError(code), -1));
  return TCL_ERROR;
}

// A scratch buffer that is allowed to fail: sizes come from scripts, and Tcl's own
// allocator would end the process when a request cannot be met.
class ScratchBuffer {
 public:
  ScratchBuffer() = default;
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ~ScratchBuffer() { Tcl_Free(reinterpret_cast<char*>(data_)); }

  // At least one byte is allocated so zlib never sees a null output pointer.
  bool Allocate(unsigned size) {
    data_ = reinterpret_cast<Bytef*>(Tcl_AttemptAlloc(size > 0 ? size : 1));
    return data_ != nullptr;
  }
  Bytef* data() const { return data_; }

 private:
  Bytef* data_ = nullptr;
};

void SetBytesResult(Tcl_Interp* interp, const Bytef* data, uLong length) {
  Tcl_SetObjResult(interp, Tcl_NewByteArrayObj(data, static_cast<int>(length)));
}

// compress and deflate: one deflate call into a buffer sized for the worst case.
int Compress(Tcl_Interp* interp, const Bytef* data, int length, Tcl_WideInt level,
             int window_bits) {
  // Room for incompressible data: 0.1% growth plus header, trailer and block overhead.
  const long long size = static_cast<long long>(length) + length / 1000 + 12;
  if (size > INT_MAX) return ZlibFail(interp, Z_MEM_ERROR);
  // A level outside int would reach zlib truncated and might look valid.
  if (level < INT_MIN || level > INT_MAX) return ZlibFail(interp, Z_STREAM_ERROR);
  ScratchBuffer out;
  if (!out.Allocate(static_cast<unsigned>(size))) return ZlibFail(interp, Z_MEM_ERROR);

  z_stream zs{};
  int code = deflateInit2(&zs, static_cast<int>(level), Z_DEFLATED, window_bits, kMemoryLevel,
                          Z_DEFAULT_STRATEGY);
  if (code != Z_OK) return ZlibFail(interp, code);
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(length);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(size);
  code = deflate(&zs, Z_FINISH);
  if (code == Z_STREAM_END) {
    code = deflateEnd(&zs);
  } else {
    deflateEnd(&zs);
    if (code == Z_OK) code = Z_BUF_ERROR;
  }
  if (code != Z_OK) return ZlibFail(interp, code);
  SetBytesResult(interp, out.data(), zs.total_out);
  return TCL_OK;
}

// decompress and inflate: inflate the whole input into a buffer of the hinted size, doubling
// the buffer and carrying on from where inflation stopped while the output does not fit, so
// the work stays linear in the output whatever the hint.
int Decompress(Tcl_Interp* interp, const Bytef* data, int length, Tcl_WideInt initial_size,
               int window_bits) {
  if (initial_size < 1) return ZlibFail(interp, Z_BUF_ERROR);
  if (initial_size > INT_MAX) return ZlibFail(interp, Z_MEM_ERROR);
  // Raw inflate may look one byte past the end of the data, so the data is followed by a
  // readable byte; a byte array promises nothing beyond its length, hence the copy.
  const unsigned input_size = static_cast<unsigned>(length) + 1;
  ScratchBuffer input;
  if (!input.Allocate(input_size)) return ZlibFail(interp, Z_MEM_ERROR);
  memcpy(input.data(), data, length);
  input.data()[length] = 0;

  // The output grows in place; inflation carries on into the new room.
  long size = initial_size;
  Bytef* out = reinterpret_cast<Bytef*>(Tcl_AttemptAlloc(static_cast<unsigned>(size)));
  if (out == nullptr) return ZlibFail(interp, Z_MEM_ERROR);
  z_stream zs{};
  int code = inflateInit2(&zs, window_bits);
  if (code != Z_OK) {
    Tcl_Free(reinterpret_cast<char*>(out));
    return ZlibFail(interp, code);
  }
  zs.next_in = input.data();
  zs.avail_in = input_size;
  zs.next_out = out;
  zs.avail_out = static_cast<uInt>(size);
  for (;;) {
    code = inflate(&zs, Z_FINISH);
    if (code == Z_STREAM_END) break;
    // Only a full output area is a reason to go on. With room to spare the input ran out
    // before the end of the compressed data: it is truncated, and no buffer will ever be
    // big enough, so it is reported as the corrupt data it is.
    if (code == Z_OK || code == Z_BUF_ERROR) code = zs.avail_out == 0 ? Z_OK : Z_DATA_ERROR;
    if (code == Z_OK && size > INT_MAX / 2) code = Z_MEM_ERROR;
    if (code == Z_OK) {
      Bytef* grown = reinterpret_cast<Bytef*>(
          Tcl_AttemptRealloc(reinterpret_cast<char*>(out), static_cast<unsigned>(size * 2)));
      if (grown == nullptr) {
        code = Z_MEM_ERROR;
      } else {
        out = grown;
      }
    }
    if (code != Z_OK) {
      inflateEnd(&zs);
      Tcl_Free(reinterpret_cast<char*>(out));
      return ZlibFail(interp, code);
    }
    zs.next_out = out + size;
    zs.avail_out = static_cast<uInt>(size);
    size *= 2;
  }
  inflateEnd(&zs);
  SetBytesResult(interp, out, zs.total_out);
  Tcl_Free(reinterpret_cast<char*>(out));
  return TCL_OK;
}

// State of one stream command. The input is a private copy: zlib keeps pointing into it
// between calls, and a script's own object could change representation under it.
struct InflateStream {
  z_stream zs;
  Tcl_Obj* input;
};

void DeleteInflateStream(ClientData client_data) {
  InflateStream* stream = static_cast<InflateStream*>(client_data);
  inflateEnd(&stream->zs);
  Tcl_DecrRefCount(stream->input);
  Tcl_Free(reinterpret_cast<char*>(stream));
}

int FillStream(InflateStream* stream, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc > 3) {
    Tcl_WrongNumArgs(interp, 2, objv, "?data?");
    return TCL_ERROR;
  }
  if (objc == 3) {
    int length;
    const unsigned char* bytes = Tcl_GetByteArrayFromObj(objv[2], &length);
    Tcl_Obj* input = Tcl_NewByteArrayObj(bytes, length);
    Tcl_IncrRefCount(input);
    Tcl_DecrRefCount(stream->input);
    stream->input = input;
    stream->zs.next_in = Tcl_GetByteArrayFromObj(input, &length);
    stream->zs.avail_in = static_cast<uInt>(length);
  }
  Tcl_SetObjResult(interp, Tcl_NewIntObj(static_cast<int>(stream->zs.avail_in)));
  return TCL_OK;
}

int DrainStream(InflateStream* stream, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3) {
    Tcl_WrongNumArgs(interp, 2, objv, "count");
    return TCL_ERROR;
  }
  int count;
  if (Tcl_GetIntFromObj(interp, objv[2], &count) != TCL_OK) return TCL_ERROR;
  if (count < 0) return ZlibFail(interp, Z_BUF_ERROR);
  // Draining before any fill is an error of its own: the stream has nothing to work on.
  // Newer zlib versions accept a missing input when none is announced, so say it here.
  if (stream->zs.next_in == Z_NULL) return ZlibFail(interp, Z_STREAM_ERROR);
  int code;
  if (count <= kDirectDrainLimit) {
    // Inflated straight into the result, saving a copy per piece: reading a large file
    // drains pieces of this size in a loop.
    Tcl_Obj* result = Tcl_NewByteArrayObj(nullptr, count);
    stream->zs.next_out = Tcl_GetByteArrayFromObj(result, nullptr);
    stream->zs.avail_out = static_cast<uInt>(count);
    code = inflate(&stream->zs, Z_NO_FLUSH);
    if (code != Z_OK && code != Z_STREAM_END) {
      Tcl_IncrRefCount(result);
      Tcl_DecrRefCount(result);
      stream->zs.next_out = Z_NULL;
      stream->zs.avail_out = 0;
      return ZlibFail(interp, code);
    }
    const int made = count - static_cast<int>(stream->zs.avail_out);
    if (made < count / 2) {
      // A byte array never gives room back: a small piece is copied rather than kept in a
      // mostly empty buffer.
      Tcl_IncrRefCount(result);
      SetBytesResult(interp, stream->zs.next_out - made, made);
      Tcl_DecrRefCount(result);
    } else {
      Tcl_SetByteArrayLength(result, made);
      Tcl_SetObjResult(interp, result);
    }
  } else {
    ScratchBuffer out;
    if (!out.Allocate(static_cast<unsigned>(count))) return ZlibFail(interp, Z_MEM_ERROR);
    stream->zs.next_out = out.data();
    stream->zs.avail_out = static_cast<uInt>(count);
    code = inflate(&stream->zs, Z_NO_FLUSH);
    if (code != Z_OK && code != Z_STREAM_END) {
      stream->zs.next_out = Z_NULL;
      stream->zs.avail_out = 0;
      return ZlibFail(interp, code);
    }
    SetBytesResult(interp, out.data(), count - stream->zs.avail_out);
  }
  // zlib must not keep a pointer into the buffer freed on return.
  stream->zs.next_out = Z_NULL;
  stream->zs.avail_out = 0;
  return TCL_OK;
}

int InflateStreamCmd(ClientData client_data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  static const char* const kStreamOptions[] = {"fill", "drain", nullptr};
  enum { kFill, kDrain };
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "option ?arg?");
    return TCL_ERROR;
  }
  int index;
  if (Tcl_GetIndexFromObj(interp, objv[1], kStreamOptions, "option", 0, &index) != TCL_OK) {
    return TCL_ERROR;
  }
  InflateStream* stream = static_cast<InflateStream*>(client_data);
  return index == kFill ? FillStream(stream, interp, objc, objv)
                        : DrainStream(stream, interp, objc, objv);
}

void CreateInflateStream(Tcl_Interp* interp, Tcl_Obj* name, int window_bits) {
  InflateStream* stream = reinterpret_cast<InflateStream*>(Tcl_Alloc(sizeof(InflateStream)));
  memset(&stream->zs, 0, sizeof stream->zs);  // zlib's own allocators, no input yet
  stream->input = Tcl_NewObj();
  Tcl_IncrRefCount(stream->input);
  // A failed init leaves a stream that every inflate call rejects with "stream error".
  inflateInit2(&stream->zs, window_bits);
  Tcl_CreateObjCommand(interp, Tcl_GetString(name), InflateStreamCmd, stream, DeleteInflateStream);
}

// zlib option data ?n?
int ZlibCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  static const char* const kOptions[] = {"adler32",     "crc32",      "compress",
                                         "deflate",     "decompress", "inflate",
                                         "sdecompress", "sinflate",   nullptr};
  enum { kAdler32, kCrc32, kCompress, kDeflate, kDecompress, kInflate, kSdecompress, kSinflate };
  if (objc != 3 && objc != 4) {
    Tcl_WrongNumArgs(interp, 1, objv, "option data ?...?");
    return TCL_ERROR;
  }
  int index;
  if (Tcl_GetIndexFromObj(interp, objv[1], kOptions, "option", 0, &index) != TCL_OK) {
    return TCL_ERROR;
  }
  // Sums are unsigned 32-bit values, made and read as wide integers: a C long has only 32
  // bits on Windows, where half of all sums would turn negative.
  Tcl_WideInt n = 0;
  const bool has_n = objc == 4;
  if (has_n && Tcl_GetWideIntFromObj(interp, objv[3], &n) != TCL_OK) return TCL_ERROR;
  int length;
  const Bytef* data = Tcl_GetByteArrayFromObj(objv[2], &length);
  const uLong start = static_cast<uLong>(n);

  switch (index) {
    case kAdler32:
      Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(
                                   adler32(has_n ? start : adler32(0, Z_NULL, 0), data, length))));
      return TCL_OK;
    case kCrc32:
      Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(
                                   crc32(has_n ? start : crc32(0, Z_NULL, 0), data, length))));
      return TCL_OK;
    case kCompress:
    case kDeflate:
      return Compress(interp, data, length, has_n ? n : Z_DEFAULT_COMPRESSION,
                      index == kCompress ? kZlibWindowBits : kRawWindowBits);
    case kDecompress:
    case kInflate:
      return Decompress(interp, data, length, has_n ? n : kDefaultInflateSize,
                        index == kDecompress ? kZlibWindowBits : kRawWindowBits);
    default:  // kSdecompress, kSinflate: the data word names the new command
      CreateInflateStream(interp, objv[2],
                          index == kSdecompress ? kZlibWindowBits : kRawWindowBits);
      return TCL_OK;
  }
}

}  // namespace

int Zlib_Init(Tcl_Interp* interp) {
  // Tcl 8.6 provides a "zlib" of its own in every interpreter; forget that provision so
  // this package can state its version. Creating the command replaces Tcl's.
  if (Tcl_EvalEx(interp, "::package forget zlib", -1, TCL_EVAL_GLOBAL) != TCL_OK) {
    return TCL_ERROR;
  }
  Tcl_ResetResult(interp);
  Tcl_CreateObjCommand(interp, "zlib", ZlibCmd, nullptr, nullptr);
  return Tcl_PkgProvide(interp, "zlib", "1.1");
}
