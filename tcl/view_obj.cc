// View objects: Tcl commands that each stand for one c4_View, so that scripts can say
// `$obj get 3` or `$obj view groupby ...` instead of passing path strings around; and
// tb::view, which lays out, sizes and searches the views of paths and opens view objects.
//
// `tb::view open` and `tb::view new` make the first objects; every subcommand that derives a
// view (select, open, and the options of view) makes another one and returns its name. Each
// object holds its own reference to its view, so a derived view stays alive while its command
// exists, whatever happens to the object it came from or to the storage's paths. What it
// cannot outlive is its storage letting go of the rows (a rollback, a close, the deletion of
// the row holding a subview): each object watches the storage views it depends on
// (TbViewWatch), and once one is let go of it refuses every call but close.
//
// An object belongs to its command. A command can be deleted while one of its calls is still
// running (`$obj loop i {rename $obj {}}`), so the object counts its running calls and is
// freed as the last of them returns (TbCmdObject); a call whose body deleted the object stops
// looping but reads nothing freed. Each call's words and error live in its own TbViewCall.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "tabula/views/algebra.h"
#include "tcl/commands.h"
#include "tcl/selector.h"
#include "tcl/view_obj.h"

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

// --- layout lists ------------------------------------------------------------------------

// A plain field of a layout list: its name, unless that would not read back as one list
// item (a name with a space would read as a subview and its fields); then the one-item list
// of it.
Tcl_Obj* PlainField(const std::string& field) {
  Tcl_Obj* obj = Tcl_NewStringObj(field.data(), (int)field.size());
  int count;
  Tcl_Obj** items;
  if (Tcl_ListObjGetElements(nullptr, obj, &count, &items) == TCL_OK && count == 1 &&
      field == Tcl_GetString(items[0]))
    return obj;
  Tcl_DecrRefCount(obj);  // never referenced: frees it
  obj = Tcl_NewStringObj(field.data(), (int)field.size());
  return Tcl_NewListObj(1, &obj);
}

// Appends to list the Tcl layout of the fields at desc (a structure description such as
// "a:S,b:I,sub[x:S,y:I]") up to the "]" that closes them or the end of the text, and
// steps desc past them. A plain field becomes its name (with ":T" unless it is a string),
// a subview the pair {name {fields}}. Names run up to the next ",", "[" or "]" and are
// quoted as list elements, so every name comes back as it was. The recursion is bounded by
// the nesting the storage accepts in a structure.
void DescToLayout(const char*& desc, Tcl_Obj* list) {
  while (*desc != 0 && *desc != ']') {
    size_t n = strcspn(desc, ",[]");
    std::string field(desc, n);
    desc += n;
    if (*desc == '[') {
      ++desc;
      Tcl_Obj* pair[2] = {Tcl_NewStringObj(field.data(), (int)field.size()), Tcl_NewObj()};
      DescToLayout(desc, pair[1]);
      if (*desc == ']') ++desc;
      Tcl_ListObjAppendElement(nullptr, list, Tcl_NewListObj(2, pair));
    } else {
      if (field.size() >= 2 && field.compare(field.size() - 2, 2, ":S") == 0)
        field.resize(field.size() - 2);  // string properties are shown without their type
      Tcl_ListObjAppendElement(nullptr, list, PlainField(field));
    }
    if (*desc == ',') ++desc;
  }
}

Tcl_Obj* layout2list(const char* desc) {
  // The names in Tcl's form (the conversion leaves the delimiters where they are).
  int length = (int)strlen(desc);
  std::string copy;
  Tb_ToTclText(desc, length, copy);
  Tcl_Obj* list = Tcl_NewObj();
  DescToLayout(desc, list);
  return list;
}

// The fields of the top level of a structure description ("a:S,b:I,sub[x:S]"), as name and
// type letter pairs, names folded to lower case as the storage compares them.
std::vector<std::pair<std::string, char>> TopFields(const char* desc) {
  std::vector<std::pair<std::string, char>> fields;
  while (*desc != 0 && *desc != ']') {
    size_t n = strcspn(desc, ",[]");
    std::string field(desc, n);
    desc += n;
    char type = c4_Property::kString;
    if (*desc == '[') {
      type = c4_Property::kView;
      for (int depth = 0; *desc != 0; ++desc) {
        if (*desc == '[') ++depth;
        if (*desc == ']' && --depth == 0) {
          ++desc;
          break;
        }
      }
    } else if (field.size() >= 2 && field[field.size() - 2] == ':') {
      type = field.back();
      field.resize(field.size() - 2);
    }
    for (char& c : field) c = (char)tolower((unsigned char)c);
    fields.emplace_back(field, type);
    if (*desc == ',') ++desc;
  }
  return fields;
}

