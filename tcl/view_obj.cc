// View objects: Tcl commands that each stand for one c4_View, so that scripts can say
// `$obj get 3` or `$obj view groupby ...` instead of passing path strings around.
//
// `tb::view open` and `tb::view new` make the first objects; every subcommand that derives a
// view (select, open, and the options of view) makes another one and returns its name. Each
// object holds its own reference to its view, so a derived view stays alive while its command
// exists, whatever happens to the object it came from or to the storage's paths.
//
// An object belongs to its command. A command can be deleted while one of its calls is still
// running (`$obj loop i {rename $obj {}}`), so the object counts its running calls and is
// freed as the last of them returns (Tcl::Call, Tcl::FreeWhenDone); a call whose body deleted
// the object stops looping but reads nothing freed.
#include <cstdio>
#include <cstring>

#include "tabula/core/sequence.h"
#include "tabula/views/algebra.h"
#include "tcl/tb4tcl.h"

namespace {

// The automatic names view0, view1, ...: one counter for the whole process.
int g_viewCounter = 0;

const char kNotAView[] = "bad property: must be a view";

bool IsEnd(Tcl_Obj* obj) {
  return strcmp(Tcl_GetString(obj), "end") == 0;
}

// Compares a search value with a cell: negative, zero or positive as value sorts before, with
// or after it.
template <typename T>
int Order(T a, T b) {
  return a == b ? 0 : a < b ? -1 : +1;
}

}  // namespace

const TbView::CmdDef TbView::kCommands[] = {
    {"close", &TbView::CloseCmd, 2, 2, "close"},
    {"delete", &TbView::DeleteCmd, 3, 4, "delete cursor ?cursor2?"},
    {"exists", &TbView::ExistsCmd, 3, 0, "exists cursor ?prop ...?"},
    {"find", &TbView::FindCmd, 2, 0, "find ?prop value ...?"},
    {"get", &TbView::GetCmd, 3, 0, "get cursor ?prop ...?"},
    {"properties", &TbView::InfoCmd, 2, 2, "properties"},
    {"insert", &TbView::InsertCmd, 3, 0, "insert cursor ?prop ...?"},
    {"open", &TbView::OpenCmd, 4, 4, "open cursor prop"},
    {"search", &TbView::SearchCmd, 4, 4, "search prop value"},
    {"select", &TbView::SelectCmd, 2, 0, "select ?..?"},
    {"set", &TbView::SetCmd, 3, 0, "set cursor prop ?value prop value ...?"},
    {"size", &TbView::SizeCmd, 2, 3, "size ?newsize?"},
    // At least a variable and a body: with one word only, that word would be both.
    {"loop", &TbView::LoopCmd, 4, 0, "loop cursor ?first? ?limit? ?step? body"},
    {"view", &TbView::ViewCmd, 3, 0, "view option ?args?"},
    {"info", &TbView::InfoCmd, 2, 2, "info"},
    {nullptr, nullptr, 0, 0, nullptr}};

const TbView::CmdDef TbView::kViewOptions[] = {
    {"blocked", &TbView::BlockedCmd, 2, 2, "blocked"},
    {"clone", &TbView::CloneCmd, 2, 2, "clone"},
    {"concat", &TbView::ConcatCmd, 3, 3, "concat view"},
    {"copy", &TbView::CopyCmd, 2, 3, "copy"},
    {"different", &TbView::DifferentCmd, 3, 3, "different view"},
    {"dup", &TbView::DupCmd, 2, 2, "dup"},
    {"flatten", &TbView::FlattenCmd, 3, 3, "flatten prop"},
    {"groupby", &TbView::GroupByCmd, 4, 0, "groupby subview prop ?prop ...?"},
    {"hash", &TbView::HashCmd, 3, 4, "hash map ?numkeys?"},
    {"indexed", &TbView::IndexedCmd, 5, 0, "indexed map unique prop ?prop ...?"},
    {"intersect", &TbView::IntersectCmd, 3, 3, "intersect view"},
    {"join", &TbView::JoinCmd, 4, 0, "join view prop ?prop ...?"},
    {"map", &TbView::MapCmd, 3, 3, "map view"},
    {"minus", &TbView::MinusCmd, 3, 3, "minus view"},
    {"ordered", &TbView::OrderedCmd, 2, 3, "ordered ?numkeys?"},
    {"pair", &TbView::PairCmd, 3, 3, "pair view"},
    {"product", &TbView::ProductCmd, 3, 3, "product view"},
    {"project", &TbView::ProjectCmd, 3, 0, "project prop ?prop ...?"},
    {"range", &TbView::RangeCmd, 4, 5, "range start finish ?step?"},
    {"readonly", &TbView::ReadOnlyCmd, 2, 2, "readonly"},
    {"rename", &TbView::RenameCmd, 4, 4, "rename oprop nprop"},
    // Exactly the three arguments it reads: fewer would leave it reading words not given.
    {"restrict", &TbView::RestrictCmd, 5, 5, "restrict cursor pos count"},
    {"union", &TbView::UnionCmd, 3, 3, "union view"},
    {"unique", &TbView::UniqueCmd, 2, 2, "unique"},
    {nullptr, nullptr, 0, 0, nullptr}};

