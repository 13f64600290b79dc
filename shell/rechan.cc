// Package "rechan": channels whose every operation is forwarded to a script command
// prefix, so scripts can present in-memory or virtual files as ordinary channels.
// Readiness is simulated by polling: a watched channel is reported ready every 5 ms.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "shell/shell.h"

namespace {

constexpr int kPollMilliseconds = 5;

// Process-wide, so channel names stay unique across interpreters: rechan1, rechan2, ...
int channel_counter = 0;

struct ReflectedChannel {
  Tcl_Channel channel;
  int valid_mask;  // TCL_READABLE and/or TCL_WRITABLE, as created
  int watch_mask;  // events watched and not yet known to be exhausted
  Tcl_Interp* interp;
  Tcl_Obj* prefix;
  Tcl_Obj* seek_word;
  Tcl_Obj* read_word;
  Tcl_Obj* write_word;
  Tcl_Obj* name;
  Tcl_TimerToken timer;
  bool closed;  // set by the close procedure; the memory lives on while a call runs
  bool busy;    // a script call for input, output or seek is running
};

Tcl_Obj* NewWord(const char* text) {
  Tcl_Obj* word = Tcl_NewStringObj(text, -1);
  Tcl_IncrRefCount(word);
  return word;
}

// Evaluates `prefix word name extra...` at global level, leaving the caller's result and
// error state as they were. On TCL_OK, *result holds a reference to the script's result,
// which the caller releases.
int CallScript(ReflectedChannel* rc, Tcl_Obj* word, Tcl_Obj* const extra[], int extra_count,
               Tcl_Obj** result) {
  Tcl_Interp* interp = rc->interp;
  if (Tcl_InterpDeleted(interp)) return TCL_ERROR;
  Tcl_Obj* command = Tcl_DuplicateObj(rc->prefix);
  Tcl_IncrRefCount(command);
  Tcl_ListObjAppendElement(nullptr, command, word);
  Tcl_ListObjAppendElement(nullptr, command, rc->name);
  for (int i = 0; i < extra_count; ++i) Tcl_ListObjAppendElement(nullptr, command, extra[i]);

  Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
  const int code = Tcl_EvalObjEx(interp, command, TCL_EVAL_GLOBAL | TCL_EVAL_DIRECT);
  if (code == TCL_OK && result != nullptr) {
    *result = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(*result);
  }
  Tcl_RestoreInterpState(interp, saved);
  Tcl_DecrRefCount(command);
  return code;
}

// Runs a script call for input, output or seek; the extra words are released afterwards
// even when no call is made. The channel state is kept alive across the call, so a script
// that closes its own channel does not pull it away from under the caller. A script that uses
// its own channel again while being called for it would re-enter Tcl's channel machinery in
// the middle of an operation, so such nested calls fail instead.
int GuardedCall(ReflectedChannel* rc, Tcl_Obj* word, Tcl_Obj* const extra[], int extra_count,
                Tcl_Obj** result) {
  for (int i = 0; i < extra_count; ++i) Tcl_IncrRefCount(extra[i]);
  int code = TCL_ERROR;
  if (!rc->busy) {
    rc->busy = true;
    Tcl_Preserve(rc);
    code = CallScript(rc, word, extra, extra_count, result);
    rc->busy = false;
    if (code == TCL_OK && rc->closed) {
      Tcl_DecrRefCount(*result);
      code = TCL_ERROR;
    }
    Tcl_Release(rc);
  }
  for (int i = 0; i < extra_count; ++i) Tcl_DecrRefCount(extra[i]);
  return code;
}

int Fail(int* error_code) {
  *error_code = EBADF;
  return -1;
}

int InputProc(ClientData instance, char* buf, int to_read, int* error_code) {
  ReflectedChannel* rc = static_cast<ReflectedChannel*>(instance);
  if (!(rc->valid_mask & TCL_READABLE) || rc->closed) return Fail(error_code);
  Tcl_Obj* count = Tcl_NewIntObj(to_read);
  Tcl_Obj* result;
  if (GuardedCall(rc, rc->read_word, &count, 1, &result) != TCL_OK) return Fail(error_code);
  int length;
  const unsigned char* bytes = Tcl_GetByteArrayFromObj(result, &length);
  if (length > to_read) {
    Tcl_DecrRefCount(result);
    return Fail(error_code);
  }
  memcpy(buf, bytes, length);
  Tcl_DecrRefCount(result);
  if (length == 0) rc->watch_mask &= ~TCL_READABLE;  // end of data: stop reporting readable
  return length;
}

int OutputProc(ClientData instance, const char* buf, int to_write, int* error_code) {
  ReflectedChannel* rc = static_cast<ReflectedChannel*>(instance);
  if (!(rc->valid_mask & TCL_WRITABLE) || rc->closed) return Fail(error_code);
  Tcl_Obj* data = Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(buf), to_write);
  Tcl_Obj* result;
  if (GuardedCall(rc, rc->write_word, &data, 1, &result) != TCL_OK) return Fail(error_code);
  int written;
  const int code = Tcl_GetIntFromObj(nullptr, result, &written);
  Tcl_DecrRefCount(result);
  if (code != TCL_OK || written < 0 || written > to_write) return Fail(error_code);
  rc->watch_mask = rc->valid_mask;
  // Tcl retries a write that took nothing at once and forever. Saying "would block"
  // instead lets it queue the data and retry from the event loop on the next poll.
  if (written == 0 && to_write > 0) {
    *error_code = EAGAIN;
    return -1;
  }
  return written;
}