// Fails when the description desc ("v[a,b:I]") would change the type of a property the
// storage's view name already has: the storage keeps the old column then, and the command
// must not report a change it did not make. Returns the recorded error.
int RefuseTypeChange(TbCommandCall& call, c4_Storage& storage, const c4_String& name,
                     const std::string& desc) {
  const char* now = storage.Description(name);
  if (now == nullptr) return call._error;
  const auto before = TopFields(now);
  const auto after = TopFields(desc.c_str() + name.GetLength() + 1);
  for (const auto& field : after) {
    // A letter that names no type is left to the restructure, which refuses it.
    if (strchr("ILFDSBV", field.second) == nullptr) continue;
    for (const auto& old : before) {
      if (old.first != field.first || old.second == field.second) continue;
      std::string msg = "layout changes the type of property \"" + field.first + "\" from " +
                        old.second + " to " + field.second + ": a stored column keeps its type";
      return call.Fail(msg.c_str());
    }
  }
  return call._error;
}

// The hashed view of view over map, for tb::view restrict: the one in the memo while
// neither the view nor the map changed since it was made. A new one is never made on the
// map as it is, which the hashed view would use whenever it fits the rows, whatever keys
// they hold now: a key changed past a hashed view (tb::set, a row deleted and another
// added, also before a commit that stored the map so) leaves such a map. The table is made
// from the rows first, and the map takes it unless it holds it already (so an unchanged
// map is not written). Subview keys change with the subview's rows, which no count of the
// view shows: no memo for them (the hashed view checks such keys' codes itself).
c4_View TrustedHash(TbHashMemo* memo, const c4_View& view, c4_View map, int numKeys) {
  for (int i = 0; i < numKeys && i < view.NumProperties(); ++i)
    if (view.NthProperty(i).Type() == c4_Property::kView) return view.Hash(map, numKeys);
  if (memo != nullptr && memo->view.Sequence() == view.Sequence() &&
      memo->map.Sequence() == map.Sequence() && memo->numKeys == numKeys &&
      memo->viewChanges == view.NumChanges() && memo->mapChanges == map.NumChanges())
    return memo->hashed;
  c4_View table;
  view.Hash(table, numKeys);
  if (map.Compare(table) != 0) {
    map.SetSize(0);
    map.InsertAt(0, table);
  }
  c4_View hashed = view.Hash(map, numKeys);
  if (memo != nullptr) {
    memo->view = view;
    memo->map = map;
    memo->numKeys = numKeys;
    memo->hashed = hashed;
    memo->viewChanges = view.NumChanges();
    memo->mapChanges = map.NumChanges();
  }
  return hashed;
}

}  // namespace

const TbCmdDef<TbViewCall> TbViewCall::kCommands[] = {
    {"close", &TbViewCall::CloseCmd, 2, 2, "close"},
    {"delete", &TbViewCall::DeleteCmd, 3, 4, "delete cursor ?cursor2?"},
    {"exists", &TbViewCall::ExistsCmd, 3, 0, "exists cursor ?prop ...?"},
    {"find", &TbViewCall::FindCmd, 2, 0, "find ?prop value ...?"},
    {"get", &TbViewCall::GetCmd, 3, 0, "get cursor ?prop ...?"},
    {"properties", &TbViewCall::InfoCmd, 2, 2, "properties"},
    {"insert", &TbViewCall::InsertCmd, 3, 0, "insert cursor ?prop ...?"},
    {"open", &TbViewCall::OpenCmd, 4, 4, "open cursor prop"},
    {"search", &TbViewCall::SearchCmd, 4, 4, "search prop value"},
    {"select", &TbViewCall::SelectCmd, 2, 0, "select ?..?"},
    {"set", &TbViewCall::SetCmd, 3, 0, "set cursor prop ?value prop value ...?"},
    {"size", &TbViewCall::SizeCmd, 2, 3, "size ?newsize?"},
    // At least a variable and a body: with one word only, that word would be both.
    {"loop", &TbViewCall::LoopCmd, 4, 0, "loop cursor ?first? ?limit? ?step? body"},
    {"view", &TbViewCall::ViewCmd, 3, 0, "view option ?args?"},
    {"info", &TbViewCall::InfoCmd, 2, 2, "info"},
    {nullptr, nullptr, 0, 0, nullptr}};