// --- object life -------------------------------------------------------------------------

TbView::TbView(Tcl_Interp* interp, const c4_View& view, const char* name)
    : Tcl(interp), objc(0), objv(nullptr), _cmd(nullptr), _view(view), _onRoot(false) {
  const TbWorkspace* ws = TbWorkspace::Of(interp);
  _onRoot = ws != nullptr && ws->IsStorageRoot(view);
  Register(name);
}

TbView::TbView(Tcl_Interp* interp, const char* name) : TbView(interp, c4_View(), name) {}

TbView::~TbView() {}

void TbView::Register(const char* name) {
  if (name != nullptr && *name != 0) {
    _name = name;
    _cmd = Tcl_CreateObjCommand(interp, name, Dispatcher, this, DeleteProc);
    if (_cmd != nullptr) return;
    // Tcl refused the name (a namespace that cannot hold commands): the object still needs
    // an owner, so it takes an automatic name, which its creator reports.
  }
  // An automatic name never replaces a command that exists already (an object a script
  // named view7, or a procedure): the counter moves on past it.
  Tcl_CmdInfo info;
  char buffer[32];
  do {
    snprintf(buffer, sizeof buffer, "::view%d", g_viewCounter++);
  } while (Tcl_GetCommandInfo(interp, buffer, &info));
  _name = buffer + 2;
  _cmd = Tcl_CreateObjCommand(interp, buffer, Dispatcher, this, DeleteProc);
}

int TbView::Dispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  return Call((TbView*)cd, interp, objc, objv);
}

void TbView::DeleteProc(ClientData cd) {
  TbView* self = (TbView*)cd;
  self->_cmd = nullptr;
  FreeWhenDone(self);
}

TbView* TbView::Named(Tcl_Interp* interp, Tcl_Obj* obj) {
  Tcl_CmdInfo info;
  if (Tcl_GetCommandInfo(interp, Tcl_GetString(obj), &info) && info.objProc == Dispatcher)
    return (TbView*)info.objClientData;
  return nullptr;
}

c4_View TbView::View(Tcl_Interp* interp, Tcl_Obj* obj) {
  TbView* object = Named(interp, obj);
  return object != nullptr ? object->_view : c4_View();
}

// --- dispatch ----------------------------------------------------------------------------

int TbView::Execute(int oc, Tcl_Obj* const ov[]) {
  // A loop body may call this object again. The inner call hands the outer one its
  // arguments and error state back, so the outer call never reads the inner call's words.
  int outerObjc = objc;
  Tcl_Obj* const* outerObjv = objv;
  int outerError = _error;

  _error = TCL_OK;
  objc = oc;
  objv = ov;
  int result = oc < 2 ? Fail("wrong # args: should be \"$obj option ?arg ...?\"")
                      : Dispatch(kCommands, "$obj ");

  objc = outerObjc;
  objv = outerObjv;
  _error = outerError;
  return result;
}

int TbView::Dispatch(const CmdDef* table, const char* prefix) {
  int index;
  if (Tcl_GetIndexFromObjStruct(interp, objv[1], table, sizeof *table, "option", 0, &index) !=
      TCL_OK)
    return Fail();
  const CmdDef& def = table[index];
  if (objc >= def.min && (def.max <= 0 || objc <= def.max)) return (this->*def.proc)();
  msg = c4_String("wrong # args: should be \"") + prefix + def.usage + "\"";
  return Fail(msg);
}