int SeekProc(ClientData instance, long offset, int mode, int* error_code) {
  ReflectedChannel* rc = static_cast<ReflectedChannel*>(instance);
  if (rc->closed) return Fail(error_code);
  Tcl_Obj* args[] = {Tcl_NewLongObj(offset), Tcl_NewIntObj(mode)};
  Tcl_Obj* result;
  if (GuardedCall(rc, rc->seek_word, args, 2, &result) != TCL_OK) return Fail(error_code);
  long position;
  const int code = Tcl_GetLongFromObj(nullptr, result, &position);
  Tcl_DecrRefCount(result);
  // The driver reports positions as int; a larger one cannot be passed on faithfully.
  if (code != TCL_OK || position < 0 || position > INT_MAX) return Fail(error_code);
  rc->watch_mask = rc->valid_mask;
  return static_cast<int>(position);
}

void FreeChannelState(char* memory) {
  ReflectedChannel* rc = reinterpret_cast<ReflectedChannel*>(memory);
  Tcl_DecrRefCount(rc->prefix);
  Tcl_DecrRefCount(rc->seek_word);
  Tcl_DecrRefCount(rc->read_word);
  Tcl_DecrRefCount(rc->write_word);
  Tcl_DecrRefCount(rc->name);
  Tcl_Release(rc->interp);
  Tcl_Free(memory);
}

// The close call's outcome is ignored: a channel always closes.
int CloseProc(ClientData instance, Tcl_Interp*) {
  ReflectedChannel* rc = static_cast<ReflectedChannel*>(instance);
  // A close script that closes its own channel brings Tcl back here: close only once.
  if (rc->closed) return 0;
  rc->closed = true;
  Tcl_Obj* result;
  Tcl_Obj* close_word = NewWord("close");
  Tcl_Preserve(rc);
  if (CallScript(rc, close_word, nullptr, 0, &result) == TCL_OK) Tcl_DecrRefCount(result);
  Tcl_DecrRefCount(close_word);
  if (rc->timer != nullptr) {
    Tcl_DeleteTimerHandler(rc->timer);
    rc->timer = nullptr;
  }
  Tcl_Release(rc);
  Tcl_EventuallyFree(rc, FreeChannelState);
  return 0;
}

void TimerProc(ClientData instance) {
  ReflectedChannel* rc = static_cast<ReflectedChannel*>(instance);
  rc->timer = nullptr;
  // Tcl runs the channel's handlers and then calls WatchProc with the remaining interest,
  // which arms the next timer.
  Tcl_NotifyChannel(rc->channel, rc->watch_mask);
}

void WatchProc(ClientData instance, int mask) {
  ReflectedChannel* rc = static_cast<ReflectedChannel*>(instance);
  if (mask == 0) {
    if (rc->timer != nullptr) {
      Tcl_DeleteTimerHandler(rc->timer);
      rc->timer = nullptr;
    }
    return;
  }
  rc->watch_mask = mask & rc->valid_mask;
  if (rc->watch_mask != 0 && rc->timer == nullptr) {
    rc->timer = Tcl_CreateTimerHandler(kPollMilliseconds, TimerProc, rc);
  }
}

// There is no operating-system handle behind the channel.
int GetHandleProc(ClientData, int, ClientData*) {
  return TCL_ERROR;
}

// A channel type of the first version: the field after the name is the block-mode
// procedure in that layout, and there is none, so non-blocking mode needs no driver work.
Tcl_ChannelType reflected_channel_type = {
    const_cast<char*>("rechan"),
    nullptr,  // version 1 (no block-mode procedure)
    CloseProc,
    InputProc,
    OutputProc,
    SeekProc,
    nullptr,  // set option
    nullptr,  // get option
    WatchProc,
    GetHandleProc,
    nullptr,  // close2; none of the later fields exist in version 1
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// rechan command mode
int RechanCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "command mode");
    return TCL_ERROR;
  }
  int words, mode;
  if (Tcl_ListObjLength(interp, objv[1], &words) != TCL_OK ||
      Tcl_GetIntFromObj(interp, objv[2], &mode) != TCL_OK) {
    return TCL_ERROR;
  }
  ReflectedChannel* rc = reinterpret_cast<ReflectedChannel*>(Tcl_Alloc(sizeof(*rc)));
  // Only the access bits mean anything to a channel's mode.
  rc->valid_mask = mode & (TCL_READABLE | TCL_WRITABLE);
  rc->watch_mask = 0;
  rc->interp = interp;
  Tcl_Preserve(interp);
  rc->prefix = objv[1];
  Tcl_IncrRefCount(rc->prefix);
  rc->seek_word = NewWord("seek");
  rc->read_word = NewWord("read");
  rc->write_word = NewWord("write");
  char name[32];
  snprintf(name, sizeof name, "rechan%d", ++channel_counter);
  rc->name = NewWord(name);
  rc->timer = nullptr;
  rc->closed = false;
  rc->busy = false;

  rc->channel = Tcl_CreateChannel(&reflected_channel_type, name, rc, rc->valid_mask);
  Tcl_RegisterChannel(interp, rc->channel);
  Tcl_SetChannelOption(interp, rc->channel, "-buffering", "none");
  Tcl_SetChannelOption(interp, rc->channel, "-blocking", "0");
  Tcl_SetObjResult(interp, rc->name);
  return TCL_OK;
}

}  // namespace

int Rechan_Init(Tcl_Interp* interp) {
  if (Tcl_PkgRequire(interp, "Tcl", "8.4", 0) == nullptr) return TCL_ERROR;
  Tcl_CreateObjCommand(interp, "rechan", RechanCmd, nullptr, nullptr);
  return Tcl_PkgProvide(interp, "rechan", "1.0");
}