const TbCmdDef<TbViewCall> TbViewCall::kViewOptions[] = {
    {"blocked", &TbViewCall::BlockedCmd, 2, 2, "blocked"},
    {"clone", &TbViewCall::CloneCmd, 2, 2, "clone"},
    {"concat", &TbViewCall::ConcatCmd, 3, 3, "concat view"},
    {"copy", &TbViewCall::CopyCmd, 2, 3, "copy"},
    {"different", &TbViewCall::DifferentCmd, 3, 3, "different view"},
    {"dup", &TbViewCall::DupCmd, 2, 2, "dup"},
    {"flatten", &TbViewCall::FlattenCmd, 3, 3, "flatten prop"},
    {"groupby", &TbViewCall::GroupByCmd, 4, 0, "groupby subview prop ?prop ...?"},
    {"hash", &TbViewCall::HashCmd, 3, 4, "hash map ?numkeys?"},
    {"indexed", &TbViewCall::IndexedCmd, 5, 0, "indexed map unique prop ?prop ...?"},
    {"intersect", &TbViewCall::IntersectCmd, 3, 3, "intersect view"},
    {"join", &TbViewCall::JoinCmd, 4, 0, "join view prop ?prop ...?"},
    {"map", &TbViewCall::MapCmd, 3, 3, "map view"},
    {"minus", &TbViewCall::MinusCmd, 3, 3, "minus view"},
    {"ordered", &TbViewCall::OrderedCmd, 2, 3, "ordered ?numkeys?"},
    {"pair", &TbViewCall::PairCmd, 3, 3, "pair view"},
    {"product", &TbViewCall::ProductCmd, 3, 3, "product view"},
    {"project", &TbViewCall::ProjectCmd, 3, 0, "project prop ?prop ...?"},
    {"range", &TbViewCall::RangeCmd, 4, 5, "range start finish ?step?"},
    {"readonly", &TbViewCall::ReadOnlyCmd, 2, 2, "readonly"},
    {"rename", &TbViewCall::RenameCmd, 4, 4, "rename oprop nprop"},
    // Exactly the three arguments it reads: fewer would leave it reading words not given.
    {"restrict", &TbViewCall::RestrictCmd, 5, 5, "restrict cursor pos count"},
    {"union", &TbViewCall::UnionCmd, 3, 3, "union view"},
    {"unique", &TbViewCall::UniqueCmd, 2, 2, "unique"},
    {nullptr, nullptr, 0, 0, nullptr}};

// --- object life -------------------------------------------------------------------------

TbView::TbView(Tcl_Interp* interp, const c4_View& view, const char* name)
    : _interp(interp), _cmd(nullptr), _view(view), _onRoot(false) {
  const TbWorkspace* ws = TbWorkspace::Of(interp);
  _onRoot = ws != nullptr && ws->IsStorageRoot(view);
  Register(name);
}

TbView::TbView(Tcl_Interp* interp, const char* name) : TbView(interp, c4_View(), name) {}

void TbView::Register(const char* name) {
  if (name != nullptr && *name != 0) {
    _name = name;
    _cmd = Tcl_CreateObjCommand(_interp, name, Dispatcher, this, DeleteProc);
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
  } while (Tcl_GetCommandInfo(_interp, buffer, &info));
  _name = buffer + 2;
  _cmd = Tcl_CreateObjCommand(_interp, buffer, Dispatcher, this, DeleteProc);
}

