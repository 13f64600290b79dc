// tb::select and the search engine behind it (TclSelector), which `$obj select` of the view
// objects shares.
//
// A search is a list of criteria that must all hold: typed ones (a plain property word, -min,
// -max) compare a cell with the criterion converted to the property's type, by the type
// comparison of the column formats (text ignores letter case); string ones (-exact, -glob,
// -globnc, -regexp, -keyword) test the cell's Tcl text form. Criteria are converted once per
// search, not once per row: a scan then costs one cell read and one comparison per criterion
// and row, and makes no Tcl objects for text and integer cells. Exact criteria on a single
// property also form a key row, so that keyed views (hash, ordered, indexed) can narrow the
// rows the scan visits.
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tabula/core/text.h"
#include "tabula/views/algebra.h"
#include "tcl/commands.h"
#include "tcl/selector.h"

const TclSelector::Option TclSelector::kOptions[] = {
    {"-min", 3, Option::kCriterion},    {"-max", 3, Option::kCriterion},
    {"-exact", 3, Option::kCriterion},  {"-glob", 3, Option::kCriterion},
    {"-regexp", 3, Option::kCriterion}, {"-keyword", 3, Option::kCriterion},
    {"-first", 2, Option::kLimit},      {"-count", 2, Option::kLimit},
    {"-sort", 2, Option::kSort},        {"-rsort", 2, Option::kSort},
    {"-globnc", 3, Option::kCriterion}, {nullptr, 0, Option::kCriterion}};
const TclSelector::Option TclSelector::kPlainOption = {nullptr, 2, Option::kCriterion};

namespace {

bool IsTyped(int id) {
  return id == TclSelector::kPlain || id == TclSelector::kMin || id == TclSelector::kMax;
}

// The ordering of two numbers as the column formats have it: equal, less, else after (so a
// NaN is never equal to anything).
template <typename T>
int Order(T a, T b) {
  return a == b ? 0 : a < b ? -1 : +1;
}

// The ordering of a numeric criterion against the cell of a fixed-size property, read
// through its typed reference Ref (a missing cell reads as 0).
template <typename Ref, typename T>
int CompareScalar(T criterion, const c4_RowRef& row, const c4_Property& prop) {
  const T value = (T)Ref(c4_Reference(row, prop));
  return Order(criterion, value);
}

// Letters and digits of the C locale, whatever locale the process runs in.
bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

char ToUpper(char c) {
  return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
}

// Compares bytes as CompareText does, from the start of both.
int CompareFolded(const t4_byte* p, int n1, const t4_byte* q, int n2, const unsigned char* fold) {
  for (int i = 0;; ++i) {
    int c1 = i < n1 ? fold[p[i]] : 0;
    int c2 = i < n2 ? fold[q[i]] : 0;
    if (c1 != c2) return c1 - c2;
    if (c1 == 0) return 0;
  }
}

// Whether the character at byte i of a buffer of n bytes may be spelt two ways in stored
// text: in four bytes (lead byte F0 to F4), or as the surrogate pair that older versions
// stored (ED, then A0 to AF). Other characters that start with ED (U+D000 to U+D7FF) have
// only one spelling.
bool MaySpellTwoWays(const t4_byte* text, int n, int i) {
  if (i >= n) return false;
  const t4_byte c = text[i];
  if (c == 0xED) return i + 1 < n && text[i + 1] >= 0xA0 && text[i + 1] <= 0xAF;
  return c >= 0xF0 && c <= 0xF4;
}

// The text of a buffer of n bytes from position i up to its NUL, with surrogate pairs joined.
std::string JoinedRest(const t4_byte* text, int n, int i) {
  std::string rest;
  if (i < n) {
    const char* from = (const char*)text + i;
    f4_JoinSurrogatePairs(from, strnlen(from, (size_t)(n - i)), rest);
  }
  return rest;
}

// The text comparison of the column formats (case-insensitive up to the first NUL, bounded
// by the buffer sizes), with the case folding looked up in a table made once per search
// instead of a library call per byte: text is what most criteria compare. Where the two
// texts part at a character beyond U+FFFF, the rest of both is compared with surrogate
// pairs joined, so that text an older version stored still matches its criterion (and
// -min and -max order it by character).
int CompareText(const c4_Bytes& b1, const c4_Bytes& b2, const unsigned char* fold) {
  const t4_byte* p = b1.Contents();
  const t4_byte* q = b2.Contents();
  int n1 = b1.Size(), n2 = b2.Size();
  for (int i = 0;; ++i) {
    int c1 = i < n1 ? fold[p[i]] : 0;
    int c2 = i < n2 ? fold[q[i]] : 0;
    if (c1 != c2) {
      if (!MaySpellTwoWays(p, n1, i) && !MaySpellTwoWays(q, n2, i)) return c1 - c2;
      const std::string rest1 = JoinedRest(p, n1, i), rest2 = JoinedRest(q, n2, i);
      return CompareFolded((const t4_byte*)rest1.data(), (int)rest1.size(),
                           (const t4_byte*)rest2.data(), (int)rest2.size(), fold);
    }
    if (c1 == 0) return 0;
  }
}

}  // namespace