int TbView::ViewCmd() {
  // The options count their words from "view": the object's own word is dropped.
  objc -= 1;
  objv += 1;
  int result = Dispatch(kViewOptions, "$obj view ");
  objc += 1;
  objv -= 1;
  return result;
}

// --- helpers -----------------------------------------------------------------------------

int TbView::asIndex(const c4_View& view, Tcl_Obj* obj, bool mayExceed) {
  int n = view.GetSize();
  int index;
  if (Tcl_GetIntFromObj(interp, obj, &index) != TCL_OK) {
    Tcl_ResetResult(interp);
    index = IsEnd(obj) ? (mayExceed ? n : n - 1) : -1;
  }
  if (mayExceed) {
    if (index > n)
      Fail("view index is too large");
    else if (index < 0)
      Fail("view index is negative");
  } else if (index < 0 || index >= n) {
    Fail("view index is out of range");
  }
  return index;
}

int TbView::SetPairs(const c4_RowRef& row, int first) {
  if ((objc - first) % 2 != 0) return Fail("bad args: must be prop value pairs");
  return SetValues(row, objc - first, objv + first, _view);
}

int TbView::NewObject(const c4_View& view, bool onRoot) {
  if (_error != TCL_OK) return _error;
  TbView* object = new TbView(interp, view);
  object->_onRoot = object->_onRoot || onRoot;
  return tcl_SetObjResult(Tcl_NewStringObj(object->_name, -1));
}

bool TbView::Derived(int otherWord) const {
  if (_onRoot) return true;
  TbView* other = otherWord > 0 ? Named(interp, objv[otherWord]) : nullptr;
  return other != nullptr && other->_onRoot;
}

c4_View TbView::PropList(int first) {
  c4_View props;
  for (int i = first; i < objc && _error == TCL_OK; ++i)
    props.AddProperty(ViewProperty(objv[i], _view));
  return props;
}

int TbView::SubviewProperty(Tcl_Obj* obj, c4_Property& prop) {
  prop = ViewProperty(obj, _view);
  if (_error) return _error;
  return prop.Type() == c4_Property::kView ? _error : Fail(kNotAView);
}

// --- subcommands -------------------------------------------------------------------------

int TbView::CloseCmd() {
  if (_cmd != nullptr) Tcl_DeleteCommandFromToken(interp, _cmd);
  Tcl_ResetResult(interp);
  return _error;
}

int TbView::DeleteCmd() {
  int n = _view.GetSize();
  // "end" names the last row here: as the position after it (what it means where rows go
  // in), it would delete nothing and report success.
  int first = IsEnd(objv[2]) ? n - 1 : asIndex(_view, objv[2], true);
  int last = first;
  if (objc > 3) last = IsEnd(objv[3]) ? n - 1 : asIndex(_view, objv[3], true);
  if (_error != TCL_OK) return _error;
  int count = last - first + 1;
  if (count > n - first) count = n - first;
  if (first >= 0 && count > 0) {
    if (RefuseRoot(_view, _onRoot)) return _error;
    BeginChange(_view);
    _view.RemoveAt(first, count);
    if (EndChange(_view)) return _error;
  }
  Tcl_ResetResult(interp);
  return TCL_OK;
}

int TbView::ExistsCmd() {
  int n = _view.GetSize();
  int index;
  if (Tcl_GetIntFromObj(interp, objv[2], &index) != TCL_OK) {
    Tcl_ResetResult(interp);
    index = IsEnd(objv[2]) ? n - 1 : -1;
  }
  return tcl_SetObjResult(Tcl_NewIntObj(index >= 0 && index < n));
}

int TbView::FindCmd() {
  c4_Row row;
  if (SetPairs(row, 2) != TCL_OK) return _error;
  int position = _view.Find(row, 0);
  if (position < 0) return Fail("not found");
  return tcl_SetObjResult(Tcl_NewIntObj(position));
}

