// Memo channels: tb::channel opens one cell of a bytes property as a Tcl channel of type
// "tb", so scripts can read, write and append large values with the ordinary channel
// commands instead of moving them as one Tcl value. Every channel operation goes through a
// SiasStrategy, a strategy whose data is that one cell: reads take the value piece by piece
// (c4_BytesRef::Access) and writes change it in place (c4_BytesRef::Modify), so a large memo
// is never copied whole.
//
// A channel addresses its cell by view, property and row index. It holds its own reference
// to the view, which keeps the view's sequence alive whatever happens to cursors, rows or the
// storage; it deliberately holds none to the storage itself (see SiasStrategy).
//
// Output that Tcl buffers for a channel is pushed into the cell before its storage commits,
// closes or rolls back (Tb_FlushMemoChannels), so that a commit holds what was written
// before it, whatever the channel's buffering; closing or rolling back the storage then
// detaches its channels, and writing to a detached channel is an error.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tabula/store/storage.h"
#include "tabula/store/strategy.h"
#include "tcl/channel.h"
#include "tcl/commands.h"

namespace {

// Process-wide, so that channel names stay unique across interpreters: tb1, tb2, ...
int channel_counter = 0;

// Positions are 32-bit byte offsets into the cell's value.
constexpr Tcl_WideInt kMaxPosition = INT32_MAX;

// Numbers the strategies, so that one can be told from a later one at the same address.
unsigned strategy_serial = 0;

// The strategy behind one memo channel. Its data is the value of one cell rather than a file.
//
// Why no storage reference: a channel that kept its storage alive would outlive
// `tb::file close`. The file would stay open, and a storage with auto-commit on would commit
// only when the channel closes, possibly over a file that the script has reopened and
// committed meanwhile, losing those changes. So the channel holds only its view. When the
// storage goes away, the engine detaches the view's sequence from it (as it does when the row
// that holds a subview is removed): the view stays valid memory but has no stored columns, so
// reads find no value (end of file) and writes fail with EINVAL. The layer also detaches
// the channels of a storage explicitly when it closes or rolls the storage back (Flush): the
// engine detaches the sequences only once nothing else holds the storage's root, and a
// channel writing into a storage that can no longer be committed would lose its bytes.
//
// Nor does it keep the interpreter that opened it: a channel can be shared with or moved to
// another interpreter and outlive the first one, and no operation needs it.
class SiasStrategy : public c4_Strategy {
 public:
  // persist: the persist of the storage the cell lies in, to find the channels of a storage.
  SiasStrategy(const c4_View& view, const c4_Property& memo, int row, int validMask,
               const c4_Persist* persist);
  ~SiasStrategy() override;

  // Reads up to length bytes at pos (-1: the current position) and advances the position by
  // the count read; 0 at the end of the value or when the row no longer exists.
  int DataRead(t4_i32 pos, void* buffer, int length) override;
  // Writes length bytes at pos (-1: the current position), extending the value as needed (a
  // gap before pos reads as zero bytes). On failure the failure count goes up and the
  // position stays; after a failure every write fails.
  void DataWrite(t4_i32 pos, const void* buffer, int length) override;
  // Lengthens the value to limit bytes when it is shorter.
  void DataCommit(t4_i32 limit) override;
  void ResetFileMapping() override;
  // Makes position the current position and returns it.
  virtual t4_i32 DataSeek(t4_i32 position);

  t4_i32 Position() const { return _position; }
  // The size of the cell's value; 0 when the row or the column does not exist.
  t4_i32 ValueSize() const;

  void SetChannel(Tcl_Channel channel) { _channel = channel; }
  Tcl_Channel Channel() const { return _channel; }

  // Pushes output that Tcl still buffers for the open memo channels of this thread whose
  // cells belong to persist (every one, when persist is null) into those cells, and with
  // detach then cuts those channels loose from their cells. Without scripts, a channel with
  // a transform stacked on it is not flushed (the transform's scripts would run). A flush
  // that fails is reported when the script closes the channel (the output is lost); the
  // result then says so too, else it is empty.
  static std::string Flush(const c4_Persist* persist, bool detach, bool scripts);

  // Why output a flush of the layer could not store was lost, for the close to report;
  // empty when nothing is left to report. Taking it clears it.
  std::string TakeLostOutput();
  // Why writes fail when the channel was detached, or null.
  const char* DetachedMessage() const;
  // Why a write failed, when more can be said than its error code; else null.
  const char* WriteFailure() const;