// One property of a criterion, prepared for the scan.
struct TclSelector::Term {
  explicit Term(const c4_Property& property) : prop(property), usable(false) {
    memset(&number, 0, sizeof number);
  }

  c4_Property prop;
  // Typed criteria: whether the criterion converted to the property's type. When it did not,
  // no row matches this property.
  bool usable;
  c4_Bytes value;    // the converted criterion as cell bytes (a private copy)
  c4_Bytes cleared;  // what a row without the property compares as
  union {
    t4_i32 i;
    t4_i64 l;
    float f;
    double d;
  } number;  // the converted criterion of a numeric property
};

// A criterion as added, and its prepared form.
struct TclSelector::Condition {
  Condition(int kind, const c4_View& properties, const char* text)
      : id(kind), props(properties), crit(text), pattern(nullptr), regexp(nullptr) {}
  ~Condition() {
    if (pattern != nullptr) Tcl_DecrRefCount(pattern);
  }
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  int id;
  c4_View props;
  c4_String crit;
  std::vector<Term> terms;
  // -regexp: the pattern object owns the compiled expression; a pattern that does not
  // compile leaves regexp null and matches nothing.
  Tcl_Obj* pattern;
  Tcl_RegExp regexp;
};

// --- keyword matching ------------------------------------------------------------------

bool MatchOneKeyword(const char* text, const c4_String& word) {
  int length = word.GetLength();
  if (length == 0) return true;
  char upper = ToUpper(word[0]), lower = ToLower(word[0]);
  for (const char* p = text; *p != 0; ++p) {
    // Only the start of the text and the start of a word can begin a keyword.
    if (p != text && ((*p != upper && *p != lower) || IsAlnum((unsigned char)p[-1]))) continue;
    // strncasecmp stops at the end of the text: a shorter rest never matches.
    if (strncasecmp(p, word, length) == 0) return true;
  }
  return false;
}

// --- the selector ----------------------------------------------------------------------

TclSelector::TclSelector(Tcl_Interp* interp, const c4_View& view)
    : _interp(interp),
      _view(view),
      _temp(nullptr),
      _first(0),
      _count(-1),
      _limitAfterSort(false),
      _prepared(false) {
  _number[0] = 0;
}

TclSelector::~TclSelector() {
  Unprepare();
  for (Condition* cond : _conditions) delete cond;
}

c4_View TclSelector::GetAsProps(Tcl_Obj* obj) {
  c4_View props;
  int objc = 0;
  Tcl_Obj** objv = nullptr;
  if (Tcl_ListObjGetElements(_interp, obj, &objc, &objv) != TCL_OK) {
    // No error from here: the criteria walk refuses a bad list before it gets this far.
    Tcl_ResetResult(_interp);
    return props;
  }
  for (int i = 0; i < objc; ++i) {
    // A copy at once: the reference lives in the element's cached representation.
    c4_Property prop = AsProperty(objv[i], _view);
    props.AddProperty(prop);
  }
  return props;
}

int TclSelector::AddCondition(int id, Tcl_Obj* props, Tcl_Obj* value) {
  c4_View view = GetAsProps(props);
  if (view.NumProperties() > 0) {
    Unprepare();
    _conditions.push_back(new Condition(id, view, Tcl_GetString(value)));
  }
  return TCL_OK;
}

bool TclSelector::MatchOneString(int id, const char* value, const char* crit) {
  switch (id) {
    case kExact:
      return strcmp(value, crit) == 0;
    case kGlob:
      return Tcl_StringMatch(value, crit) != 0;
    case kRegexp: {
      int result = Tcl_RegExpMatch(_interp, value, crit);
      // A pattern that does not compile matches nothing and leaves no error behind.
      if (result < 0) Tcl_ResetResult(_interp);
      return result > 0;
    }
    case kKeyword:
      return MatchOneKeyword(value, crit);
    case kGlobNoCase:
      return Tcl_StringCaseMatch(value, crit, 1) != 0;
    default:
      return false;
  }
}

