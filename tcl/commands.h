// The tb:: commands. TbTcl is a command word's object (its row of the command table, its
// workspace); each call of it runs in a TbCall made on the C stack, whose methods are the
// handlers: tb::get, tb::set, tb::row and tb::cursor in row_cmds.cc, tb::loop and tb::rows
// in loop_cmds.cc, tb::file in file_cmd.cc, tb::select in select.cc, tb::channel in
// channel.cc, and tb::view with the other view code in view_obj.cc.
#ifndef TCL_COMMANDS_H_
#define TCL_COMMANDS_H_

#include <tcl.h>

#include <string>
#include <vector>

#include "tcl/command_call.h"
#include "tcl/tcl_objects.h"
#include "tcl/workspace.h"

class TbCall;

// One tb:: command word, owned by its workspace until its Tcl command is deleted.
class TbTcl : public TbCmdObject {
 public:
  // Creates the Tcl command "tb::<name>" (replacing one of that name) for row def of the
  // command table; the workspace takes the object with DefCmd.
  TbTcl(TbWorkspace* ws, Tcl_Interp* interp, const TbCmdDef<TbCall>& def);
  ~TbTcl() override = default;

  // The rows of the command table, in order: get, set, cursor, row, view, file, loop,
  // select, channel, rows.
  static const TbCmdDef<TbCall> kCommands[];

  // The Tcl command procedure: refuses (with "Initialization error in dispatcher") a call
  // from another interpreter, without an object, or after the workspace went; otherwise
  // checks the argument count of its row and runs its handler on a TbCall.
  static int Dispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
  // Runs when the Tcl command goes (deleted, renamed away, replaced, interpreter deleted):
  // the object leaves its workspace and is freed once no call of it is running.
  static void DeleteProc(ClientData cd);

  Tcl_Interp* const interp;
  const TbCmdDef<TbCall>& def;
  TbWorkspace* work;  // null once the workspace is gone
  Tcl_Command token;  // the Tcl command, so the workspace can delete it
};

// One call of a tb:: command: its words and recorded error live here, on the C stack.
class TbCall : public TbCommandCall {
 public:
  enum { kAnyRow = 0, kExistingRow = 1, kLimitRow = 2, kExtendRow = 3 };

  TbCall(Tcl_Interp* interp, TbWorkspace* work, int objc, Tcl_Obj* const objv[])
      : TbCommandCall(interp), objc(objc), objv(objv), work(work) {}

  // Makes obj a cursor and returns (a copy of) its path's view.
  c4_View asView(Tcl_Obj* obj);
  // Makes obj a cursor, drops its string, and returns its row index for the caller to
  // assign; obj must be unshared.
  int& changeIndex(Tcl_Obj* obj);
  // The row obj names, after the check of the mode (kExistingRow: inside the view;
  // kLimitRow: 0..size; kExtendRow: grows the view to hold the row, refuses negatives).
  // A failed check is recorded with Fail; callers test _error before using the row.
  c4_RowRef asRowRef(Tcl_Obj* obj, int type = kAnyRow);
  // The open entry named by the first token of word; null after failing with "no storage
  // with this name" and which tag is not open.
  TbWorkspace::Item* OpenItem(Tcl_Obj* word);
  // Fails with what, then that tag is not open. Returns the recorded error.
  int FailNotOpen(const char* what, const char* tag);

  // The handlers of the command table: each sets the interpreter result and returns TCL_OK,
  // or returns the recorded error (the result then holds its message).
  int GetCmd();
  int SetCmd();
  int CursorCmd();
  int RowCmd();
  int ViewCmd();
  int FileCmd();
  int LoopCmd();
  int SelectCmd();
  int ChannelCmd();
  int RowsCmd();

  // Subcommands of tb::row.
  int RowCreateCmd();
  int RowAppendCmd();
  int RowDeleteCmd();
  int RowInsertCmd();
  int RowReplaceCmd();
  // Subcommands of tb::cursor.
  int CursorCreateCmd();
  int CursorPositionCmd();
  int CursorIncrCmd();
  // Subcommands of tb::view (view_obj.cc).
  int ViewLayoutCmd();
  int ViewDeleteCmd();
  int ViewSizeCmd();
  int ViewPropertiesCmd();
  int ViewLocateCmd();
  int ViewRestrictCmd();
  int ViewOpenCmd();
  int ViewNewCmd();
  // Subcommands of tb::file.
  int FileOpenCmd();
  int FileEndCmd();
  int FileCloseCmd();
  int FileCommitCmd();
  int FileRollbackCmd();
  int FileLoadCmd();
  int FileSaveCmd();
  int FileViewsCmd();
  int FileAsideCmd();
  int FileAutocommitCmd();
  int FileSpaceCmd();
  int FileTransactionCmd();

  const int objc;
  Tcl_Obj* const* const objv;
  TbWorkspace* const work;

 private:
  // create, position and incr of tb::cursor.
  int MoveCursor(int sub);
  // tb::set and tb::row append, after CheckValues accepted props: grows view to the row
  // cursor names (when it lies past the end) and stores the pairs into it. A failure, also
  // a change the view refused, cuts view back to the rows it had. Returns the recorded
  // error.
  int StoreGrowing(c4_View& view, Tcl_Obj* cursor, const std::vector<c4_Property>& props,
                   Tcl_Obj* const* pairs);
  // Fails with "no view with this name" and which view the storage lacks.
  int FailNoView(const char* tag, const char* view);
  // layout and delete of tb::view: the entry and view name of the third word.
  int ViewLayoutOrDelete(bool drop);
  // Fails when a layout would turn a view that holds rows from plain to blocked or back.
  int RefuseLayoutSwitch(c4_Storage& storage, const c4_String& name, bool blocked);
  // Fails when a blocked layout's fields ("[a,b:I]") change the type of a field the
  // view's blocks have.
  int RefuseBlockedTypeChange(c4_Storage& storage, const c4_String& name,
                              const std::string& fields);
  // locate and restrict of tb::view.
  int ViewKeySearch(bool restrict);
  // commit and rollback of tb::file.
  int FileCommitOrRollback(bool commit);
  // load and save of tb::file.
  int FileLoadOrSave(bool load);
};

#endif  // TCL_COMMANDS_H_