  // Readiness events: Watch records what Tcl wants to hear about and arms or cancels the
  // notification; Suspend cancels it without forgetting the interest, Resume re-arms it.
  void Watch(int mask);
  void Suspend() { CancelTimer(); }
  void Resume() { Watch(_watchMask); }

 private:
  // Rows are addressed by index; removing rows may leave the index past the end.
  bool RowExists() const { return _row >= 0 && _row < _view.GetSize(); }
  c4_RowRef Row() const { return _view[_row]; }
  void CancelTimer();
  static void TimerProc(ClientData instance);
  // Whether the strategy made as number serial is still open at that address.
  static bool StillOpen(const SiasStrategy* strategy, unsigned serial);
  // Whether the cell lies in persist's storage (any storage for null).
  bool BelongsTo(const c4_Persist* persist) const;

  c4_View _view;
  c4_Property _memo;
  int _row;
  t4_i32 _position;
  Tcl_Channel _channel;
  int _validMask;         // TCL_READABLE and/or TCL_WRITABLE, as opened
  int _watchMask;         // the events Tcl currently wants to hear about
  Tcl_TimerToken _timer;  // a pending readiness notification, or null
  const unsigned _serial;
  // Not owned, and compared only while the channel is attached: a storage detaches its
  // channels whenever it closes or rolls back (so a persist at the same address later is
  // never taken for this one).
  const c4_Persist* _persist;
  bool _detached;           // its storage was closed or rolled back
  std::string _lostOutput;  // see TakeLostOutput