int TbView::GetCmd() {
  int index = asIndex(_view, objv[2], false);
  if (_error != TCL_OK) return _error;
  return GetValues(_view[index], objc - 3, objv + 3);
}

int TbView::InfoCmd() {
  return tcl_SetObjResult(Tb_PropertyList(_view));
}

int TbView::InsertCmd() {
  int index = asIndex(_view, objv[2], true);
  if (_error != TCL_OK || RefuseRoot(_view, _onRoot)) return _error;
  if (!Tb_FitsRows(_view.GetSize(), 1)) return Fail("view size is too large");
  // The row goes in only once all its values converted: inserting first and removing on
  // failure could overwrite a row of the same key in a keyed view for good.
  c4_Row row;
  if (SetPairs(row, 3) != TCL_OK) return _error;
  BeginChange(_view);
  _view.InsertAt(index, row);
  if (EndChange(_view)) return _error;
  return tcl_SetObjResult(Tcl_NewIntObj(index));
}

int TbView::OpenCmd() {
  int index = asIndex(_view, objv[2], false);
  c4_Property prop(c4_Property::kView, "");
  if (SubviewProperty(objv[3], prop) != TCL_OK) return _error;
  c4_View subview = c4_ViewRef(c4_Reference(_view[index], prop));
  return NewObject(subview);
}

