// Fuzz harness: arbitrary bytes as a sequence of tb:: commands, view object subcommands and
// channel commands, run in a fresh interpreter with the package loaded against a small
// storage. Looks for crashes, sanitizer reports and leaks anywhere in the command layer;
// every command may fail, and failures are expected.
//
// Each operation starts with one byte that chooses the command (the byte modulo 20) and
// where it runs (bit 7: in a child interpreter when one exists); the bytes after it choose the
// arguments from small tables of good and bad words, or from the results of earlier
// commands (cursors, view object names, channel names). The tables keep commands inside
// the harness's own temporary directory, away from exit, and free of unbounded loops:
// loop bounds, row counts and sizes come from small tables, and commands on a view of more
// than kMaxRows rows are skipped.
#include <stdlib.h>
#include <tcl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tcl/tb4tcl.h"
#include "tcl/view_obj.h"

namespace {

const int kMaxOps = 64;
const int kMaxPool = 16;
const long kMaxRows = 2000;

// Paths whose rows stay small when a command extends a view to reach them.
const char* const kPaths[] = {
    "db.v",
    "db.v!0",
    "db.v!1",
    "db.v!3",
    "db.v!5",
    "db.v!-1",
    "db.v!0.sub",
    "db.v!0.sub!0",
    "db.v!1.sub!1",
    "db.v!0.sub!0.deep!0",
    "db.v!0.nosuch!0",
    "db",
    "db!0",
    "db.w!0",
    "db.V!1",
    "DB.v!0",
    "db.v.x",
    "db.v!0 7",
    "db.v!x",
    "nosuch.v!0",
    ".scratch!0",
    ".scratch",
    "_._!1._!0",
    "",
    "f.t!0",
    "f.t",
    "g.u!1",
    "db..v!0",
    "db.v!!0",
    "db.v!0.",
    "db.v!0.name!0",
    "db.v!0.sub!-1.deep!0",
    "mem.w!0",
    "db.v!2.sub!0.deep",
};

// Paths with rows far beyond the views, for commands that do not extend a view.
const char* const kFarPaths[] = {"db.v!2147483647", "db.v!99999999999", "db.v!40",
                                 "db.v!0.sub!2147483646"};

const char* const kProps[] = {
    "name", "n",     "n:I",   "l:L", "f:F",    "d:D",    "b:B",
    "sub",  "sub:V", "deep",  "x",   "x:I",    "name:S", "bad:Q",
    "",     ":",     "::",    "N",   "NAME",   "a:I:I",  "sub:I",
    "n:S",  "1",     "-size", "-s",  "-bogus", "y:I",    "n\xed\xa0\xbd\xed\xb8\x80",
};

const std::string kLong(300, 'x');
const char* const kValues[] = {
    "",
    "0",
    "1",
    "-1",
    "42",
    "7",
    "abc",
    "3.5",
    "1e300",
    "-1e-300",
    "0x10",
    "9223372036854775808",
    "-2147483649",
    "end",
    " 7 ",
    "{",
    "a b",
    "\xc3\xa9",
    "\xff\xfe",
    "NaN",
    "Inf",
    "-0",
    "Bob",
    "bob",
    "port of call",
    kLong.c_str(),
    // Characters that Tcl and stored text spell differently: U+1F600 as Tcl's surrogate
    // pair and as its four UTF-8 bytes, a surrogate alone, a NUL inside.
    "a\xed\xa0\xbd\xed\xb8\x80",
    "\xf0\x9f\x98\x80",
    "\xed\xa0\xbd",
    "x\xc0\x80y",
};

// Integers for row positions and steps (not for sizes: see kSizes).
const char* const kCounts[] = {"0",   "1", "2",  "3",          "5",           "-1",  "-3",
                               "end", "x", "20", "2147483647", "-2147483648", "1.5", "0x2"};

// Sizes and row counts that keep views small.
const char* const kSizes[] = {"0", "1", "2", "3", "5", "-1", "end", "x", "1.5", "20"};

const char* const kLayouts[] = {
    "name n:I",  "name n:I l:L f:F d:D b:B {sub {x w:I {deep {y:I}}}}",
    "",          "a:Q",
    "{}",        "{sub {}}",
    "n:I n:S",   "{{}",
    "name:V",    "{sub {{deep {}}}}",
    "x y z",     ":I",
    "{a b c d}", "name {sub {name {sub {name}}}}",
};

const char* const kViewNames[] = {"db.v",   "db.w",     "db.x", "db",   "db.",
                                  "db.v!0", "nosuch.v", "f.t",  "db.V", "g.u"};

const char* const kTags[] = {"db", "mem", "f", "g", "", "nosuch", "db.v", "F"};

const char* const kOpenOptions[] = {"-readonly", "-extend", "-nocommit", "-shared", "-bogus", "-r"};

// Files, relative to the harness's temporary directory ("" stays empty).
const char* const kFiles[] = {"a.dat", "b.dat", "missing/x.dat", "junk.dat", ""};

const std::vector<std::vector<const char*>> kCriteria = {
    {"name", "Bob"},
    {"n", "1"},
    {"n", "abc"},
    {"-min", "n", "1"},
    {"-max", "n", "3"},
    {"-exact", "name", "bob"},
    {"-glob", "name", "B*"},
    {"-glob", "name b:B", "*o*"},
    {"-regexp", "name", "^b"},
    {"-regexp", "name", "("},
    {"-keyword", "name", "port"},
    {"-keyword", "name", ""},
    {"-first", "1"},
    {"-first", "-5"},
    {"-count", "2"},
    {"-count", "x"},
    {"-sort", "name"},
    {"-rsort", "n name"},
    {"-sort", ""},
    {"-globnc", "name", "b*"},
    {"-bogus", "x"},
    {"-min"},
    {"-min", "n"},
    {"sub", "1"},
    {"d:D", "3.5"},
    {"-exact", "{", "x"},
    {"-f", "0"},
};

// Loop bodies; kSteadyBodies do not add rows, so loops bounded by a view's size end.
const char* const kSteadyBodies[] = {
    "", "break", "continue", "incr ::count", "tb::get $c", "tb::set $c n 5", "tb::row delete $c",
    "error boom", "return", "tb::file close db", "tb::view layout db.v {name}",
    "tb::view size db.v 0", "if {[incr ::count] > 3} break",
    // The same commands again from inside a running one.
    "tb::loop d db.v {tb::get $d}", "tb::loop d db.v {[tb::loop e db.v {}; expr 1]} 3 {}",
    "tb::rows {n} db.v {tb::loop d db.v {break}}", "catch {tb::file transaction db {error inner}}"};
const char* const kGrowingBodies[] = {"tb::row insert $c", "tb::row append db.v name q",
                                      "tb::view size db.v 20"};

const char* const kLoopFirst[] = {"0", "1", "3", "-1", "-3", "2*2", "[incr ::count]", "x"};
const char* const kLoopLimit[] = {"0", "3", "10", "-2", "20", "x"};
const char* const kLoopStep[] = {"1", "2", "-1", "0", "3", "x"};

const char* const kObjectNames[] = {"o1", "o2", "", "tb::scratch"};

const char* const kViewOptions[] = {
    "blocked",  "clone", "concat",  "copy",      "different", "dup",      "flatten",
    "groupby",  "hash",  "indexed", "intersect", "join",      "map",      "minus",
    "ordered",  "pair",  "product", "project",   "range",     "readonly", "rename",
    "restrict", "union", "unique",  "bogus",
};

const char* const kChannelModes[] = {"read", "write", "append", "r", "bogus"};

// What every input starts from: an in-memory storage db with view v of four rows, one of
// each type, nested subviews two deep.
const char kFixture[] =
    "set ::count 0\n"
    "tb::file open db\n"
    "tb::view layout db.v {name n:I l:L f:F d:D b:B {sub {x w:I {deep {y:I}}}}}\n"
    "foreach {name n} {Bob 1 alice 2 {port of call} 3 bob 4} {\n"
    "  tb::row append db.v name $name n $n l -$n d $n.5 b $name\n"
    "}\n"
    "tb::set db.v!0.sub!1 x hello w 3\n"
    "tb::set db.v!0.sub!0.deep!2 y 9\n";

std::string g_tmp;
bool g_trace = false;

// The bytes of one input, read from the front; 0 once they run out.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : _data(data), _size(size) {}
  bool Empty() const { return _pos >= _size; }
  unsigned Next() { return _pos < _size ? _data[_pos++] : 0; }
  template <size_t N>
  const char* Pick(const char* const (&table)[N]) {
    return table[Next() % N];
  }

