// The tb:: command table and what every tb:: command does first: find its row, check the
// argument count, and run the handler on a TbCall made for this call alone; and the row
// checks that the handlers share.
#include "tcl/commands.h"

#include <cstring>
#include <string>

namespace {

const char* const kRangeMessages[] = {"view index is out of range", "view index is too large",
                                      "view index is negative"};

}  // namespace

// The counts include the command word; usage follows "tb::" in the message.
const TbCmdDef<TbCall> TbTcl::kCommands[] = {
    {"get", &TbCall::GetCmd, 2, 0, "get cursor ?prop ...?"},
    {"set", &TbCall::SetCmd, 3, 0, "set cursor prop ?value prop value ...?"},
    {"cursor", &TbCall::CursorCmd, 3, 5, "cursor option cursorname ?...?"},
    {"row", &TbCall::RowCmd, 2, 0, "row option ?cursor ...?"},
    {"view", &TbCall::ViewCmd, 2, 0, "view option view ?arg?"},
    {"file", &TbCall::FileCmd, 2, 6, "file option ?tag ...?"},
    {"loop", &TbCall::LoopCmd, 3, 7, "loop cursor ?path first limit incr? {cmds}"},
    {"select", &TbCall::SelectCmd, 2, 0, "select path ?...?"},
    {"channel", &TbCall::ChannelCmd, 3, 4, "channel path prop ?mode?"},
    {"rows", &TbCall::RowsCmd, 4, 0, "rows varList path ?criterion ...? body"},
    {nullptr, nullptr, 0, 0, nullptr}};

TbTcl::TbTcl(TbWorkspace* ws, Tcl_Interp* interp, const TbCmdDef<TbCall>& def)
    : interp(interp), def(def), work(ws) {
  std::string name = std::string("tb::") + def.name;
  token = Tcl_CreateObjCommand(interp, name.c_str(), Dispatcher, this, DeleteProc);
}

int TbTcl::Dispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  TbTcl* self = (TbTcl*)cd;
  // A command whose workspace went without deleting it (see CleanupCommands) refuses too.
  if (self == nullptr || self->interp != interp || self->work == nullptr) {
    Tcl_SetResult(interp, (char*)"Initialization error in dispatcher", TCL_STATIC);
    return TCL_ERROR;
  }
  TbCmdObject::Running running(self);
  TbCall call(interp, self->work, objc, objv);
  if (call.CheckCount(self->def, objc, objv, 1, "tb::") != TCL_OK) return call._error;
  return (call.*self->def.handler)();
}

void TbTcl::DeleteProc(ClientData cd) {
  TbTcl* self = (TbTcl*)cd;
  if (self->work != nullptr) self->work->ForgetCmd(self);
  FreeWhenDone(self);
}

c4_View TbCall::asView(Tcl_Obj* obj) {
  Tb_SetCursor(*work, interp, obj);
  return AsPath(obj)._view;
}

int& TbCall::changeIndex(Tcl_Obj* obj) {
  Tb_SetCursor(*work, interp, obj);
  Tcl_InvalidateStringRep(obj);
  return AsIndex(obj);
}

c4_RowRef TbCall::asRowRef(Tcl_Obj* obj, int type) {
  c4_View view = asView(obj);
  int index = AsIndex(obj);
  int size = view.GetSize();
  switch (type) {
    case kExistingRow:
      if (index >= 0 && index < size) break;
      // The row of a tag that is not open (never opened, or closed since) is a temporary
      // one: say so rather than only that the row does not exist.
      if (AsPath(obj)._item == work->Nth(0) && !AsPath(obj)._temp) {
        // The cursor's own string still names the tag; its path stands in for it.
        const char* p = Tcl_GetString(obj);
        const bool ownString = strncmp(p, AsPath(obj)._path, AsPath(obj)._path.GetLength()) != 0;
        c4_String tag = f4_GetToken(p);
        if (ownString && !tag.IsEmpty() && work->Find(tag) == nullptr) {
          FailNotOpen(kRangeMessages[0], tag);
          break;
        }
      }
      Fail(kRangeMessages[0]);
      break;
    case kLimitRow:
      if (index > size)
        Fail(kRangeMessages[1]);
      else if (index < 0)
        Fail(kRangeMessages[2]);
      break;
    case kExtendRow:
      if (index >= size && !Tb_FitsRows(index, 1)) {
        Fail(kRangeMessages[1]);  // more rows than the columns can address
        break;
      }
      if (index >= size) view.SetSize(index + 1);
      if (index < 0) Fail(kRangeMessages[2]);
      break;
    default:
      break;
  }
  return view[index];
}

TbWorkspace::Item* TbCall::OpenItem(Tcl_Obj* word) {
  const char* p = Tcl_GetString(word);
  c4_String tag = f4_GetToken(p);
  TbWorkspace::Item* item = work->Find(tag);
  if (item == nullptr) FailNotOpen("no storage with this name", tag);
  return item;
}

// The message keeps the layer's fixed text first, so that scripts matching it still do,
// and says what to do about it after the colon.
int TbCall::FailNotOpen(const char* what, const char* tag) {
  std::string msg = std::string(what) + ": tag \"" + tag + "\" is not open (tb::file open)";
  return Fail(msg.c_str());
}