void TclSelector::Prepare() {
  if (_prepared) return;
  _prepared = true;
  for (int c = 0; c < 256; ++c) _fold[c] = (unsigned char)std::tolower(c);
  _temp = Tcl_NewObj();
  Tcl_IncrRefCount(_temp);

  for (Condition* each : _conditions) {
    Condition& cond = *each;
    cond.terms.clear();
    cond.terms.reserve(cond.props.NumProperties());
    Tcl_Obj* text = Tcl_NewStringObj(cond.crit, cond.crit.GetLength());
    Tcl_IncrRefCount(text);
    for (int p = 0; p < cond.props.NumProperties(); ++p) {
      cond.terms.emplace_back(cond.props.NthProperty(p));
      Term& term = cond.terms.back();
      if (!IsTyped(cond.id) && cond.id != kExact) continue;  // exact criteria also make keys

      // The criterion as a cell of the property's type, converted the way a value set
      // from Tcl is. A fresh row per property: two properties may share a name.
      c4_Row row;
      c4_Bytes value;
      if (SetAsObj(_interp, row, term.prop, text) == TCL_OK &&
          c4_Reference(row, term.prop).GetData(value)) {
        term.usable = true;
        term.value = c4_Bytes(value.Contents(), value.Size(), true);
        f4_CopyScalar(
            value.Contents(), value.Size(), &term.number,
            term.prop.Type() == c4_Property::kLong || term.prop.Type() == c4_Property::kDouble ? 8
                                                                                               : 4);
      }
      term.cleared.SetBufferClear(f4_ClearFormat(term.prop.Type()));
    }
    Tcl_DecrRefCount(text);

    if (cond.id == kRegexp) {
      cond.pattern = Tcl_NewStringObj(cond.crit, cond.crit.GetLength());
      Tcl_IncrRefCount(cond.pattern);
      cond.regexp = Tcl_GetRegExpFromObj(_interp, cond.pattern, TCL_REG_ADVANCED);
    }
  }
  // Failed conversions and patterns only mean "no match": their messages are not errors.
  Tcl_ResetResult(_interp);
}

void TclSelector::Unprepare() {
  if (!_prepared) return;
  _prepared = false;
  for (Condition* each : _conditions) {
    Condition& cond = *each;
    cond.terms.clear();
    if (cond.pattern != nullptr) Tcl_DecrRefCount(cond.pattern);
    cond.pattern = nullptr;
    cond.regexp = nullptr;
  }
  Tcl_DecrRefCount(_temp);
  _temp = nullptr;
}

// The text a string criterion tests: the cell as GetAsObj renders it, in Tcl's form as the
// criterion is. Text and integer cells, the usual subjects of string criteria, are rendered
// here without a Tcl object; null when the property's type has no Tcl form.
const char* TclSelector::CellText(const Term& term, const c4_RowRef& row) {
  switch (term.prop.Type()) {
    case c4_Property::kString: {
      if (!c4_Reference(row, term.prop).GetData(_cell) || _cell.Size() <= 0) return "";
      const char* text = (const char*)_cell.Contents();
      int length = _cell.Size() - 1;
      if (text[length] != 0) {
        // Damaged data without its NUL: a terminated copy, as reading the text makes.
        t4_byte* copy = _text.SetBuffer(_cell.Size() + 1);
        memcpy(copy, _cell.Contents(), _cell.Size());
        copy[_cell.Size()] = 0;
        text = (const char*)copy;
        length = _cell.Size();
      }
      Tb_ToTclText(text, length, _tclText);
      return text;
    }
    case c4_Property::kInt: {
      const t4_i32 value = c4_IntRef(c4_Reference(row, term.prop));
      snprintf(_number, sizeof _number, "%" PRId32, value);
      return _number;
    }
    case c4_Property::kLong: {
      const t4_i64 value = c4_LongRef(c4_Reference(row, term.prop));
      snprintf(_number, sizeof _number, "%" PRId64, value);
      return _number;
    }
    default:
      return GetAsObj(row, term.prop, _temp) != nullptr ? Tcl_GetString(_temp) : nullptr;
  }
}

