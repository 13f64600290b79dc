// Fuzz harness: the runtime's `zlib` command in a Tcl interpreter, driven by fuzzer data.
// The input is a little program: each step picks an operation and takes its arguments
// from the bytes that follow.
//   - one-shot commands on fuzzer bytes: decompress and inflate of arbitrary data (with
//     default, tiny and odd initial sizes), checksums checked against zlib's own;
//   - round trips: compress/deflate at any level, then decompress/inflate, and a stream
//     fed the compressed data in pieces of fuzzer-chosen sizes, must give the data back;
//   - stream commands on arbitrary data: fill and drain in any order and size, fill with
//     no data, deletion;
//   - malformed commands: wrong argument counts, bad options and numbers, abbreviations.
// Scripts may ask for buffers of any size; the harness keeps sizes to what a fuzzing run
// can afford, since a refused huge allocation is not a fault.
#include <fuzzer/FuzzedDataProvider.h>
#include <tcl.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace {

const int kMaxSteps = 24;
const int kMaxBuffer = 1 << 17;  // largest initial size or drain count asked for

void Require(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "invariant broken: %s\n", what);
  abort();
}

Tcl_Interp* Interpreter() {
  static Tcl_Interp* interp = [] {
    Tcl_FindExecutable(nullptr);
    Vessel_RegisterStaticPackages();
    Tcl_Interp* created = Tcl_CreateInterp();
    Require(Tcl_Eval(created, "load {} zlib") == TCL_OK, "the zlib package loads");
    Require(Tcl_Eval(created, "package provide zlib") == TCL_OK &&
                std::string(Tcl_GetStringResult(created)) == "1.1",
            "the runtime's zlib replaces Tcl's");
    return created;
  }();
  return interp;
}

Tcl_Obj* Word(const std::string& text) {
  return Tcl_NewStringObj(text.data(), (int)text.size());
}

Tcl_Obj* Bytes(const std::string& bytes) {
  return Tcl_NewByteArrayObj((const unsigned char*)bytes.data(), (int)bytes.size());
}

// Runs one command given as words; the result is in the interpreter.
int Call(const std::vector<Tcl_Obj*>& words) {
  Tcl_Interp* interp = Interpreter();
  for (Tcl_Obj* word : words) Tcl_IncrRefCount(word);
  const int code =
      Tcl_EvalObjv(interp, (int)words.size(), const_cast<Tcl_Obj**>(words.data()), TCL_EVAL_GLOBAL);
  for (Tcl_Obj* word : words) Tcl_DecrRefCount(word);
  return code;
}

std::string ResultBytes() {
  int length = 0;
  const unsigned char* data = Tcl_GetByteArrayFromObj(Tcl_GetObjResult(Interpreter()), &length);
  return std::string((const char*)data, (size_t)length);
}

// An error always comes with a message.
void RequireMessage(int code) {
  if (code == TCL_ERROR) Require(Tcl_GetStringResult(Interpreter())[0] != '\0', "error message");
}

std::string Data(FuzzedDataProvider& in) {
  return in.ConsumeRandomLengthString(4096);
}

// Initial buffer sizes and drain counts: small, odd and boundary values, never huge.
long Size(FuzzedDataProvider& in) {
  static const long kSizes[] = {0, 1, 2, 16, 255, 4096, 16384, -1, -1000};
  return in.ConsumeBool() ? kSizes[in.ConsumeIntegralInRange<size_t>(0, 8)]
                          : in.ConsumeIntegralInRange<long>(0, kMaxBuffer);
}

void OneShot(FuzzedDataProvider& in) {
  static const char* const kNames[] = {"decompress", "inflate", "decomp", "infl"};
  const std::string name = kNames[in.ConsumeIntegralInRange<int>(0, 3)];
  const std::string data = Data(in);
  std::vector<Tcl_Obj*> words = {Word("zlib"), Word(name), Bytes(data)};
  if (in.ConsumeBool()) words.push_back(Tcl_NewLongObj(Size(in)));
  RequireMessage(Call(words));
}

void Checksums(FuzzedDataProvider& in) {
  const bool adler = in.ConsumeBool();
  const std::string data = Data(in);
  const bool seeded = in.ConsumeBool();
  const uint32_t start = seeded ? in.ConsumeIntegral<uint32_t>() : (adler ? 1 : 0);
  std::vector<Tcl_Obj*> words = {Word("zlib"), Word(adler ? "adler32" : "crc32"), Bytes(data)};
  if (seeded) words.push_back(Tcl_NewLongObj((long)start));
  Require(Call(words) == TCL_OK, "checksums never fail");
  long got = 0;
  Require(Tcl_GetLongFromObj(nullptr, Tcl_GetObjResult(Interpreter()), &got) == TCL_OK,
          "a checksum is a number");
  const Bytef* p = (const Bytef*)data.data();
  const uLong want =
      adler ? adler32(start, p, (uInt)data.size()) : crc32(start, p, (uInt)data.size());
  Require((uLong)got == want, "the checksum is zlib's");
}

