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
class c4_Persist;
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

  // The whole commit protocol, in the numbered steps of docs/commit-protocol.md. space,
  // when given, receives the allocator describing the new version; rootWalk is the walk
  // of the version on file, and receives the new one when the save succeeded. Failures
  // show in the strategy's failure code.
  void SaveIt(c4_HandlerSeq& root, c4_Allocator** space, c4_Bytes& rootWalk);

  // A handler whose data cannot be written whole refuses the save: nothing is written and
  // the strategy's failure code is set. reason, when given, says why (the first one
  // stays).
  void Refuse(const char* reason = nullptr);
  // Why the save was refused, when a reason was given; else null.
  const char* Refusal() const { return _refusal; }

 private:
  // What the steps of one SaveIt share. Positions are relative to the datafile's header,
  // except base, the header's position in the file.
  struct Plan {
    t4_i32 size = 0;  // the file's length when the save began
    t4_i32 end = 0;   // the end of the version on file (0: there is none)
    int64_t base = 0;
    c4_Persist* persist = nullptr;
    t4_i32 limit = 0;    // the allocation limit of the new version
    t4_i32 walkPos = 0;  // the new root walk's place (0 when committing aside) and size
    t4_i32 walkSize = 0;
    bool inPlace = false;  // the new tails go where the old ones are
    bool flipped = false;  // the datafile's byte order is not the machine's
    t4_i32 t = 0;          // where the new tails go: skip tail at t, commit tail at t + 8
  };

  // The groups of SaveIt's steps, each named for what it does; a method that returns
  // false (or EndsUnwritten true) ends the save there.
  // 1. Marks in use what the version on file and the tails of either version need.
  void Reserve(c4_HandlerSeq& root, const Plan& plan);
  // 2. The first pass: places the changed columns and builds the new root walk into walk;
  // refuses a save that cannot be written whole.
  bool LayOut(c4_HandlerSeq& root, c4_Column& walk, Plan& plan);
  // 3.-6. Compares the new walk with the one on file; true when nothing is to be written
  // to the file (no views, nothing changed, or a commit aside, which is then done).
  bool EndsUnwritten(c4_Column& walk, c4_Bytes& newWalk, c4_Bytes& rootWalk, const Plan& plan);
  // 7.-9. Places the new tails and writes the marks that precede the data (barrier 1);
  // false when the file could not grow.
  bool WriteLeadingMarks(Plan& plan);
  // 10.-11. The second pass writes the changed columns and the walk; a stream then gets
  // its tails and is done (false).
  bool WriteData(c4_HandlerSeq& root, c4_Column& walk, const Plan& plan);
  // 12.-14. Barrier 2, then the commit tail; false when a write or sync failed before the
  // commit tail was written.
  bool SwitchVersion(const Plan& plan);
  // 15.-18. The header's new length, barrier 3 and the new memory image; the new walk and
  // allocator become those on file once all of it succeeded.
  void SettleNewVersion(c4_HandlerSeq& root, c4_Allocator** space, c4_Bytes& rootWalk,
                        const c4_Bytes& newWalk, const Plan& plan);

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