int TbView::SearchCmd() {
  c4_Property prop = ViewProperty(objv[2], _view);
  if (_error != TCL_OK) return _error;
  double real = 0;
  t4_i64 integer = 0;
  const char* text = nullptr;
  switch (prop.Type()) {
    case c4_Property::kDouble:
    case c4_Property::kFloat:
      real = tcl_GetDoubleFromObj(objv[3]);
      break;
    case c4_Property::kInt:
      integer = tcl_GetLongFromObj(objv[3]);
      break;
    case c4_Property::kLong: {
      Tcl_WideInt wide = 0;
      if (Tcl_GetWideIntFromObj(interp, objv[3], &wide) != TCL_OK) return Fail();
      integer = wide;
      break;
    }
    case c4_Property::kString:
      text = Tcl_GetString(objv[3]);
      break;
    default:
      return Fail("unsupported property type");
  }
  if (_error != TCL_OK) return _error;

  // Binary search of a view sorted ascending on prop. Every step narrows [lo, hi] and mid
  // stays inside [0, n), so an unsorted view may miss rows but never loops or reads
  // outside the view.
  int n = _view.GetSize();
  int lo = 0, hi = n, mid = n / 2, found = -1;
  while (mid < n) {
    c4_Reference cell(_view[mid], prop);
    int diff;
    switch (prop.Type()) {
      case c4_Property::kDouble:
        diff = Order(real, (double)c4_DoubleRef(cell));
        break;
      case c4_Property::kFloat:
        diff = Order(real, (double)c4_FloatRef(cell));
        break;
      case c4_Property::kInt:
        diff = Order(integer, (t4_i64)(t4_i32)c4_IntRef(cell));
        break;
      case c4_Property::kLong:
        diff = Order(integer, (t4_i64)c4_LongRef(cell));
        break;
      default:
        diff = c4_String(text).CompareNoCase(c4_StringRef(cell));
        break;
    }
    if (diff == 0) {
      found = mid;
      break;
    }
    if (diff < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
    if (hi < lo) break;
    mid = lo + (hi - lo) / 2;
  }
  return tcl_SetObjResult(Tcl_NewIntObj(found));
}

int TbView::SelectCmd() {
  TclSelector selector(interp, _view);
  if (Tb_AddSelectCriteria(*this, selector, objc - 2, objv + 2) != TCL_OK) return _error;
  c4_View result;
  if (selector.DoSelect(nullptr, &result) != TCL_OK) return Fail();
  return NewObject(result);
}

int TbView::SetCmd() {
  if (objc == 3) return GetCmd();
  int index = asIndex(_view, objv[2], false);
  if (_error != TCL_OK || RefuseRoot(_view, _onRoot)) return _error;
  BeginChange(_view);
  if (SetPairs(_view[index], 3) != TCL_OK || EndChange(_view)) return _error;
  Tcl_ResetResult(interp);
  return TCL_OK;
}

int TbView::SizeCmd() {
  if (objc == 3) {
    int size = tcl_GetIntFromObj(objv[2]);
    if (_error != TCL_OK) return _error;
    if (size != _view.GetSize() && size >= 0 && RefuseRoot(_view, _onRoot)) return _error;
    if (Resize(_view, size) != TCL_OK) return _error;
  }
  return tcl_SetObjResult(Tcl_NewIntObj(_view.GetSize()));
}

int TbView::LoopCmd() {
  // Kept here: the body may run this object again, which reuses the argument fields.
  Tcl_Obj* variable = objv[2];
  Tcl_Obj* body = objv[objc - 1];
  long first = 0, limit = _view.GetSize(), step = 1;
  if (objc >= 5) first = tcl_ExprLongObj(objv[3]);
  if (objc >= 6) limit = tcl_ExprLongObj(objv[4]);
  if (objc >= 7) step = tcl_ExprLongObj(objv[5]);
  if (_error != TCL_OK) return _error;
  if (step == 0) return Fail("increment has to be nonzero");

  for (long i = first; (step > 0 && i < limit) || (step < 0 && i > limit);) {
    if (Tcl_ObjSetVar2(interp, variable, nullptr, Tcl_NewLongObj(i), TCL_LEAVE_ERR_MSG) == nullptr)
      return Fail();
    const int code = LoopBody(body);
    if (code == TCL_BREAK) break;
    if (code != TCL_OK) return code;
    // The body deleted this object: its loop ends with it.
    if (_cmd == nullptr) break;
    // An index past the range of long ends the loop instead of wrapping around.
    if (__builtin_add_overflow(i, step, &i)) break;
  }
  Tcl_ResetResult(interp);
  return TCL_OK;
}

// --- options of view ---------------------------------------------------------------------

int TbView::BlockedCmd() {
  // The blocked view gives its base the block column "_B" and at least two rows: only an
  // empty view, or one that holds blocks already, can take that without its data changing.
  int column = _view.FindPropIndexByName("_B");
  bool isTable = (_view.NumProperties() == 0 && _view.GetSize() == 0) ||
                 (column >= 0 && _view.NthProperty(column).Type() == c4_Property::kView);
  if (!isTable) return Fail("not a block table view");
  return NewObject(_view.Blocked(), Derived());
}

int TbView::CloneCmd() {
  return NewObject(_view.Clone());
}

int TbView::ConcatCmd() {
  return NewObject(_view.Concat(View(interp, objv[2])), Derived(2));
}

int TbView::CopyCmd() {
  return NewObject(_view.Duplicate());
}

int TbView::DifferentCmd() {
  return NewObject(_view.Different(View(interp, objv[2])), Derived(2));
}

int TbView::DupCmd() {
  return NewObject(_view, Derived());
}

int TbView::FlattenCmd() {
  c4_Property prop(c4_Property::kView, "");
  if (SubviewProperty(objv[2], prop) != TCL_OK) return _error;
  return NewObject(_view.JoinProp(c4_ViewProp(prop.Name()), false), Derived());
}

int TbView::GroupByCmd() {
  c4_Property prop(c4_Property::kView, "");
  if (SubviewProperty(objv[2], prop) != TCL_OK) return _error;
  c4_View keys = PropList(3);
  return _error ? _error : NewObject(_view.GroupBy(keys, c4_ViewProp(prop.Name())), Derived());
}

int TbView::HashCmd() {
  c4_View map = View(interp, objv[2]);
  int keys = objc > 3 ? tcl_GetIntFromObj(objv[3]) : 1;
  if (_error != TCL_OK) return _error;
  if (!Tb_IsHashMap(map, _view)) return Fail("not a hash map view");
  return NewObject(_view.Hash(map, keys), Derived());
}

int TbView::IndexedCmd() {
  c4_View map = View(interp, objv[2]);
  bool unique = tcl_GetIntFromObj(objv[3]) != 0;
  if (_error != TCL_OK) return _error;
  // A map that does not index the rows is rebuilt over its first column: only an empty view
  // or one integer column can be that, never a view of data.
  bool isMap = map.Sequence() != _view.Sequence() &&
               ((map.NumProperties() == 0 && map.GetSize() == 0) ||
                (map.NumProperties() == 1 && map.NthProperty(0).Type() == c4_Property::kInt));
  if (!isMap) return Fail("not an index map view");
  c4_View keys = PropList(4);
  return _error ? _error : NewObject(_view.Indexed(map, keys, unique), Derived());
}

int TbView::IntersectCmd() {
  return NewObject(_view.Intersect(View(interp, objv[2])), Derived(2));
}

int TbView::JoinCmd() {
  c4_View keys = PropList(3);
  return _error ? _error : NewObject(_view.Join(keys, View(interp, objv[2]), false), Derived(2));
}

int TbView::MapCmd() {
  return NewObject(_view.RemapWith(View(interp, objv[2])), Derived(2));
}

int TbView::MinusCmd() {
  return NewObject(_view.Minus(View(interp, objv[2])), Derived(2));
}

int TbView::OrderedCmd() {
  int keys = objc > 2 ? tcl_GetIntFromObj(objv[2]) : 1;
  if (_error != TCL_OK) return _error;
  return NewObject(_view.Ordered(keys), Derived());
}

int TbView::PairCmd() {
  return NewObject(_view.Pair(View(interp, objv[2])), Derived(2));
}

int TbView::ProductCmd() {
  return NewObject(_view.Product(View(interp, objv[2])), Derived(2));
}

int TbView::ProjectCmd() {
  c4_View props = PropList(2);
  return _error ? _error : NewObject(_view.Project(props), Derived());
}

int TbView::RangeCmd() {
  int start = asIndex(_view, objv[2], false);
  int finish = asIndex(_view, objv[3], false);
  int step = objc > 4 ? tcl_GetIntFromObj(objv[4]) : 1;
  if (_error != TCL_OK) return _error;
  // A step of 0 would stand still on one row: refused, since an empty view would hide
  // the mistake.
  if (step == 0) return Fail("range step has to be nonzero");
  // Any step longer than the view reaches just one row; bounding it keeps the slice's
  // arithmetic (and its negation of a negative step) inside int.
  int n = _view.GetSize();
  if (step > n) step = n;
  if (step < -n) step = -n;
  return NewObject(_view.Slice(start, finish + 1, step), Derived());
}

int TbView::ReadOnlyCmd() {
  return NewObject(_view.ReadOnly(), Derived());
}

int TbView::RenameCmd() {
  c4_Property from = ViewProperty(objv[2], _view);
  if (_error) return _error;
  // The column keeps its values under the new name, so the new name has its type: a
  // bare name takes it, a typed one must agree.
  int length;
  const char* to = Tcl_GetStringFromObj(objv[3], &length);
  c4_String name(to, length);
  if (Tb_HasExplicitType(objv[3])) {
    if (to[length - 1] != from.Type()) return Fail("property type differs from the view's");
    name = c4_String(to, length - 2);
  }
  return NewObject(_view.Rename(from, c4_Property(from.Type(), name)), Derived());
}

int TbView::RestrictCmd() {
  int index = asIndex(_view, objv[2], false);
  int pos = tcl_GetIntFromObj(objv[3]);
  int count = tcl_GetIntFromObj(objv[4]);
  if (_error != TCL_OK) return _error;
  // The range is cut to the view's rows first: positions outside it can hold no match, and
  // the narrowing arithmetic must not overflow on them.
  int n = _view.GetSize();
  int64_t low = pos < 0 ? 0 : pos;
  int64_t high = (int64_t)pos + count;
  if (high > n) high = n;
  pos = (int)(low > n ? n : low);
  count = high > low ? (int)(high - low) : 0;
  c4_Row key = _view[index];
  int result = _view.RestrictSearch(key, pos, count);
  Tcl_Obj* list = Tcl_NewObj();
  Tcl_ListObjAppendElement(nullptr, list, Tcl_NewIntObj(result));
  Tcl_ListObjAppendElement(nullptr, list, Tcl_NewIntObj(pos));
  Tcl_ListObjAppendElement(nullptr, list, Tcl_NewIntObj(count));
  return tcl_SetObjResult(list);
}

int TbView::UnionCmd() {
  return NewObject(_view.Union(View(interp, objv[2])), Derived(2));
}

int TbView::UniqueCmd() {
  return NewObject(_view.Unique(), Derived());
}