int TbView::Dispatcher(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  TbView* self = (TbView*)cd;
  if (self == nullptr || self->_interp != interp) {
    Tcl_SetResult(interp, (char*)"Initialization error in dispatcher", TCL_STATIC);
    return TCL_ERROR;
  }
  TbCmdObject::Running running(self);
  TbViewCall call(*self, objc, objv);
  if (objc < 2) return call.WrongArgs("$obj ", "option ?arg ...?");
  // An object whose view its storage let go of serves close only: reads would give empty
  // values, and what it stored would be kept nowhere.
  if (const char* why = self->_watch.Lost()) {
    int index;
    if (Tcl_GetIndexFromObjStruct(nullptr, objv[1], TbViewCall::kCommands,
                                  sizeof *TbViewCall::kCommands, "option", 0, &index) != TCL_OK ||
        TbViewCall::kCommands[index].handler != &TbViewCall::CloseCmd)
      return call.Fail(why);
  }
  return TbCommandCall::Dispatch(call, TbViewCall::kCommands, objc, objv, "$obj ");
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

int TbViewCall::ViewCmd() {
  // The options count their words from "view": the object's own word is dropped.
  --objc;
  ++objv;
  return Dispatch(*this, kViewOptions, objc, objv, "$obj view ");
}

// --- helpers -----------------------------------------------------------------------------

int TbViewCall::asIndex(const c4_View& view, Tcl_Obj* obj, bool mayExceed) {
  int n = view.GetSize();
  int index;
  // No interpreter: a word that is no integer ("end", above all) is not an error here, and
  // Tcl would format a message and an error code for it only for them to be thrown away.
  if (Tcl_GetIntFromObj(nullptr, obj, &index) != TCL_OK)
    index = IsEnd(obj) ? (mayExceed ? n : n - 1) : -1;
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

int TbViewCall::SetPairs(const c4_RowRef& row, int first) {
  if ((objc - first) % 2 != 0) return Fail("bad args: must be prop value pairs");
  return SetValues(row, objc - first, objv + first, _view);
}

int TbViewCall::NewObject(const c4_View& view, bool onRoot, const TbViewWatch& watch) {
  if (_error != TCL_OK) return _error;
  TbView* object = new TbView(interp, view);
  object->_onRoot = object->_onRoot || onRoot;
  object->_watch = watch;
  return tcl_SetObjResult(Tcl_NewStringObj(object->Name(), -1));
}

int TbViewCall::NewDerived(const c4_View& view, int otherWord) {
  return NewObject(view, Derived(otherWord), Watched(otherWord));
}

bool TbViewCall::Derived(int otherWord) const {
  if (_onRoot) return true;
  TbView* other = otherWord > 0 ? TbView::Named(interp, objv[otherWord]) : nullptr;
  return other != nullptr && other->_onRoot;
}

TbViewWatch TbViewCall::Watched(int otherWord) const {
  TbViewWatch watch = _object._watch;
  TbView* other = otherWord > 0 ? TbView::Named(interp, objv[otherWord]) : nullptr;
  if (other != nullptr) watch.Add(other->_watch);
  return watch;
}

c4_View TbViewCall::OtherView(int word) {
  TbView* other = TbView::Named(interp, objv[word]);
  if (other == nullptr) return c4_View();
  if (const char* why = other->_watch.Lost()) Fail(why);
  return other->_view;
}

c4_View TbViewCall::PropList(int first) {
  c4_View props;
  for (int i = first; i < objc && _error == TCL_OK; ++i)
    props.AddProperty(ViewProperty(objv[i], _view));
  return props;
}

int TbViewCall::SubviewProperty(Tcl_Obj* obj, c4_Property& prop) {
  prop = ViewProperty(obj, _view);
  if (_error) return _error;
  return prop.Type() == c4_Property::kView ? _error : Fail(kNotAView);
}

// --- subcommands -------------------------------------------------------------------------

int TbViewCall::CloseCmd() {
  if (_object._cmd != nullptr) Tcl_DeleteCommandFromToken(interp, _object._cmd);
  Tcl_ResetResult(interp);
  return _error;
}

int TbViewCall::DeleteCmd() {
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

int TbViewCall::ExistsCmd() {
  int n = _view.GetSize();
  int index;
  if (Tcl_GetIntFromObj(nullptr, objv[2], &index) != TCL_OK) index = IsEnd(objv[2]) ? n - 1 : -1;
  return tcl_SetObjResult(Tcl_NewIntObj(index >= 0 && index < n));
}

int TbViewCall::FindCmd() {
  c4_Row row;
  if (SetPairs(row, 2) != TCL_OK) return _error;
  int position = _view.Find(row, 0);
  if (position < 0) return Fail("not found");
  return tcl_SetObjResult(Tcl_NewIntObj(position));
}

int TbViewCall::GetCmd() {
  int index = asIndex(_view, objv[2], false);
  if (_error != TCL_OK) return _error;
  return GetValues(_view[index], objc - 3, objv + 3);
}

int TbViewCall::InfoCmd() {
  return tcl_SetObjResult(Tb_PropertyList(_view));
}

int TbViewCall::InsertCmd() {
  int index = asIndex(_view, objv[2], true);
  if (_error != TCL_OK || RefuseRoot(_view, _onRoot)) return _error;
  if (!Tb_FitsRows(_view.GetSize(), 1)) return Fail("view size is too large");
  if ((objc - 3) % 2 != 0) return Fail("bad args: must be prop value pairs");
  // The row goes in only once all its values converted: inserting first and removing on
  // failure could overwrite a row of the same key in a keyed view for good.
  std::vector<c4_Property> props;
  if (CheckValues(_view, objc - 3, objv + 3, props) != TCL_OK) return _error;
  std::unique_ptr<c4_Row> row = InsertRow(props);
  if (StoreValues(*row, props, objv + 3) != TCL_OK) return _error;
  const int rows = _view.GetSize();
  BeginChange(_view);
  _view.InsertAt(index, *row);
  if (EndChange(_view)) return _error;
  // A keyed view (hash, indexed) replaces the row that holds the key instead of adding
  // one: the result is the row replaced.
  if (_view.GetSize() == rows) {
    const int where = _view.Find(*row);
    if (where >= 0) index = where;
  }
  KeepInsertRow(std::move(row), props);
  return tcl_SetObjResult(Tcl_NewIntObj(index));
}

namespace {

// The most bytes of text and byte values an object keeps in its insert row between calls.
const int kInsertRowKeep = 4096;

// Whether row has exactly the columns props name, in their order: every one of its values
// is then overwritten by storing props, and no other value goes in with it.
bool HasColumns(const c4_Row& row, const std::vector<c4_Property>& props) {
  const c4_View columns = row.Container();
  if (columns.NumProperties() != (int)props.size()) return false;
  for (int i = 0; i < (int)props.size(); ++i) {
    const c4_Property& have = columns.NthProperty(i);
    if (have.GetId() != props[i].GetId() || have.Type() != props[i].Type()) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<c4_Row> TbViewCall::InsertRow(const std::vector<c4_Property>& props) {
  std::unique_ptr<c4_Row> row = std::move(_object._insertRow);
  if (row == nullptr || !HasColumns(*row, props)) row.reset(new c4_Row);
  return row;
}

void TbViewCall::KeepInsertRow(std::unique_ptr<c4_Row> row, const std::vector<c4_Property>& props) {
  int bytes = 0;
  for (const c4_Property& prop : props)
    if (prop.Type() == c4_Property::kString || prop.Type() == c4_Property::kBytes)
      bytes += c4_Reference(*row, prop).GetSize();
  if (bytes <= kInsertRowKeep && HasColumns(*row, props)) _object._insertRow = std::move(row);
}

int TbViewCall::OpenCmd() {
  int index = asIndex(_view, objv[2], false);
  c4_Property prop(c4_Property::kView, "");
  if (SubviewProperty(objv[3], prop) != TCL_OK) return _error;
  c4_View subview = c4_ViewRef(c4_Reference(_view[index], prop));
  TbViewWatch watch = Watched();
  watch.Add(subview, nullptr, true);
  return NewObject(subview, false, watch);
}

int TbViewCall::SearchCmd() {
  c4_Property prop = ViewProperty(objv[2], _view);
  if (_error != TCL_OK) return _error;
  double real = 0;
  t4_i64 integer = 0;
  const char* text = nullptr;
  std::string stored;
  switch (prop.Type()) {
    case c4_Property::kDouble:
    case c4_Property::kFloat:
      real = tcl_GetDoubleFromObj(objv[3]);
      break;
    case c4_Property::kInt:
      integer = tcl_GetWideIntFromObj(objv[3]);
      break;
    case c4_Property::kLong: {
      Tcl_WideInt wide = 0;
      if (Tcl_GetWideIntFromObj(interp, objv[3], &wide) != TCL_OK) return Fail();
      integer = wide;
      break;
    }
    case c4_Property::kString: {
      int length;
      text = Tcl_GetStringFromObj(objv[3], &length);
      Tb_ToStoredText(text, length, stored);
      break;
    }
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

int TbViewCall::SelectCmd() {
  TclSelector selector(interp, _view);
  if (Tb_AddSelectCriteria(*this, selector, objc - 2, objv + 2) != TCL_OK) return _error;
  c4_View result;
  if (selector.DoSelect(nullptr, &result) != TCL_OK) return Fail();
  return NewObject(result, false, Watched());
}

int TbViewCall::SetCmd() {
  if (objc == 3) return GetCmd();
  int index = asIndex(_view, objv[2], false);
  if (_error != TCL_OK || RefuseRoot(_view, _onRoot)) return _error;
  BeginChange(_view);
  if (SetPairs(_view[index], 3) != TCL_OK || EndChange(_view)) return _error;
  Tcl_ResetResult(interp);
  return TCL_OK;
}

int TbViewCall::SizeCmd() {
  if (objc == 3) {
    int size = tcl_GetIntFromObj(objv[2]);
    if (_error != TCL_OK) return _error;
    if (size != _view.GetSize() && size >= 0 && RefuseRoot(_view, _onRoot)) return _error;
    if (Resize(_view, size) != TCL_OK) return _error;
  }
  return tcl_SetObjResult(Tcl_NewIntObj(_view.GetSize()));
}

int TbViewCall::LoopCmd() {
  // Kept here: the body may run this object again, which reuses the argument fields.
  Tcl_Obj* variable = objv[2];
  Tcl_Obj* body = objv[objc - 1];
  LoopRange range;
  if (LoopBounds(objc, objv, _view.GetSize(), "increment has to be nonzero", range)) return _error;
  // The variable holds a plain row index; a body that deletes this object ends the loop.
  return RunLoop(
      range, body, "tb::loop", _object._watch,
      [&](int64_t i) {
        Tcl_Obj* value = Tcl_NewLongObj((long)i);
        return Tcl_ObjSetVar2(interp, variable, nullptr, value, TCL_LEAVE_ERR_MSG) ? TCL_OK
                                                                                   : Fail();
      },
      false, [&] { return _object._cmd == nullptr; });
}

// --- options of view ---------------------------------------------------------------------

int TbViewCall::BlockedCmd() {
  // The blocked view gives its base the block column "_B" and at least two rows: only an
  // empty view, or one that holds blocks already, can take that without its data changing.
  int column = _view.FindPropIndexByName("_B");
  bool isTable = (_view.NumProperties() == 0 && _view.GetSize() == 0) ||
                 (column >= 0 && _view.NthProperty(column).Type() == c4_Property::kView);
  if (!isTable) return Fail("not a block table view");
  return NewDerived(_view.Blocked());
}

int TbViewCall::CloneCmd() {
  return NewObject(_view.Clone());
}

int TbViewCall::ConcatCmd() {
  return NewDerived(_view.Concat(OtherView(2)), 2);
}

int TbViewCall::CopyCmd() {
  return NewObject(_view.Duplicate());
}

int TbViewCall::DifferentCmd() {
  return NewDerived(_view.Different(OtherView(2)), 2);
}

int TbViewCall::DupCmd() {
  return NewDerived(_view);
}

int TbViewCall::FlattenCmd() {
  c4_Property prop(c4_Property::kView, "");
  if (SubviewProperty(objv[2], prop) != TCL_OK) return _error;
  return NewDerived(_view.JoinProp(c4_ViewProp(prop.Name()), false));
}

int TbViewCall::GroupByCmd() {
  c4_Property prop(c4_Property::kView, "");
  if (SubviewProperty(objv[2], prop) != TCL_OK) return _error;
  c4_View keys = PropList(3);
  return _error ? _error : NewDerived(_view.GroupBy(keys, c4_ViewProp(prop.Name())));
}

int TbViewCall::HashCmd() {
  c4_View map = OtherView(2);
  int keys = objc > 3 ? tcl_GetIntFromObj(objv[3]) : 1;
  if (_error != TCL_OK) return _error;
  if (!Tb_IsHashMap(map, _view)) return Fail("not a hash map view");
  return NewObject(_view.Hash(map, keys), Derived(), Watched(2));
}

int TbViewCall::IndexedCmd() {
  c4_View map = OtherView(2);
  bool unique = tcl_GetIntFromObj(objv[3]) != 0;
  if (_error != TCL_OK) return _error;
  // A map that does not index the rows is rebuilt over its first column: only an empty view
  // or one integer column can be that, never a view of data.
  bool isMap = map.Sequence() != _view.Sequence() &&
               ((map.NumProperties() == 0 && map.GetSize() == 0) ||
                (map.NumProperties() == 1 && map.NthProperty(0).Type() == c4_Property::kInt));
  if (!isMap) return Fail("not an index map view");
  c4_View keys = PropList(4);
  return _error ? _error : NewObject(_view.Indexed(map, keys, unique), Derived(), Watched(2));
}

int TbViewCall::IntersectCmd() {
  return NewDerived(_view.Intersect(OtherView(2)), 2);
}

int TbViewCall::JoinCmd() {
  c4_View keys = PropList(3);
  return _error ? _error : NewDerived(_view.Join(keys, OtherView(2), false), 2);
}

int TbViewCall::MapCmd() {
  return NewDerived(_view.RemapWith(OtherView(2)), 2);
}

int TbViewCall::MinusCmd() {
  return NewDerived(_view.Minus(OtherView(2)), 2);
}

int TbViewCall::OrderedCmd() {
  int keys = objc > 2 ? tcl_GetIntFromObj(objv[2]) : 1;
  if (_error != TCL_OK) return _error;
  return NewDerived(_view.Ordered(keys));
}

int TbViewCall::PairCmd() {
  return NewDerived(_view.Pair(OtherView(2)), 2);
}

int TbViewCall::ProductCmd() {
  return NewDerived(_view.Product(OtherView(2)), 2);
}

int TbViewCall::ProjectCmd() {
  c4_View props = PropList(2);
  return _error ? _error : NewDerived(_view.Project(props));
}

int TbViewCall::RangeCmd() {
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
  return NewDerived(_view.Slice(start, finish + 1, step));
}

int TbViewCall::ReadOnlyCmd() {
  return NewDerived(_view.ReadOnly());
}

int TbViewCall::RenameCmd() {
  c4_Property from = ViewProperty(objv[2], _view);
  if (_error) return _error;
  // The column keeps its values under the new name, so the new name has its type: a
  // bare name takes it, a typed one must agree.
  int length;
  const char* to = Tcl_GetStringFromObj(objv[3], &length);
  if (Tb_HasExplicitType(objv[3])) {
    if (to[length - 1] != from.Type()) return Fail("property type differs from the view's");
    length -= 2;
  }
  const TbStoredText stored(to, length);
  const c4_String name(stored.Text(), stored.Length());
  return NewDerived(_view.Rename(from, c4_Property(from.Type(), name)));
}

int TbViewCall::RestrictCmd() {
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

int TbViewCall::UnionCmd() {
  return NewDerived(_view.Union(OtherView(2)), 2);
}

int TbViewCall::UniqueCmd() {
  return NewDerived(_view.Unique());
}

// --- tb::view ----------------------------------------------------------------------------

namespace {

// Every subcommand but new names its view in the third word; the most words each reads
// is its maximum (0: no limit), and more is refused, not ignored. A call that has that word
// but not the count is refused by locate, restrict, open and new with their own message.
const TbCmdDef<TbCall> kViewCommands[] = {
    {"layout", &TbCall::ViewLayoutCmd, 3, 5, "tag.view ?layout? ?-blocked?"},
    {"delete", &TbCall::ViewDeleteCmd, 3, 3, "tag.view"},
    {"size", &TbCall::ViewSizeCmd, 3, 4, "path ?newsize?"},
    {"properties", &TbCall::ViewPropertiesCmd, 3, 3, "path"},
    {"locate", &TbCall::ViewLocateCmd, 4, 0, "path ?-force? key ?key ...?", "no key specified", 3},
    {"restrict", &TbCall::ViewRestrictCmd, 6, 0, "path hashview keycount key ?key ...?",
     "too few args", 3},
    {"open", &TbCall::ViewOpenCmd, 3, 4, "path ?command-name?", "wrong number of args", 3},
    {"new", &TbCall::ViewNewCmd, 2, 3, "?command-name?", "wrong number of args", 2},
    {"info", &TbCall::ViewPropertiesCmd, 3, 3, "path"},
    {nullptr, nullptr, 0, 0, nullptr}};

}  // namespace

int TbCall::ViewCmd() {
  return Dispatch(*this, kViewCommands, objc, objv);
}

int TbCall::FailNoView(const char* tag, const char* view) {
  std::string msg = std::string("no view with this name: storage \"") + tag + "\" has no view \"" +
                    view + "\" (tb::file views lists them)";
  return Fail(msg.c_str());
}

int TbCall::ViewLayoutCmd() {
  return ViewLayoutOrDelete(false);
}

int TbCall::ViewDeleteCmd() {
  return ViewLayoutOrDelete(true);
}

int TbCall::ViewLayoutOrDelete(bool drop) {
  TbWorkspace::Item* item = OpenItem(objv[2]);
  if (item == nullptr) return _error;
  c4_Storage& storage = item->_storage;
  const char* p = Tcl_GetString(objv[2]);
  f4_GetToken(p);
  const char* start = p;
  c4_String name = f4_GetToken(p);

  if (!drop && objc == 3) {
    const char* desc = storage.Description(name);
    if (desc == nullptr) return FailNoView(item->_tag, name);
    return tcl_SetObjResult(layout2list(desc));
  }

  if (name.IsEmpty() || start[name.GetLength()] != 0) return Fail("unrecognized view name");
  if (drop) {
    // The structure decides: a dropped view keeps its column in memory until a commit.
    if (storage.Description(name) == nullptr) return FailNoView(item->_tag, name);
    storage.GetAs(name);
    item->_hashMemo = TbHashMemo();
    item->SetBlocked(name, false);
    item->ForceRefresh();
    if (storage.Description(name) != nullptr) return Fail("view could not be deleted");
    return tcl_SetObjResult(objv[2]);
  }

  bool blocked = false;
  if (objc > 4) {
    const char* option = Tcl_GetString(objv[4]);
    if (strcmp(option, "-blocked") != 0) {
      std::string msg = std::string("bad option \"") + option + "\": must be -blocked";
      return Fail(msg.c_str());
    }
    blocked = true;
  }
  // A blocked view is stored as its block table: one subview column "_B" whose rows are the
  // blocks, each with the layout given.
  std::string fields;
  if (list2desc(objv[3], fields) != TCL_OK) return _error;
  if (fields.size() == 2) return Fail("layout has no properties");
  std::string desc = name.Text();
  desc += blocked ? "[_B" + fields + "]" : fields;
  // Between the two forms a restructure would keep no column: the rows would be lost.
  if (RefuseLayoutSwitch(storage, name, blocked) != TCL_OK) return _error;
  // A restructure keeps a column whose type the new layout changes, as it was: the layout
  // would report success for a change it did not make.
  if (RefuseTypeChange(*this, storage, name, desc) != TCL_OK) return _error;
  if (blocked && RefuseBlockedTypeChange(storage, name, fields) != TCL_OK) return _error;
  // GetAs changes nothing for a description it cannot use: the view is then not in the
  // structure as the one that was asked for, and the call must not report success.
  c4_View result = storage.GetAs(desc.c_str());
  // A restructure changes no count, but may change which columns are the keys.
  item->_hashMemo = TbHashMemo();
  item->SetBlocked(name, blocked);
  item->ForceRefresh();
  if (storage.Description(name) == nullptr ||
      result.Sequence() != ((c4_View)storage.View(name)).Sequence())
    return Fail("invalid layout");
  // A new block table gets its first block and separator block now, so that a later
  // read-only open never has to add them.
  if (blocked) result.Blocked();
  return tcl_SetObjResult(objv[2]);
}

int TbCall::RefuseLayoutSwitch(c4_Storage& storage, const c4_String& name, bool blocked) {
  const char* desc = storage.Description(name);
  if (desc == nullptr) return _error;
  c4_View view = storage.View(name);
  const bool isTable = Tb_IsBlockTable(desc);
  if (isTable == blocked) return _error;
  const int rows = isTable ? view.Blocked().GetSize() : view.GetSize();
  if (rows == 0) return _error;
  return Fail(blocked ? "view holds rows in the plain layout: -blocked would drop them"
                      : "view holds rows in the blocked layout: give -blocked to keep them");
}

int TbCall::RefuseBlockedTypeChange(c4_Storage& storage, const c4_String& name,
                                    const std::string& fields) {
  const char* now = storage.Description(name);
  if (!Tb_IsBlockTable(now)) return _error;
  // The block's fields, compared as a view of their own would be.
  c4_Storage scratch;
  scratch.GetAs((std::string("b[") + (now + 3)).c_str());
  std::string desc = "b" + fields;
  return RefuseTypeChange(*this, scratch, "b", desc);
}

int TbCall::ViewSizeCmd() {
  c4_View view = asView(objv[2]);
  if (_error) return _error;
  if (objc > 3) {
    const int size = tcl_GetIntFromObj(objv[3]);
    if (_error || Resize(view, size)) return _error;
  }
  return tcl_SetObjResult(Tcl_NewIntObj(view.GetSize()));
}

int TbCall::ViewPropertiesCmd() {
  c4_View view = asView(objv[2]);
  return _error ? _error : tcl_SetObjResult(Tb_PropertyList(view));
}

int TbCall::ViewLocateCmd() {
  return ViewKeySearch(false);
}

int TbCall::ViewRestrictCmd() {
  return ViewKeySearch(true);
}

int TbCall::ViewKeySearch(bool restrict) {
  c4_View view = asView(objv[2]);
  if (_error) return _error;
  // Read now: converting the other words may change what objv[2] holds.
  TbWorkspace::Item* item = AsPath(objv[2])._item;
  int first = 3;
  bool force = false;
  TbHashMemo* memo = nullptr;
  if (!restrict) {
    // The table counts the words; a -force that is the last of them leaves no key.
    force = strcmp(Tcl_GetString(objv[3]), "-force") == 0;
    if (force) ++first;
    if (objc <= first) return Fail("no key specified");
  } else {
    c4_View map = asView(objv[3]);
    const int numKeys = tcl_GetIntFromObj(objv[4]);
    if (_error) return _error;
    if (!Tb_IsHashMap(map, view)) return Fail("not a hash map view");
    // The memo knows a view by its sequence and count of changes: a blocked view is made
    // anew for each path over the same block table, so its count does not see them all.
    const bool blockedView = AsPath(objv[2])._blockTable != nullptr;
    memo = item != nullptr && !blockedView ? &item->_hashMemo : nullptr;
    view = TrustedHash(memo, view, map, numKeys);
    first = 5;
  }

  // The key fills the view's leading properties, one value each.
  const int numValues = objc - first;
  if (numValues > view.NumProperties()) return Fail("too many keys");
  c4_Row key;
  for (int i = 0; i < numValues && !_error; ++i) {
    c4_Property prop = view.NthProperty(i);
    if (SetAsObj(interp, key, prop, objv[first + i]) != TCL_OK) Fail();
  }
  if (_error) return _error;

  if (restrict) {
    int pos = 0, count = view.GetSize();
    const int found = view.RestrictSearch(key, pos, count);
    // A search that found the table damaged repairs it: the memo holds the map as it is now.
    if (memo != nullptr && memo->hashed.Sequence() == view.Sequence()) {
      memo->viewChanges = memo->view.NumChanges();
      memo->mapChanges = memo->map.NumChanges();
    }
    Tcl_Obj* triple[3] = {Tcl_NewIntObj(found), Tcl_NewIntObj(pos), Tcl_NewIntObj(count)};
    return tcl_SetObjResult(Tcl_NewListObj(3, triple));
  }
  int pos = 0;
  if (view.Locate(key, &pos) == 0) {
    if (!force) return Fail("key not found");
    if (RefuseRoot(view)) return _error;
    if (!Tb_FitsRows(view.GetSize(), 1)) return Fail("view size is too large");
    BeginChange(view);
    view.InsertAt(pos, key);
    if (EndChange(view)) return _error;
  }
  return tcl_SetObjResult(Tcl_NewIntObj(pos));
}

int TbCall::ViewOpenCmd() {
  c4_View view = asView(objv[2]);
  if (_error) return _error;
  TbViewWatch watch;
  watch.Add(AsPath(objv[2]));
  TbView* obj = new TbView(interp, view, objc > 3 ? Tcl_GetString(objv[3]) : "");
  obj->Watch() = watch;
  return tcl_SetObjResult(tcl_NewStringObj(obj->Name()));
}

int TbCall::ViewNewCmd() {
  TbView* obj = new TbView(interp, objc > 2 ? Tcl_GetString(objv[2]) : "");
  return tcl_SetObjResult(tcl_NewStringObj(obj->Name()));
}