bool TclSelector::MatchCondition(Condition& cond, const c4_RowRef& row) {
  if (IsTyped(cond.id)) {
    for (const Term& term : cond.terms) {
      // A criterion that did not convert fails the whole row.
      if (!term.usable) return false;
      int diff;
      switch (term.prop.Type()) {
        case c4_Property::kInt:
          diff = CompareScalar<c4_IntRef>(term.number.i, row, term.prop);
          break;
        case c4_Property::kLong:
          diff = CompareScalar<c4_LongRef>(term.number.l, row, term.prop);
          break;
        case c4_Property::kFloat:
          // The float cell as stored (the criterion was narrowed to float the same way).
          diff = CompareScalar<c4_FloatRef>((double)term.number.f, row, term.prop);
          break;
        case c4_Property::kDouble:
          diff = CompareScalar<c4_DoubleRef>(term.number.d, row, term.prop);
          break;
        case c4_Property::kString: {
          bool present = c4_Reference(row, term.prop).GetData(_cell);
          diff = CompareText(term.value, present ? _cell : term.cleared, _fold);
          break;
        }
        default: {
          bool present = c4_Reference(row, term.prop).GetData(_cell);
          diff = f4_CompareFormat(term.prop.Type(), term.value, present ? _cell : term.cleared);
          break;
        }
      }
      // diff is the sign of (criterion - cell).
      if (cond.id == kPlain ? diff == 0 : cond.id == kMin ? diff <= 0 : diff >= 0) return true;
    }
    return false;
  }

  for (const Term& term : cond.terms) {
    const char* text = CellText(term, row);
    if (text == nullptr) continue;
    bool match;
    if (cond.id == kRegexp) {
      match = false;
      if (cond.regexp != nullptr) {
        int result = Tcl_RegExpExec(_interp, cond.regexp, text, text);
        if (result < 0) Tcl_ResetResult(_interp);
        match = result > 0;
      }
    } else {
      match = MatchOneString(cond.id, text, cond.crit);
    }
    if (match) return true;
  }
  return false;
}

bool TclSelector::Match(const c4_RowRef& row) {
  Prepare();
  for (Condition* cond : _conditions)
    if (!MatchCondition(*cond, row)) return false;
  return true;
}

void TclSelector::ExactKeyProps(const c4_RowRef& row) {
  Prepare();
  for (const Condition* each : _conditions) {
    const Condition& cond = *each;
    // A criterion on several properties holds when any one of them matches: a key that
    // demanded all of them would hide rows that match.
    if ((cond.id != kPlain && cond.id != kExact) || cond.terms.size() != 1) continue;
    const Term& term = cond.terms[0];
    if (term.usable) c4_Reference(row, term.prop).SetData(term.value);
  }
}

void TclSelector::Positions(std::vector<int>& hits) {
  Prepare();
  int rows = _view.GetSize();
  // tb::select narrows the scan with -first and stops it after -count matches; tb::rows
  // takes every match and applies them to the sorted order instead.
  const int skip = _first < 0 ? 0 : _first;
  int first = _limitAfterSort ? 0 : skip > rows ? rows : skip;
  int limit = _count < 0 || _count > rows - first ? rows - first : _count;
  if (_limitAfterSort) limit = _count == 0 ? 0 : rows;

  // The rows the scan visits: from first to the end, unless a keyed view can tell where the
  // exact criteria may match. The narrowed range bounds the scan; the limit still counts
  // matches.
  int pos = first, span = rows - first;
  hits.clear();
  if (_conditions.empty()) {
    // Every row matches: no key, no scan.
    for (int row = first; row < first + limit; ++row) hits.push_back(row);
  } else {
    c4_Row key;
    ExactKeyProps(key);
    if (limit > 0 && key.Container().NumProperties() > 0) {
      if (_view.RestrictSearch(key, pos, span) < 0) span = 0;
      if (pos < first) {
        span -= first - pos;
        pos = first;
      }
      if (span > rows - pos) span = rows - pos;
    }
    for (int row = pos, end = pos + span; row < end && (int)hits.size() < limit; ++row) {
      if (Match(_view[row])) hits.push_back(row);
    }
  }
  int found = (int)hits.size();

  if (_sortProps.NumProperties() > 0) {
    // The matching rows, in view order. When every row matches (hits are ascending and
    // distinct, so hits[j] is j) the view itself serves, without the map and the values
    // read through it: the sort sees the same values at the same positions.
    c4_View remapped = _view;
    if (found < rows) {
      c4_IntProp pIndex("index");
      c4_View map;
      map.AddProperty(pIndex);
      map.SetSize(found);
      for (int j = 0; j < found; ++j) pIndex(map[j]) = hits[j];
      remapped = _view.RemapWith(map);
    }
    c4_View sorted = remapped.SortOnReverse(_sortProps, _sortRevProps);
    std::vector<int> order(found);
    for (int j = 0; j < found; ++j) {
      int k = remapped.GetIndexOf(sorted[j]);
      order[j] = k >= 0 && k < found ? hits[k] : hits[j];
    }
    hits.swap(order);
  }

  if (_limitAfterSort) {
    const int from = skip > found ? found : skip;
    const int to = _count < 0 || _count > found - from ? found : from + _count;
    hits.erase(hits.begin() + to, hits.end());
    hits.erase(hits.begin(), hits.begin() + from);
  }
}

