// The search engine of tb::select, tb::rows and `$obj select` (select.cc): criteria on
// the properties of one view, converted once per search, and the scan that applies them.
#ifndef TCL_SELECTOR_H_
#define TCL_SELECTOR_H_

#include <tcl.h>

#include <string>
#include <vector>

#include "tabula/core/property.h"
#include "tabula/core/view.h"
#include "tcl/command_call.h"
#include "tcl/tcl_objects.h"

class TclSelector {
  struct Condition;
  struct Term;

 public:
  // The criterion kinds: the option numbers of tb::select, and kPlain for a criterion named
  // by a bare property word.
  enum {
    kPlain = -1,
    kMin,
    kMax,
    kExact,
    kGlob,
    kRegexp,
    kKeyword,
    kFirst,
    kCount,
    kSort,
    kRsort,
    kGlobNoCase
  };
  // One option of the criteria words that tb::select, tb::rows and `$obj select` share: its
  // word, the words of its group (the option word included), and what it does: add a
  // criterion on properties, bound the rows reported (-first, -count) or sort them.
  struct Option {
    enum Role { kCriterion, kLimit, kSort };
    const char* name;
    int words;
    Role role;
  };
  // The options, in kind order, ending with a null name (a Tcl_GetIndexFromObjStruct
  // table); and the group of a bare property word (kPlain).
  static const Option kOptions[];
  static const Option kPlainOption;

  TclSelector(Tcl_Interp* interp, const c4_View& view);
  ~TclSelector();
  TclSelector(const TclSelector&) = delete;
  TclSelector& operator=(const TclSelector&) = delete;

  // A property list (an empty view) of the words of the Tcl list obj, each resolved against
  // the searched view; a list that does not parse gives no properties.
  c4_View GetAsProps(Tcl_Obj* obj);
  // Adds a criterion of that kind on the properties of the list props; one without any
  // property is dropped. Always TCL_OK.
  int AddCondition(int id, Tcl_Obj* props, Tcl_Obj* value);
  // Whether text satisfies the string criterion of that kind.
  bool MatchOneString(int id, const char* value, const char* crit);
  // Whether the row satisfies every criterion.
  bool Match(const c4_RowRef& row);
  // Stores the exact criteria (plain ones and -exact) on a single property into the key row,
  // so that a keyed view can narrow the rows a search visits.
  void ExactKeyProps(const c4_RowRef& row);
  // Runs the search. Appends the matching positions to list (an unshared Tcl list) when it
  // is not null; stores into result, when not null, a view with one integer property
  // "index" holding the same positions in the same order. TCL_ERROR only when list is not a
  // list.
  // When sorting applied, the result view is instead the matching rows themselves, in
  // sorted order, with every property of the searched view (a remapped view: changes
  // through it reach the searched view's rows).
  int DoSelect(Tcl_Obj* list, c4_View* result = nullptr);
  // The matching positions, in the order a search reports them, into hits.
  void Positions(std::vector<int>& hits);

  std::vector<Condition*> _conditions;  // owned condition records
  Tcl_Interp* _interp;
  c4_View _view;
  Tcl_Obj* _temp;  // one cell value rendered through GetAsObj, while prepared
  c4_View _sortProps;
  c4_View _sortRevProps;
  int _first;
  int _count;
  // -first and -count pick from the sorted matches (tb::rows) rather than bounding the scan
  // (tb::select).
  bool _limitAfterSort;

 private:
  // Converts every criterion once, before rows are visited; Unprepare drops that state.
  void Prepare();
  void Unprepare();
  bool MatchCondition(Condition& cond, const c4_RowRef& row);
  const char* CellText(const Term& term, const c4_RowRef& row);

  bool _prepared;
  c4_Bytes _cell;        // the cell value last read by a scan
  c4_Bytes _text;        // a text cell without its terminating NUL, terminated
  std::string _tclText;  // a text cell in Tcl's form, when it differs
  char _number[32];
  unsigned char _fold[256];  // the C library's tolower, as the text comparison uses it
};

// True when word starts a word of text, letter case ignored ("port" in "the portal").
bool MatchOneKeyword(const char* text, const c4_String& word);

// Walks the criteria words of tb::select (or `$obj select`) into the selector; fails into
// tcl with the layer's messages. Returns the recorded error.
int Tb_AddSelectCriteria(TbCommandCall& tcl, TclSelector& sel, int objc, Tcl_Obj* const objv[]);

#endif  // TCL_SELECTOR_H_