// Compressed with the command, then inflated in one call and through a stream fed in
// pieces; both must give the data back.
void RoundTrip(FuzzedDataProvider& in) {
  const bool raw = in.ConsumeBool();
  const std::string data = Data(in);
  const bool leveled = in.ConsumeBool();
  const long level = leveled ? in.ConsumeIntegralInRange<long>(-2, 10) : -1;
  std::vector<Tcl_Obj*> words = {Word("zlib"), Word(raw ? "deflate" : "compress"), Bytes(data)};
  if (leveled) words.push_back(Tcl_NewLongObj(level));
  const int code = Call(words);
  if (level < -1 || level > 9) {
    Require(code == TCL_ERROR, "a bad level is refused");
    RequireMessage(code);
    return;
  }
  Require(code == TCL_OK, "compression succeeds");
  const std::string packed = ResultBytes();

  words = {Word("zlib"), Word(raw ? "inflate" : "decompress"), Bytes(packed)};
  if (in.ConsumeBool()) words.push_back(Tcl_NewLongObj(in.ConsumeIntegralInRange<long>(1, 64)));
  Require(Call(words) == TCL_OK, "decompression of what was compressed succeeds");
  Require(ResultBytes() == data, "one-shot round trip");

  Require(Call({Word("zlib"), Word(raw ? "sinflate" : "sdecompress"), Word("rt")}) == TCL_OK,
          "a stream is made");
  std::string out;
  size_t fed = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    int left = 0;
    Require(Call({Word("rt"), Word("fill")}) == TCL_OK, "fill without data");
    Tcl_GetIntFromObj(nullptr, Tcl_GetObjResult(Interpreter()), &left);
    if (left == 0 && fed < packed.size()) {
      const size_t piece = in.ConsumeIntegralInRange<size_t>(1, 512);
      const std::string next = packed.substr(fed, piece);
      fed += next.size();
      Require(Call({Word("rt"), Word("fill"), Bytes(next)}) == TCL_OK, "fill");
    }
    const int code =
        Call({Word("rt"), Word("drain"), Tcl_NewIntObj(in.ConsumeIntegralInRange<int>(1, 4096))});
    if (code != TCL_OK) {
      // Nothing more to produce until more input comes.
      Require(
          std::string(Tcl_GetStringResult(Interpreter())) == "buffer error" && fed < packed.size(),
          "a stream of valid data only waits for input");
      continue;
    }
    const std::string piece = ResultBytes();
    out += piece;
    if (piece.empty() && fed == packed.size() && out.size() == data.size()) break;
  }
  Require(out == data, "stream round trip");
  Call({Word("rename"), Word("rt"), Word("")});
}

void Stream(FuzzedDataProvider& in) {
  Require(Call({Word("zlib"), Word(in.ConsumeBool() ? "sinflate" : "sdecompress"), Word("s")}) ==
              TCL_OK,
          "a stream is made");
  const int steps = in.ConsumeIntegralInRange<int>(1, 16);
  for (int i = 0; i < steps && in.remaining_bytes() > 0; ++i) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        RequireMessage(Call({Word("s"), Word("fill"), Bytes(Data(in))}));
        break;
      case 1:
        RequireMessage(Call({Word("s"), Word("fill")}));
        break;
      case 2:
        RequireMessage(Call({Word("s"), Word("drain"), Tcl_NewLongObj(Size(in))}));
        break;
      case 3:  // wrong forms
        RequireMessage(Call({Word("s"), Word("drain")}));
        RequireMessage(Call({Word("s"), Word(in.ConsumeRandomLengthString(8))}));
        RequireMessage(Call({Word("s"), Word("fill"), Word("a"), Word("b")}));
        break;
      default: {
        // The stream's input object changes representation under it.
        Tcl_Obj* data = Bytes(Data(in));
        Tcl_IncrRefCount(data);
        RequireMessage(Call({Word("s"), Word("fill"), data}));
        Tcl_GetString(data);
        Tcl_SetStringObj(data, "changed", -1);
        Tcl_DecrRefCount(data);
        RequireMessage(Call({Word("s"), Word("drain"), Tcl_NewIntObj(100)}));
      }
    }
  }
  Call({Word("rename"), Word("s"), Word("")});
}

void Malformed(FuzzedDataProvider& in) {
  std::vector<std::string> args;
  const int count = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < count; ++i) args.push_back(in.ConsumeRandomLengthString(16));
  // An option that may create a stream command names it "m", never a command in use.
  if (args.size() >= 2 && args[0].size() > 1 && args[0][0] == 's') args[1] = "m";
  std::vector<Tcl_Obj*> words = {Word("zlib")};
  for (const std::string& arg : args) words.push_back(Word(arg));
  RequireMessage(Call(words));
  Call({Word("rename"), Word("m"), Word("")});
  Tcl_ResetResult(Interpreter());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        OneShot(in);
        break;
      case 1:
        Checksums(in);
        break;
      case 2:
        RoundTrip(in);
        break;
      case 3:
        Stream(in);
        break;
      default:
        Malformed(in);
    }
  }
  Tcl_ResetResult(Interpreter());
  return 0;
}