int TclSelector::DoSelect(Tcl_Obj* list, c4_View* result) {
  std::vector<int> hits;
  Positions(hits);
  const int found = (int)hits.size();

  if (result != nullptr) {
    // Sorted: the matching rows themselves in sorted order, every property. Otherwise the
    // positions in view order, one "index" column: mapping the view through it (RemapWith)
    // gives the matching rows.
    c4_IntProp pIndex("index");
    c4_View view;
    view.AddProperty(pIndex);
    view.SetSize(found);
    for (int j = 0; j < found; ++j) pIndex(view[j]) = hits[j];
    *result = _sortProps.NumProperties() > 0 ? _view.RemapWith(view) : view;
  }

  if (list != nullptr) {
    int length;
    if (Tcl_ListObjLength(_interp, list, &length) != TCL_OK) return TCL_ERROR;
    std::vector<Tcl_Obj*> items(found);
    for (int j = 0; j < found; ++j) items[j] = Tcl_NewIntObj(hits[j]);
    Tcl_ListObjReplace(_interp, list, length, 0, found, items.data());
  }
  return TCL_OK;
}

// --- the criteria words ----------------------------------------------------------------

namespace {

// Checks every property word of the list props against the searched view
// (TbCommandCall::ViewProperty): a type letter that names no type, or a typed name that disagrees
// with the view's column, is an error rather than a criterion that silently matches nothing or
// compares bytes of another type. Returns the recorded error.
int CheckProps(TbCommandCall& tcl, TclSelector& sel, Tcl_Obj* props) {
  int objc = 0;
  Tcl_Obj** objv = nullptr;
  if (Tcl_ListObjGetElements(tcl.interp, props, &objc, &objv) != TCL_OK) return tcl.Fail();
  for (int i = 0; i < objc && tcl._error == TCL_OK; ++i) tcl.ViewProperty(objv[i], sel._view);
  return tcl._error;
}

}  // namespace

int Tb_AddSelectCriteria(TbCommandCall& tcl, TclSelector& sel, int objc, Tcl_Obj* const objv[]) {
  using Option = TclSelector::Option;
  int i = 0;
  while (i < objc && tcl._error == TCL_OK) {
    int id = TclSelector::kPlain;
    if (Tcl_GetString(objv[i])[0] == '-' &&
        Tcl_GetIndexFromObjStruct(tcl.interp, objv[i], TclSelector::kOptions, sizeof(Option),
                                  "option", 0, &id) != TCL_OK) {
      tcl.Fail();
      break;
    }
    const Option& option =
        id == TclSelector::kPlain ? TclSelector::kPlainOption : TclSelector::kOptions[id];
    // An option word is never ignored: one whose arguments are missing is an error, not a
    // search without that criterion. A single plain word at the end is ignored.
    if (i + option.words > objc) {
      if (id != TclSelector::kPlain) tcl.Fail("not enough arguments");
      break;
    }
    Tcl_Obj* arg = objv[i + 1];
    // A property list that does not parse is an error, rather than a criterion dropped.
    Tcl_Obj* props = id == TclSelector::kPlain ? objv[i] : arg;
    if (option.role != Option::kLimit && CheckProps(tcl, sel, props)) break;

    switch (option.role) {
      case Option::kLimit: {
        int value = tcl.tcl_GetIntFromObj(arg);
        if (tcl._error != TCL_OK) break;
        (id == TclSelector::kFirst ? sel._first : sel._count) = value;
        break;
      }
      case Option::kSort: {
        c4_View sortProps = sel.GetAsProps(arg);
        for (int p = 0; p < sortProps.NumProperties(); ++p) {
          const c4_Property& prop = sortProps.NthProperty(p);
          sel._sortProps.AddProperty(prop);  // adds only what is missing
          if (id == TclSelector::kRsort) sel._sortRevProps.AddProperty(prop);
        }
        break;
      }
      case Option::kCriterion:
        // The value is the group's last word, after the property (list).
        sel.AddCondition(id, props, objv[i + option.words - 1]);
        break;
    }
    i += option.words;
  }
  return tcl._error;
}

int TbCall::SelectCmd() {
  TclSelector sel(interp, asView(objv[1]));
  if (Tb_AddSelectCriteria(*this, sel, objc - 2, objv + 2) != TCL_OK) return _error;
  Tcl_Obj* list = Tcl_NewObj();
  Tcl_IncrRefCount(list);
  if (sel.DoSelect(list) == TCL_OK) tcl_SetObjResult(list);
  Tcl_DecrRefCount(list);
  return _error;
}