 private:
  const uint8_t* _data;
  size_t _size;
  size_t _pos = 0;
};

class Session {
 public:
  explicit Session(Input& in) : _in(in) {}

  bool Start() {
    _interp = Tcl_CreateInterp();
    if (Tb4tcl_Init(_interp) != TCL_OK || Tcl_Eval(_interp, kFixture) != TCL_OK) {
      fprintf(stderr, "fixture failed: %s\n", Tcl_GetStringResult(_interp));
      return false;
    }
    return true;
  }

  void Finish(bool poolOutlivesInterp) {
    if (!poolOutlivesInterp) ReleasePool();
    Tcl_DeleteInterp(_interp);
    if (poolOutlivesInterp) ReleasePool();
    // Timers and readiness events left behind must not reach what is gone.
    for (int i = 0; i < 4; ++i) Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
  }

  void Step() {
    const unsigned op = _in.Next();
    _target = _interp;
    if ((op & 0x80) != 0) {
      Tcl_Interp* kid = Tcl_GetChild(_interp, "kid");
      if (kid != nullptr) _target = kid;
    }
    _words.clear();
    switch (op % 20) {
      case 0:
        Get();
        break;
      case 1:
        Set();
        break;
      case 2:
        Row();
        break;
      case 3:
        ViewCmd();
        break;
      case 4:
        Cursor();
        break;
      case 5:
        if (_in.Next() % 3 == 0)
          Rows();
        else
          Loop();
        break;
      case 6:
        Select();
        break;
      case 7:
        Channel();
        break;
      case 8:
        ChannelOp();
        break;
      case 9:
        File();
        break;
      case 10:
      case 11:
        ObjectCmd();
        break;
      case 12:
        ObjectView();
        break;
      case 13:
        SaveOrLoad();
        break;
      case 14:
        Kid();
        break;
      case 15:
        for (int i = _in.Next() % 4; i >= 0; --i) Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
        return;
      case 16:
        RenameObject();
        break;
      default:
        Get();
        break;  // reads are the commonest use
    }
    Run();
  }