  // The open memo channels of the process, linked through these.
  static SiasStrategy* _open;
  SiasStrategy* _prevOpen;
  SiasStrategy* _nextOpen;
};

SiasStrategy* SiasStrategy::_open = nullptr;

SiasStrategy::SiasStrategy(const c4_View& view, const c4_Property& memo, int row, int validMask,
                           const c4_Persist* persist)
    : _view(view),
      _memo(memo),
      _row(row),
      _position(0),
      _channel(nullptr),
      _validMask(validMask),
      _watchMask(0),
      _timer(nullptr),
      _serial(++strategy_serial),
      _persist(persist),
      _detached(false),
      _prevOpen(nullptr),
      _nextOpen(_open) {
  if (_open != nullptr) _open->_prevOpen = this;
  _open = this;
}

SiasStrategy::~SiasStrategy() {
  CancelTimer();
  ResetFileMapping();
  if (_prevOpen != nullptr)
    _prevOpen->_nextOpen = _nextOpen;
  else
    _open = _nextOpen;
  if (_nextOpen != nullptr) _nextOpen->_prevOpen = _prevOpen;
}

bool SiasStrategy::StillOpen(const SiasStrategy* strategy, unsigned serial) {
  for (const SiasStrategy* s = _open; s != nullptr; s = s->_nextOpen)
    if (s == strategy) return s->_serial == serial;
  return false;
}

bool SiasStrategy::BelongsTo(const c4_Persist* persist) const {
  return persist == nullptr || (!_detached && _persist == persist);
}

std::string SiasStrategy::Flush(const c4_Persist* persist, bool detach, bool scripts) {
  // Tcl_Flush runs the scripts of a transform stacked on a channel, and they may close
  // channels: work on a list taken first, skipping the channels that went meanwhile.
  const Tcl_ThreadId self = Tcl_GetCurrentThread();
  std::vector<std::pair<SiasStrategy*, unsigned>> picked;
  for (SiasStrategy* s = _open; s != nullptr; s = s->_nextOpen)
    if (s->_channel != nullptr && Tcl_GetChannelThread(s->_channel) == self &&
        s->BelongsTo(persist))
      picked.emplace_back(s, s->_serial);
  std::string lost;
  for (const auto& [s, serial] : picked) {
    if (!StillOpen(s, serial)) continue;
    const bool plain = Tcl_GetTopChannel(s->_channel) == s->_channel;
    const std::string name = Tcl_GetChannelName(s->_channel);  // the flush may close it
    if ((s->_validMask & TCL_WRITABLE) && (plain || scripts) &&
        Tcl_OutputBuffered(s->_channel) > 0 && Tcl_Flush(s->_channel) != TCL_OK &&
        StillOpen(s, serial)) {
      const int code = Tcl_GetErrno();
      const char* why = s->WriteFailure();
      s->_lostOutput = why != nullptr ? why : Tcl_ErrnoMsg(code != 0 ? code : EINVAL);
      if (lost.empty()) lost = "output to memo channel " + name + " was lost: " + s->_lostOutput;
    }
    if (detach && StillOpen(s, serial)) {
      s->_detached = true;
      s->_view = c4_View();  // nothing of the old storage is kept alive through it
    }
  }
  return lost;
}

std::string SiasStrategy::TakeLostOutput() {
  std::string why;
  why.swap(_lostOutput);
  return why;
}

const char* SiasStrategy::DetachedMessage() const {
  return _detached ? "its storage was closed or rolled back" : nullptr;
}

const char* SiasStrategy::WriteFailure() const {
  if (_detached) return DetachedMessage();
  return RowExists() ? nullptr : "its row was removed";
}

int SiasStrategy::DataRead(t4_i32 pos, void* buffer, int length) {
  if (pos != -1) _position = pos;
  if (!RowExists() || length <= 0) return 0;
  c4_RowRef row = Row();
  c4_BytesRef cell(c4_Reference(row, _memo));
  // A value kept in a memo column of its own comes in pieces.
  int done = 0;
  while (done < length) {
    c4_Bytes piece = cell.Access(_position + done, length - done);
    if (piece.Size() <= 0) break;
    const int n = piece.Size() < length - done ? piece.Size() : length - done;
    memcpy(static_cast<char*>(buffer) + done, piece.Contents(), n);
    done += n;
  }
  _position += done;
  return done;
}

void SiasStrategy::DataWrite(t4_i32 pos, const void* buffer, int length) {
  if (pos != -1) _position = pos;
  // Once a write failed, the channel refuses every later write without touching the cell:
  // a write that changed the value but reported failure would leave the script guessing.
  bool ok = Failure() == 0 && RowExists() && length >= 0;
  if (ok) {
    c4_RowRef row = Row();
    c4_BytesRef cell(c4_Reference(row, _memo));
    // Modify refuses a negative offset, a value beyond 32 bits and a row whose sequence has
    // no column for the property.
    ok = cell.Modify(c4_Bytes(buffer, length), _position, 0);
  }
  if (ok)
    _position += length;
  else
    NoteFailure();
}

void SiasStrategy::DataCommit(t4_i32 limit) {
  if (limit <= 0 || !RowExists()) return;
  c4_RowRef row = Row();
  c4_BytesRef(c4_Reference(row, _memo)).Modify(c4_Bytes(), limit, 0);
}

void SiasStrategy::ResetFileMapping() {
  SetMapping(nullptr, 0);
}

t4_i32 SiasStrategy::DataSeek(t4_i32 position) {
  _position = position;
  return _position;
}

t4_i32 SiasStrategy::ValueSize() const {
  if (!RowExists()) return 0;
  c4_RowRef row = Row();
  const int size = c4_Reference(row, _memo).GetSize();
  return size > 0 ? size : 0;  // -1: the view has no such column, so no value
}

// Readiness events. A memo channel can always be read (at worst it reports end of file) and
// always be written, so whatever Tcl watches is ready at once. Instead of only keeping the
// event loop from blocking, the channel delivers the events: while the watch mask is not 0, a
// zero-delay timer notifies the channel with it. Tcl runs the channel's handlers and then
// calls the watch procedure again with the interest that remains, which arms the next timer;
// watch(0) and close cancel it. A timer that is due runs only once per pass of the event
// loop, so other events and timers still get their turn between notifications; idle
// callbacks wait while a handler stays set, as they do beside a plain file, which is always
// ready too.
void SiasStrategy::Watch(int mask) {
  _watchMask = mask & _validMask;
  if (_watchMask == 0)
    CancelTimer();
  else if (_timer == nullptr)
    _timer = Tcl_CreateTimerHandler(0, TimerProc, this);
}

void SiasStrategy::CancelTimer() {
  if (_timer != nullptr) Tcl_DeleteTimerHandler(_timer);
  _timer = nullptr;
}

void SiasStrategy::TimerProc(ClientData instance) {
  SiasStrategy* s = static_cast<SiasStrategy*>(instance);
  s->_timer = nullptr;
  // A handler may close the channel, which deletes this strategy: nothing touches it after.
  Tcl_NotifyChannel(s->_channel, s->_watchMask);
}

// --- the channel type -------------------------------------------------------------------

SiasStrategy* Strategy(ClientData instance) {
  return static_cast<SiasStrategy*>(instance);
}

// Output that a flush of the layer could not store fails the close, the first chance the
// script has to hear of it.
int CloseProc(ClientData instance, Tcl_Interp* interp) {
  SiasStrategy* s = Strategy(instance);
  const std::string lost = s->TakeLostOutput();
  if (!lost.empty() && interp != nullptr) {
    const std::string msg = "output to this memo channel was lost: " + lost;
    Tcl_SetObjResult(interp, Tcl_NewStringObj(msg.c_str(), -1));
  }
  delete s;  // cancels a pending readiness timer
  return lost.empty() ? 0 : EINVAL;
}

// Reads never fail: a vanished row or property reads as end of file.
int InputProc(ClientData instance, char* buffer, int toRead, int*) {
  return Strategy(instance)->DataRead(-1, buffer, toRead);
}

// A failed write (the storage closed or rolled back, the row or the property gone, or the
// value would pass 2 GB) is reported as EINVAL, then and for the rest of the channel's
// life; a detached channel says so in the message.
int OutputProc(ClientData instance, const char* buffer, int toWrite, int* errorCode) {
  SiasStrategy* s = Strategy(instance);
  s->DataWrite(-1, buffer, toWrite);
  if (s->Failure() != 0) {
    s->TakeLostOutput();  // this failure reaches the script in its place
    if (const char* why = s->DetachedMessage()) {
      // Tcl's own form, with the reason instead of "invalid argument"; Tcl takes the
      // message as return options followed by the result.
      const std::string text =
          std::string("error writing \"") + Tcl_GetChannelName(s->Channel()) + "\": " + why;
      Tcl_Obj* message = Tcl_NewStringObj(text.c_str(), -1);
      Tcl_SetChannelError(s->Channel(), Tcl_NewListObj(1, &message));
    }
    *errorCode = EINVAL;
    return -1;
  }
  return toWrite;
}

// Seeks to a position of 0 to 2 GB - 1 bytes; beyond the value's end is allowed (a later
// write fills the gap). A negative position or one past 32 bits would make every later
// write fail, so such seeks are refused with EINVAL and leave the position as it was.
Tcl_WideInt WideSeekProc(ClientData instance, Tcl_WideInt offset, int mode, int* errorCode) {
  SiasStrategy* s = Strategy(instance);
  Tcl_WideInt base;
  switch (mode) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = s->Position();
      break;
    case SEEK_END:
      base = s->ValueSize();
      break;
    default:
      *errorCode = EINVAL;
      return -1;
  }
  // base lies within 0 .. 2^31 - 1, so only an offset of the same order can give a valid
  // position; testing it first keeps the sum from overflowing.
  if (offset < -kMaxPosition || offset > kMaxPosition || base + offset < 0 ||
      base + offset > kMaxPosition) {
    *errorCode = EINVAL;
    return -1;
  }
  return s->DataSeek(static_cast<t4_i32>(base + offset));
}

