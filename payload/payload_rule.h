// The structural rule of an installer payload (its layout is described in payload/payload.h):
// what every row must hold for the payload to be read and extracted without reaching
// outside its tree. The runtime's start-up check and every reading command of the tool
// apply this one rule, so that no reader takes for sound what another refuses.
//
// The rule reads metadata only (names, links, sizes, references, index checksums), never
// the files' bytes: their checksums are checked where the bytes are read. It indexes names
// by (parent directory row, name) and never holds a path per row, so that its memory stays
// O(rows + name bytes) and its time O(rows log rows), whatever the depth of the tree.
#ifndef PAYLOAD_PAYLOAD_RULE_H_
#define PAYLOAD_PAYLOAD_RULE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tabula/core/property.h"

class c4_Storage;
class c4_View;

// The structure every payload is written with, and the one of the first layout, still read.
extern const char kPayloadStructure[];
extern const char kPayloadStructureV1[];

namespace vessel {

// The properties of the layout (payload/payload.h), for every reader and writer of payloads.
struct PayloadProps {
  c4_IntProp format{"format"};
  c4_IntProp store{"store"};
  c4_StringProp tcllib{"tcllib"};
  c4_StringProp name{"name"};
  c4_IntProp parent{"parent"};
  c4_LongProp mtime{"mtime"};
  c4_ViewProp files{"files"};
  c4_BytesProp contents{"contents"};
  c4_IntProp size{"size"};
  c4_IntProp exec{"exec"};
  c4_LongProp crc{"crc"};
  c4_LongProp sum{"sum"};
  c4_IntProp mode{"mode"};
  c4_StringProp link{"link"};
  c4_StringProp same{"same"};
  c4_StringProp hard{"hard"};
  c4_IntProp pack{"pack"};
  c4_IntProp offset{"offset"};
  c4_IntProp piece{"piece"};
};

// The longest path (relative to the payload's root, "/"-separated) a payload may hold: no
// system call takes a longer one.
const size_t kMaxPayloadPath = 4095;

// Whether text is valid UTF-8 (strictly: no overlong forms, surrogates or code points above
// U+10FFFF).
bool IsUtf8(const std::string& text);

// Whether name can name a file or directory of a payload: a single path component (not
// empty, not "." or "..", no "/") in valid UTF-8.
bool IsPayloadName(const std::string& name);

// Whether target may be kept as a symbolic link found in a directory depth levels below the
// root: relative and without NUL; empty and "." parts skipped, zero or more ".." (at most
// depth) and then plain names. The rule is written in payload/payload.h ("Inner link
// targets"); the boot script and the front end hold Tcl twins of it.
bool IsInnerLinkTarget(const std::string& target, int depth);

// The payload format whose structure storage has (2 or 1), or 0 for none.
int PayloadLayoutFormat(c4_Storage& storage);

// The text of an index checksum (payload/payload.h), summed as it is given: fields, each
// with the character that ends it, numbers in decimal. The text is gathered a few KB at a time
// and summed in one CRC-32 call per piece, which for rows of short fields costs a fraction
// of a call per field; no text of many rows is held.
class PayloadSumText {
 public:
  void Field(const char* text, size_t size, char end = '\0');
  void Field(const char* text, char end = '\0');
  void Field(const std::string& text, char end = '\0') { Field(text.data(), text.size(), end); }
  void Number(int64_t value, char end = '\0');
  // The checksum of everything given so far.
  int64_t Value();

 private:
  static constexpr size_t kPiece = 4096;
  void Flush();

  unsigned long _crc = 0;
  std::string _text;
};

// The index checksums of a payload of format: of one files view, and of the payload row
// (about) with the directory rows.
int64_t PayloadFilesSum(const c4_View& files, int format);
int64_t PayloadDirsSum(const c4_View& about, const c4_View& dirs, int format);

// Adds every structural problem of the payload datafile in storage to problems, stopping
// once problems holds limit of them. filesSums, when given, holds PayloadFilesSum of each
// directory row's files, made already (PayloadMetaSum makes them from the values it reads
// anyway); it is not trusted for anything else.
void PayloadRuleProblems(c4_Storage& storage, std::vector<std::string>& problems,
                         size_t limit = SIZE_MAX, const std::vector<int64_t>* filesSums = nullptr);

// The first structural problem of the payload in storage, or "" when it keeps the rule.
std::string PayloadRuleProblem(c4_Storage& storage,
                               const std::vector<int64_t>* filesSums = nullptr);

}  // namespace vessel

#endif  // PAYLOAD_PAYLOAD_RULE_H_
