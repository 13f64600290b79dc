// c4_SaveContext performs one save of a storage: a first pass over the handler tree lays
// out the new version and builds its root walk (the serialised structure naming every
// column's size and position), a second pass writes the changed columns, and the marks
// are written last, in an order that leaves the previous version readable until the one
// write of the new commit tail. The same code writes a whole storage to a stream.
#ifndef TABULA_STORE_SAVE_CONTEXT_H_
#define TABULA_STORE_SAVE_CONTEXT_H_

#include <vector>

#include "tabula/core/array.h"
#include "tabula/core/bytes.h"

class c4_Allocator;
class c4_Column;
class c4_Differ;
class c4_HandlerSeq;
class c4_Strategy;

class c4_SaveContext {
 public:
  // Numbers and text collect in a buffer of this size before they go to the walk column.
  static constexpr int kBufferSize = 512;
  // The root walk of a storage with no views: numbers 0 (tag), 0 (description length) and
  // 1 (row count), three bytes; a datafile holding nothing else ends its data here.
  static constexpr int kEmptyWalkSize = 3;

  c4_SaveContext(c4_Strategy& strategy, bool serializing, int mode, c4_Differ* differ,
                 c4_Allocator* space);
  ~c4_SaveContext();
  c4_SaveContext(const c4_SaveContext&) = delete;
  c4_SaveContext& operator=(const c4_SaveContext&) = delete;

  bool Serializing() const { return _serializing; }
  bool Preflight() const { return _preflight; }
  // True in the last pass over the handlers: the second pass, or the only one of a commit
  // aside.
  bool FinalPass() const { return !_preflight || _differ != nullptr; }

  // Makes column the target of StoreValue and Write (null drops them) and returns the
  // previous target, after flushing what was buffered for it.
  c4_Column* SetWalkBuffer(c4_Column* column);
  void StoreValue(t4_i32 value);
  void Write(const void* bytes, int length);
  void FlushBuffer();

  // Writes the reference of one column (size, then position) and, in the second pass,
  // its bytes when they changed; returns whether they did.
  bool CommitColumn(c4_Column& column);
  // Writes one sequence: tag 0, optionally its description, its row count and the
  // column references of every stored column.
  void CommitSequence(c4_HandlerSeq& seq, bool describes);

  // The whole commit protocol. space, when given, receives the allocator describing the
  // new version; rootWalk is the walk of the version on file, and receives the new one
  // when the save succeeded. Failures show in the strategy's failure code.
  void SaveIt(c4_HandlerSeq& root, c4_Allocator** space, c4_Bytes& rootWalk);

  // A handler whose data cannot be written whole refuses the save: nothing is written and
  // the strategy's failure code is set. reason, when given, says why (the first one
  // stays).
  void Refuse(const char* reason = nullptr);
  // Why the save was refused, when a reason was given; else null.
  const char* Refusal() const { return _refusal; }

 private:
  // After a failure before the commit tail of a first commit (end == 0), cuts the file
  // back to size, its length when the save began.
  void AbandonFirstCommit(t4_i32 end, t4_i32 size);
  void OccupyBoth(t4_i32 pos, t4_i32 length);
  void ReleaseBoth(t4_i32 pos, t4_i32 length);
  void WriteMark(t4_i32 pos, const class c4_FileMark& mark);
  bool ColumnIsUnusable(const c4_Column& column) const;
  // Columns written (or kept aside) by this save take their new location, which also
  // makes them clean: a file position, or the diff now holding their bytes.
  void Relocate();

  c4_Strategy& _strategy;
  c4_Column* _walk;
  c4_Differ* _differ;
  c4_Allocator* _space;
  c4_Allocator* _cleanup;
  c4_Allocator* _nextSpace;
  bool _preflight;
  bool _serializing;
  int _mode;
  c4_DWordArray _newPositions;
  int _nextPosIndex;
  bool _refused;  // a column could not be committed: nothing may be written
  const char* _refusal;
  // The areas the first pass took from the free space of the version on file, which a
  // refused save gives back: the next commit may still need them.
  std::vector<std::pair<t4_i32, t4_i32>> _allocated;
  int64_t _rowsWritten;  // rows of every sequence the first pass wrote
  // Columns written by the second pass take their new location only once the commit
  // tail names the new version, so that a failed commit leaves them dirty for a retry;
  // columns kept aside take their diff number.
  std::vector<std::pair<c4_Column*, t4_i32>> _relocations;

  t4_byte* _bufPtr;
  t4_byte* _curr;
  t4_byte* _limit;
  t4_byte _buffer[kBufferSize];
};

#endif  // TABULA_STORE_SAVE_CONTEXT_H_