int SeekProc(ClientData instance, long offset, int mode, int* errorCode) {
  return static_cast<int>(WideSeekProc(instance, offset, mode, errorCode));
}

void WatchProc(ClientData instance, int mask) {
  Strategy(instance)->Watch(mask);
}

// There is no operating-system handle behind the channel.
int GetHandleProc(ClientData, int, ClientData*) {
  return TCL_ERROR;
}

// A channel moved to another thread (thread::transfer) must not leave its readiness timer
// behind in the old thread's event loop.
void ThreadActionProc(ClientData instance, int action) {
  SiasStrategy* s = Strategy(instance);
  if (action == TCL_CHANNEL_THREAD_REMOVE)
    s->Suspend();
  else
    s->Resume();
}

// Version 5 of the channel type (Tcl 8.6): the same procedures as a first-version type, plus
// a wide seek so that offsets beyond 32 bits reach the range check above intact on every word
// size, and the thread action. No block mode (nothing ever blocks), no options, no
// half-close, no truncation.
const Tcl_ChannelType kMemoChannelType = {
    "tb",                   // type name
    TCL_CHANNEL_VERSION_5,  // version
    CloseProc,              // close
    InputProc,              // input
    OutputProc,             // output
    SeekProc,               // seek
    nullptr,                // set option
    nullptr,                // get option
    WatchProc,              // watch
    GetHandleProc,          // get handle
    nullptr,                // close2
    nullptr,                // block mode
    nullptr,                // flush
    nullptr,                // handler
    WideSeekProc,           // wide seek
    ThreadActionProc,       // thread action
    nullptr,                // truncate
};

