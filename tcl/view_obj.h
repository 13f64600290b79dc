// View objects (view_obj.cc): Tcl commands that each stand for one c4_View, made by
// `tb::view open`, `tb::view new` and every subcommand that derives a view. TbView is the
// object a command owns; each call of it runs in a TbViewCall made on the C stack.
#ifndef TCL_VIEW_OBJ_H_
#define TCL_VIEW_OBJ_H_

#include <tcl.h>

#include <memory>
#include <vector>

#include "tabula/core/str.h"
#include "tabula/core/view.h"
#include "tcl/command_call.h"
#include "tcl/tcl_objects.h"
#include "tcl/workspace.h"

class TbViewCall;

class TbView : public TbCmdObject {
 public:
  // A new object command on view, named name, or automatically (view0, view1, ...) when
  // name is null or empty. The object belongs to its command: it is freed after the
  // command is deleted and no call of it is still running.
  TbView(Tcl_Interp* interp, const c4_View& view, const char* name = nullptr);
  TbView(Tcl_Interp* interp, const char* name = nullptr);

  // The Tcl command procedure: refuses a call from another interpreter or without an
  // object ("Initialization error in dispatcher"), else runs the subcommand on a
  // TbViewCall.
  static int Dispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
  // Runs when the command goes (close, rename to {}, replaced, interpreter deleted): the
  // object is freed once no call of it is running.
  static void DeleteProc(ClientData cd);
  // The view of the object command named by obj, or an empty view.
  static c4_View View(Tcl_Interp* interp, Tcl_Obj* obj);
  // The view object of the command named by obj, or null.
  static TbView* Named(Tcl_Interp* interp, Tcl_Obj* obj);

  // The name the command was created with.
  const c4_String& Name() const { return _name; }
  // The storage views the object's view depends on: once a storage let go of one of them,
  // every subcommand but close fails with the reason.
  TbViewWatch& Watch() { return _watch; }

 private:
  friend class TbViewCall;
  ~TbView() override = default;

  void Register(const char* name);

  Tcl_Interp* const _interp;
  Tcl_Command _cmd;  // null once the command is deleted
  c4_View _view;
  c4_String _name;
  // The view is a storage's root view, or derived from one so that changes through it
  // would reach the root's row: such changes are refused as on the root itself.
  bool _onRoot;
  TbViewWatch _watch;
  // The row the last `insert` converted its values into, kept for the next insert of the
  // same properties: a new row makes a column for each of them, which costs more than the
  // insert itself. Null while an insert uses it, and after one of large values.
  std::unique_ptr<c4_Row> _insertRow;
};

// One call of a view object: its words and recorded error, on the C stack.
class TbViewCall : public TbCommandCall {
 public:
  TbViewCall(TbView& object, int objc, Tcl_Obj* const objv[])
      : TbCommandCall(object._interp),
        _object(object),
        _view(object._view),
        _onRoot(object._onRoot),
        objc(objc),
        objv(objv) {}

  // The subcommands and the options of `$obj view`; counts include the object's word (or,
  // for the options of `view`, start with the word view).
  static const TbCmdDef<TbViewCall> kCommands[];
  static const TbCmdDef<TbViewCall> kViewOptions[];

  int CloseCmd();
  int DeleteCmd();
  int ExistsCmd();
  int FindCmd();
  int GetCmd();
  int InfoCmd();
  int InsertCmd();
  int OpenCmd();
  int SearchCmd();
  int SelectCmd();
  int SetCmd();
  int SizeCmd();
  int LoopCmd();
  int ViewCmd();

  int BlockedCmd();
  int CloneCmd();
  int ConcatCmd();
  int CopyCmd();
  int DifferentCmd();
  int DupCmd();
  int FlattenCmd();
  int GroupByCmd();
  int HashCmd();
  int IndexedCmd();
  int IntersectCmd();
  int JoinCmd();
  int MapCmd();
  int MinusCmd();
  int OrderedCmd();
  int PairCmd();
  int ProductCmd();
  int ProjectCmd();
  int RangeCmd();
  int ReadOnlyCmd();
  int RenameCmd();
  int RestrictCmd();
  int UnionCmd();
  int UniqueCmd();

 private:
  // The row index obj names ("end" included): with mayExceed 0..size (where a row may go
  // in), else an existing row. A failed check is recorded; the caller tests _error.
  int asIndex(const c4_View& view, Tcl_Obj* obj, bool mayExceed);
  // Stores the property-value pairs from word first on into row (TbCommandCall::SetValues against
  // this object's view); an odd number of words fails with "bad args: must be prop value
  // pairs".
  int SetPairs(const c4_RowRef& row, int first);
  // The row for `insert` to store props into: the object's kept one when it has exactly
  // these columns, else a new one. KeepInsertRow gives it back to the object after the
  // insert, unless its values are large.
  std::unique_ptr<c4_Row> InsertRow(const std::vector<c4_Property>& props);
  void KeepInsertRow(std::unique_ptr<c4_Row> row, const std::vector<c4_Property>& props);
  // Makes a new automatically named object on view and sets its name as the result, unless
  // an error is recorded. onRoot: changes of view reach a storage's root view. watch: the
  // storage views that view depends on (none for a copy).
  int NewObject(const c4_View& view, bool onRoot = false, const TbViewWatch& watch = TbViewWatch());
  // NewObject for a view derived from this object's view (and from the object named by
  // word otherWord, when given): it depends on what they depend on.
  int NewDerived(const c4_View& view, int otherWord = 0);
  // Whether a view derived from this object's view (and from the object named by word
  // otherWord, when given) passes changes on to a storage's root view.
  bool Derived(int otherWord = 0) const;
  // What this object's view depends on, with what the object named by word otherWord
  // depends on, when given.
  TbViewWatch Watched(int otherWord = 0) const;
  // The view of the object named by word (TbView::View); fails when a storage let go of
  // it, as calls of that object do.
  c4_View OtherView(int word);
  // The properties named by the words from first on (ViewProperty), as a property list.
  c4_View PropList(int first);
  // The subview property named by obj; "bad property: must be a view" for any other type.
  int SubviewProperty(Tcl_Obj* obj, c4_Property& prop);

  TbView& _object;
  c4_View _view;  // a counted copy: the object may be deleted while the call runs
  const bool _onRoot;
  int objc;
  Tcl_Obj* const* objv;
};

#endif  // TCL_VIEW_OBJ_H_