 private:
  void Word(const std::string& text) { _words.push_back({text, nullptr}); }

  // A cursor: mostly from the tables, sometimes a result of an earlier command.
  void Path(bool mayExtend = true) {
    const unsigned choice = _in.Next();
    if (choice % 8 == 7 && !_results.empty()) {
      // The result object itself, so that its cached cursor is used, or its text.
      Tcl_Obj* result = _results[_in.Next() % _results.size()];
      _words.push_back({Tcl_GetString(result), _in.Next() % 2 == 0 ? result : nullptr});
    } else if (!mayExtend && choice % 8 == 6) {
      Word(_in.Pick(kFarPaths));
    } else {
      Word(_in.Pick(kPaths));
    }
  }

  void Props(unsigned count) {
    for (unsigned i = 0; i < count; ++i) Word(_in.Pick(kProps));
  }

  void Pairs(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      Word(_in.Pick(kProps));
      Word(_in.Pick(kValues));
    }
  }

  void Criteria(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      for (const char* word : kCriteria[_in.Next() % kCriteria.size()]) Word(word);
    }
  }

  std::string Object() {
    if (_objects.empty() || _in.Next() % 8 == 0) return "nosuchcmd";
    return _objects[_in.Next() % _objects.size()];
  }

  void Get() {
    Word("tb::get");
    Path(false);
    Props(_in.Next() % 4);
  }

  void Set() {
    Word("tb::set");
    Path();
    const unsigned n = _in.Next() % 5;
    for (unsigned i = 0; i < n; ++i) Word(i % 2 == 0 ? _in.Pick(kProps) : _in.Pick(kValues));
  }

  void Row() {
    static const char* const kOptions[] = {"create", "append",  "delete",
                                           "insert", "replace", "bogus"};
    const char* option = _in.Pick(kOptions);
    Word("tb::row");
    Word(option);
    if (strcmp(option, "create") == 0) return Pairs(_in.Next() % 3);
    const bool extends = strcmp(option, "append") == 0;
    Path(!extends && strcmp(option, "insert") != 0);
    if (extends) {
      if (_in.Next() % 2 == 0) {
        Pairs(_in.Next() % 3);
      } else {
        Word(std::string(_in.Pick(kProps)) + " " + _in.Pick(kValues));
      }
    } else {
      if (_in.Next() % 2 == 0) Word(_in.Pick(kSizes));
      if (_in.Next() % 3 == 0) Path(false);
    }
  }

  void ViewCmd() {
    static const char* const kOptions[] = {"layout",   "delete", "size", "properties", "locate",
                                           "restrict", "open",   "new",  "info",       "bogus"};
    const char* option = _in.Pick(kOptions);
    Word("tb::view");
    Word(option);
    if (strcmp(option, "layout") == 0 || strcmp(option, "delete") == 0) {
      Word(_in.Pick(kViewNames));
      if (option[0] == 'l' && _in.Next() % 2 == 0) Word(_in.Pick(kLayouts));
    } else if (strcmp(option, "size") == 0) {
      Path();
      if (_in.Next() % 2 == 0) Word(_in.Pick(kSizes));
    } else if (strcmp(option, "locate") == 0) {
      Path();
      if (_in.Next() % 2 == 0) Word("-force");
      for (unsigned i = _in.Next() % 3; i > 0; --i) Word(_in.Pick(kValues));
    } else if (strcmp(option, "restrict") == 0) {
      Path(false);
      Word(Object());
      Word(_in.Pick(kSizes));
      for (unsigned i = _in.Next() % 3; i > 0; --i) Word(_in.Pick(kValues));
    } else if (strcmp(option, "new") == 0) {
      if (_in.Next() % 2 == 0) Word(_in.Pick(kObjectNames));
    } else {
      if (_in.Next() % 8 != 0) Path(false);
      if (strcmp(option, "open") == 0 && _in.Next() % 2 == 0) Word(_in.Pick(kObjectNames));
    }
  }

  void Cursor() {
    static const char* const kOptions[] = {"create", "position", "incr", "bogus"};
    static const char* const kVars[] = {"c", "d", "::count"};
    Word("tb::cursor");
    Word(_in.Pick(kOptions));
    Word(_in.Pick(kVars));
    if (_in.Next() % 2 == 0) Path(false);
    if (_in.Next() % 2 == 0) Word(_in.Pick(kCounts));
  }

  void Loop() {
    const bool object = _in.Next() % 3 == 0;
    if (object) {
      Word(Object());
      Word("loop");
      Word("i");
    } else {
      Word("tb::loop");
      Word("c");
    }
    const unsigned form = _in.Next() % 4;  // 0: body only, 1: with path or first, 2-3: bounds
    if (!object && form >= 1) Path(false);
    if (object && form >= 1) Word(_in.Pick(kLoopFirst));
    if (form >= 2) {
      if (!object) Word(_in.Pick(kLoopFirst));
      Word(_in.Pick(kLoopLimit));
      if (form == 3) Word(_in.Pick(kLoopStep));
      Word(_in.Next() % 2 == 0 ? _in.Pick(kGrowingBodies) : _in.Pick(kSteadyBodies));
    } else {
      Word(_in.Pick(kSteadyBodies));
    }
  }

  void Rows() {
    static const char* const kVarLists[] = {"n", "name n", "{name n:I} sub", "d:D b:B", "",
                                            "{", "x:Q"};
    Word("tb::rows");
    Word(_in.Pick(kVarLists));
    Path(false);
    Criteria(_in.Next() % 4);
    Word(_in.Next() % 4 == 0 ? _in.Pick(kGrowingBodies) : _in.Pick(kSteadyBodies));
  }

  void Select() {
    Word("tb::select");
    Path(false);
    Criteria(_in.Next() % 4);
    if (_in.Next() % 8 == 0) Word("name");  // a single word left over
  }

  void Channel() {
    Word("tb::channel");
    Path(false);
    Word(_in.Pick(kProps));
    if (_in.Next() % 2 == 0) Word(_in.Pick(kChannelModes));
  }

  void ChannelOp() {
    if (_channels.empty()) return Get();
    const std::string channel = _channels[_in.Next() % _channels.size()];
    switch (_in.Next() % 11) {
      case 0:
        Word("puts");
        Word("-nonewline");
        Word(channel);
        Word(_in.Pick(kValues));
        break;
      case 1:
        Word("read");
        Word(channel);
        break;
      case 2:
        Word("read");
        Word(channel);
        Word(_in.Pick(kSizes));
        break;
      case 3:
        Word("gets");
        Word(channel);
        break;
      case 4:
        Word("seek");
        Word(channel);
        Word(_in.Pick(kCounts));
        if (_in.Next() % 2 == 0) Word(_in.Next() % 2 == 0 ? "end" : "current");
        break;
      case 5:
        Word("tell");
        Word(channel);
        break;
      case 6:
        Word("flush");
        Word(channel);
        break;
      case 7:
        Word("close");
        Word(channel);
        break;
      case 8:
        Word("fconfigure");
        Word(channel);
        Word("-translation");
        Word("binary");
        break;
      case 9:
        Word("fileevent");
        Word(channel);
        Word(_in.Next() % 2 == 0 ? "readable" : "writable");
        Word(_in.Next() % 2 == 0 ? "" : "incr ::count");
        break;
      default:
        Word("fconfigure");
        Word(channel);
        Word("-blocking");
        Word("0");
        break;
    }
  }

  void File() {
    static const char* const kOptions[] = {"open",  "end",         "close", "commit", "rollback",
                                           "load",  "save",        "views", "aside",  "autocommit",
                                           "space", "transaction", "bogus"};
    const char* option = _in.Pick(kOptions);
    Word("tb::file");
    Word(option);
    if (strcmp(option, "end") == 0) return Word(TempFile(_in.Pick(kFiles)));
    if (strcmp(option, "open") == 0 && _in.Next() % 8 == 0) return;  // the listing form
    if (_in.Next() % 16 != 0) Word(_in.Pick(kTags));
    if (strcmp(option, "open") == 0) {
      if (_in.Next() % 3 != 0) Word(TempFile(_in.Pick(kFiles)));
      for (unsigned i = _in.Next() % 3; i > 0; --i) Word(_in.Pick(kOpenOptions));
    } else if (strcmp(option, "aside") == 0) {
      Word(_in.Pick(kTags));
    } else if (strcmp(option, "transaction") == 0) {
      Word(_in.Pick(kSteadyBodies));
    } else if (strcmp(option, "commit") == 0 || strcmp(option, "rollback") == 0) {
      if (_in.Next() % 2 == 0) Word(_in.Next() % 2 == 0 ? "-full" : "-ful");
    } else if (_in.Next() % 4 == 0) {
      Word(_in.Pick(kValues));  // a stray word: a channel name that is not one, or too many
    }
  }

  std::string TempFile(const char* name) { return *name ? g_tmp + "/" + name : ""; }

  // tb::file save or load through a channel on a temporary file, opened in a mode that
  // may not suit the subcommand.
  void SaveOrLoad() {
    const bool save = _in.Next() % 2 == 0;
    const bool writable = _in.Next() % 2 == 0;
    const std::string open = "open " + g_tmp + "/stream.dat " + (writable ? "w" : "r");
    if (Tcl_Eval(_target, open.c_str()) != TCL_OK) return;  // nothing saved to read yet
    const std::string channel = Tcl_GetStringResult(_target);
    Word("tb::file");
    Word(save ? "save" : "load");
    Word(_in.Pick(kTags));
    Word(channel);
    Run();
    Tcl_Eval(_target, ("close " + channel).c_str());
    Tcl_ResetResult(_target);
    _words.clear();
  }

  void Kid() {
    if (Tcl_GetChild(_interp, "kid") == nullptr) {
      if (Tcl_Eval(_interp, "interp create kid") == TCL_OK) {
        Tcl_Interp* kid = Tcl_GetChild(_interp, "kid");
        Tb4tcl_Init(kid);
        Tcl_Eval(kid, "set ::count 0");
      }
    } else {
      Tcl_Eval(_interp, "interp delete kid");
    }
    Tcl_ResetResult(_interp);
  }

  void ObjectCmd() {
    static const char* const kOptions[] = {"get",  "set",    "insert", "delete", "exists",
                                           "find", "search", "select", "size",   "properties",
                                           "info", "open",   "close",  "loop",   "bogus"};
    const char* option = _in.Pick(kOptions);
    if (strcmp(option, "loop") == 0) return Loop();
    Word(Object());
    Word(option);
    if (strcmp(option, "select") == 0) return Criteria(_in.Next() % 4);
    if (strcmp(option, "size") == 0) {
      if (_in.Next() % 2 == 0) Word(_in.Pick(kSizes));
      return;
    }
    if (strcmp(option, "find") == 0 || strcmp(option, "search") == 0) {
      Pairs(1 + _in.Next() % 2);
      if (_in.Next() % 4 == 0) _words.pop_back();  // a property without its value
      return;
    }
    if (strcmp(option, "close") == 0 || strcmp(option, "info") == 0 ||
        strcmp(option, "properties") == 0)
      return;
    Word(_in.Pick(kCounts));
    if (strcmp(option, "delete") == 0) {
      if (_in.Next() % 2 == 0) Word(_in.Pick(kCounts));
    } else if (strcmp(option, "get") == 0 || strcmp(option, "exists") == 0) {
      Props(_in.Next() % 3);
    } else if (strcmp(option, "open") == 0) {
      Word(_in.Pick(kProps));
    } else {
      Pairs(_in.Next() % 3);
      if (_in.Next() % 4 == 0) Word(_in.Pick(kProps));  // an odd word out
    }
  }

  void ObjectView() {
    const char* option = _in.Pick(kViewOptions);
    Word(Object());
    Word("view");
    Word(option);
    const unsigned extra = _in.Next() % 4;
    for (unsigned i = 0; i < extra; ++i) {
      switch (_in.Next() % 4) {
        case 0:
          Word(Object());
          break;
        case 1:
          Word(_in.Pick(kProps));
          break;
        default:
          Word(_in.Pick(kCounts));
          break;
      }
    }
  }

  void RenameObject() {
    Word("rename");
    Word(Object());
    Word(_in.Next() % 2 == 0 ? "" : _in.Pick(kObjectNames));
  }

  // The row count of a view object, or -1 when the word names none.
  long ObjectRows(const std::string& name) {
    Tcl_CmdInfo info;
    if (!Tcl_GetCommandInfo(_target, name.c_str(), &info) ||
        info.objProc != (Tcl_ObjCmdProc*)TbView::Dispatcher)
      return -1;
    Tcl_Obj* words[2] = {Tcl_NewStringObj(name.c_str(), -1), Tcl_NewStringObj("size", -1)};
    for (Tcl_Obj* w : words) Tcl_IncrRefCount(w);
    long rows = -1;
    if (Tcl_EvalObjv(_target, 2, words, 0) == TCL_OK)
      Tcl_GetLongFromObj(nullptr, Tcl_GetObjResult(_target), &rows);
    for (Tcl_Obj* w : words) Tcl_DecrRefCount(w);
    Tcl_ResetResult(_target);
    return rows;
  }

  void Run() {
    if (_words.empty()) return;
    for (const auto& word : _words) {
      if (ObjectRows(word.first) > kMaxRows) {  // a product of products: bounded work only
        _words.clear();
        return;
      }
    }
    std::vector<Tcl_Obj*> objv;
    for (const auto& word : _words) {
      Tcl_Obj* obj = word.second;
      if (obj == nullptr) obj = Tcl_NewStringObj(word.first.data(), (int)word.first.size());
      Tcl_IncrRefCount(obj);
      objv.push_back(obj);
    }
    const int code = Tcl_EvalObjv(_target, (int)objv.size(), objv.data(), TCL_EVAL_GLOBAL);
    if (g_trace) Trace(objv, code);
    for (Tcl_Obj* word : objv) Tcl_DecrRefCount(word);
    if (code == TCL_OK && _target == _interp) Remember(Tcl_GetObjResult(_interp));
    Tcl_ResetResult(_target);
    _words.clear();
  }

  // With TB_FUZZ_TRACE set, each command and its outcome go to standard error, so that a
  // crashing input can be read as the script it stands for.
  void Trace(const std::vector<Tcl_Obj*>& objv, int code) {
    Tcl_Obj* list = Tcl_NewListObj((int)objv.size(), objv.data());
    Tcl_IncrRefCount(list);
    fprintf(stderr, "%s%s\n  -> %d %.200s\n",
            _target == _interp ? "" : "kid: ", Tcl_GetString(list), code,
            Tcl_GetStringResult(_target));
    Tcl_DecrRefCount(list);
  }

  // Keeps results that later commands can name: cursors, view objects and channels.
  void Remember(Tcl_Obj* result) {
    const std::string text = Tcl_GetString(result);
    if (text.empty() || text.size() > 64) return;
    if (text.compare(0, 2, "tb") == 0 && text.find_first_not_of("0123456789", 2) == text.npos &&
        text.size() > 2) {
      if (_channels.size() < kMaxPool) _channels.push_back(text);
      return;
    }
    if (ObjectRows(text) >= 0) {
      if (_objects.size() < kMaxPool) _objects.push_back(text);
      return;
    }
    if (_results.size() >= kMaxPool) {
      Tcl_DecrRefCount(_results.front());
      _results.erase(_results.begin());
    }
    Tcl_IncrRefCount(result);
    _results.push_back(result);
  }

  void ReleasePool() {
    for (Tcl_Obj* obj : _results) Tcl_DecrRefCount(obj);
    _results.clear();
  }

  Input& _in;
  Tcl_Interp* _interp = nullptr;
  Tcl_Interp* _target = nullptr;
  // The words of the command being built: text, and an object to pass instead, if any.
  std::vector<std::pair<std::string, Tcl_Obj*>> _words;
  std::vector<Tcl_Obj*> _results;
  std::vector<std::string> _objects;
  std::vector<std::string> _channels;
};

void RemoveTempFiles() {
  for (const char* name : {"a.dat", "b.dat", "stream.dat", "junk.dat"})
    unlink((g_tmp + "/" + name).c_str());
}

void RemoveTempDir() {
  RemoveTempFiles();
  rmdir(g_tmp.c_str());
}

void ResetTempDir() {
  RemoveTempFiles();
  FILE* junk = fopen((g_tmp + "/junk.dat").c_str(), "wb");
  if (junk != nullptr) {
    fputs("not a datafile, but not empty either\n", junk);
    fclose(junk);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  Tcl_FindExecutable((*argv)[0]);
  char pattern[] = "/tmp/tb_fuzz.XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) abort();
  g_tmp = dir;
  atexit(RemoveTempDir);
  g_trace = getenv("TB_FUZZ_TRACE") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  ResetTempDir();
  const bool poolOutlivesInterp = in.Next() % 2 == 1;
  Session session(in);
  if (session.Start()) {
    for (int i = 0; i < kMaxOps && !in.Empty(); ++i) session.Step();
  } else {
    abort();  // the fixture itself failed: nothing else would be tested
  }
  session.Finish(poolOutlivesInterp);
  return 0;
}