// At exit Tcl runs the exit handlers before it flushes and closes the open channels, and the
// workspace's exit handler closes the storages (committing those with auto-commit on). Output
// a script wrote to a memo channel and did not flush would then reach its cell only after the
// commit, and be lost. This handler flushes the memo channels first: it is moved to the front
// of the exit handlers whenever a channel opens, so it runs before the exit handler of every
// workspace that existed then, which includes the workspaces of all open channels.
void FlushAtExit(ClientData) {
  SiasStrategy::Flush(nullptr, false, true);
}

void RunFlushAtExitFirst() {
  Tcl_DeleteExitHandler(FlushAtExit, nullptr);
  Tcl_CreateExitHandler(FlushAtExit, nullptr);
}

}  // namespace

// tb::channel path prop ?mode?
int TbCall::ChannelCmd() {
  // Each mode with what it opens the channel for and what it does to the value first.
  static const struct Mode {
    const char* name;
    int mask;
    bool clear;  // write: the value starts empty
    bool atEnd;  // append: writes go after the value
  } kModes[] = {{"read", TCL_READABLE, false, false},
                {"write", TCL_WRITABLE, true, false},
                {"append", TCL_READABLE | TCL_WRITABLE, false, true},
                {nullptr, 0, false, false}};

  asRowRef(objv[1], kExistingRow);
  if (_error != TCL_OK) return _error;
  // Take what the cursor holds before anything else can change the object's representation
  // (the property argument may be the very same object).
  const TbPath& path = AsPath(objv[1]);
  const c4_View view = path._view;
  const int row = AsIndex(objv[1]);
  const c4_String pathText = path._path;
  const bool tempRow = path._temp;

  // A typed name must agree with the view's column, as for every command that reads cells.
  const c4_Property requested = ViewProperty(objv[2], view);
  int index = 0;
  if (_error == TCL_OK && objc > 3 &&
      Tcl_GetIndexFromObjStruct(interp, objv[3], kModes, sizeof kModes[0], "option", 0, &index) !=
          TCL_OK)
    Fail();
  const Mode& mode = kModes[index];
  if (_error != TCL_OK) return _error;

  const char* p = pathText;
  c4_String tag = f4_GetToken(p);
  if (tempRow) return Fail("no storage with this name: a temporary row belongs to none");
  const TbWorkspace::Item* item = work->Find(tag);
  if (item == nullptr) return FailNotOpen("no storage with this name", tag);

  // Only a bytes column can hold what a channel writes: raw bytes in a text, number or
  // subview cell would break what that cell's readers rely on. A property the view does not
  // have yet is taken as bytes unless a type was given for it.
  const int column = view.FindPropIndexByName(requested.Name());
  const char type = column >= 0                   ? view.NthProperty(column).Type()
                    : Tb_HasExplicitType(objv[2]) ? requested.Type()
                                                  : c4_Property::kBytes;
  if (type != c4_Property::kBytes) return Fail("bad property: must be bytes");
  const c4_Property memo(c4_Property::kBytes, requested.Name());

  if (mode.clear) {
    c4_RowRef cell = view[row];
    c4_Reference(cell, memo).SetData(c4_Bytes());
  }

  SiasStrategy* strategy = new SiasStrategy(view, memo, row, mode.mask, item->_storage.Persist());
  char name[32];
  snprintf(name, sizeof name, "tb%d", ++channel_counter);
  Tcl_Channel channel = Tcl_CreateChannel(&kMemoChannelType, name, strategy, mode.mask);
  strategy->SetChannel(channel);
  if (mode.atEnd) Tcl_Seek(channel, 0, SEEK_END);
  Tcl_RegisterChannel(interp, channel);
  RunFlushAtExitFirst();
  return tcl_SetObjResult(tcl_NewStringObj(name));
}

void Tb_FlushMemoChannels() {
  SiasStrategy::Flush(nullptr, false, true);
}

std::string Tb_FlushMemoChannels(const c4_Storage& storage, bool detach, bool scripts) {
  const c4_Persist* persist = storage.Persist();
  return persist != nullptr ? SiasStrategy::Flush(persist, detach, scripts) : std::string();
}
