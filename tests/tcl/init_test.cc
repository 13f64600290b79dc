// The package entry points from C, for what scripts cannot reach: running the package init
// twice in one interpreter (Tcl loads a package once per interpreter), cursor values held
// by C code past their interpreter's end, and the dispatcher's guard against being called
// for another interpreter.
#include <gtest/gtest.h>

#include <string>

#include "tcl/commands.h"
#include "tcl/tb4tcl.h"

namespace {

class TclEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Tcl_FindExecutable(nullptr); }
};

const ::testing::Environment* const kTclEnvironment =
    ::testing::AddGlobalTestEnvironment(new TclEnvironment);

// An interpreter with the package loaded, deleted at the end of the test.
class Interp {
 public:
  Interp() : _interp(Tcl_CreateInterp()) { EXPECT_EQ(Tb4tcl_Init(_interp), TCL_OK); }
  ~Interp() {
    if (_interp != nullptr) Tcl_DeleteInterp(_interp);
  }
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  Tcl_Interp* get() const { return _interp; }
  void Delete() {
    Tcl_DeleteInterp(_interp);
    _interp = nullptr;
  }

  // The result of a script that must succeed.
  std::string Eval(const char* script) {
    EXPECT_EQ(Tcl_Eval(_interp, script), TCL_OK) << Tcl_GetStringResult(_interp);
    return Tcl_GetStringResult(_interp);
  }
  // The message of a script that must fail.
  std::string Error(const char* script) {
    EXPECT_EQ(Tcl_Eval(_interp, script), TCL_ERROR);
    return Tcl_GetStringResult(_interp);
  }

 private:
  Tcl_Interp* _interp;
};

TEST(PackageInit, RunningItAgainReplacesTheCommandsAndKeepsTheStorages) {
  Interp in;
  in.Eval("tb::file open m; tb::set m.v!0 a 1; set c m.v!0; tb::get $c a; rename tb::get {}");
  ASSERT_EQ(Tb4tcl_Init(in.get()), TCL_OK);
  ASSERT_EQ(Tb_Init(in.get()), TCL_OK);
  EXPECT_EQ(in.Eval("tb::get $c a"), "1");
  EXPECT_EQ(in.Eval("tb::file open"), "m {}");
  EXPECT_EQ(in.Eval("llength [info commands tb::*]"), "10");
  EXPECT_EQ(in.Eval("package provide Tb4tcl"), "2.4.9.2");
}

TEST(PackageInit, ACursorHeldPastItsInterpreterIsParsedAgainElsewhere) {
  Tcl_Obj* cursor;
  {
    Interp first;
    first.Eval("tb::file open m; tb::set m.v!0 a 1; set c [string trim { m.v!0 }]; tb::get $c a");
    cursor = Tcl_GetVar2Ex(first.get(), "c", nullptr, 0);
    ASSERT_NE(cursor, nullptr);
    Tcl_IncrRefCount(cursor);
    EXPECT_STREQ(cursor->typePtr->name, "tbCursor");
  }
  Interp second;
  Tcl_SetVar2Ex(second.get(), "c", nullptr, cursor, 0);
  EXPECT_EQ(second.Error("tb::get $c a"),
            "view index is out of range: tag \"m\" is not open (tb::file open)");
  second.Eval("tb::file open m; tb::set m.v!0 a 2");
  EXPECT_EQ(second.Eval("tb::get $c a"), "2");
  Tcl_DecrRefCount(cursor);
}

TEST(PackageInit, ATemporaryRowHeldPastItsInterpreterIsFreedSafely) {
  Tcl_Obj* row;
  {
    Interp in;
    in.Eval("set r [tb::row create name x]");
    row = Tcl_GetVar2Ex(in.get(), "r", nullptr, 0);
    Tcl_IncrRefCount(row);
  }
  EXPECT_STREQ(Tcl_GetString(row), "_._!1._!0");
  Tcl_DecrRefCount(row);
}

TEST(PackageInit, TheDispatcherServesOnlyItsOwnInterpreter) {
  Interp a;
  Interp b;
  Tcl_CmdInfo info;
  ASSERT_TRUE(Tcl_GetCommandInfo(a.get(), "tb::file", &info));
  Tcl_Obj* words[] = {Tcl_NewStringObj("tb::file", -1), Tcl_NewStringObj("open", -1)};
  for (Tcl_Obj* word : words) Tcl_IncrRefCount(word);
  EXPECT_EQ(info.objProc(info.objClientData, b.get(), 2, words), TCL_ERROR);
  EXPECT_STREQ(Tcl_GetStringResult(b.get()), "Initialization error in dispatcher");
  EXPECT_EQ(TbTcl::Dispatcher(nullptr, b.get(), 2, words), TCL_ERROR);
  for (Tcl_Obj* word : words) Tcl_DecrRefCount(word);
}

TEST(PackageInit, CommandsGoWithTheirInterpreterWhileOthersStay) {
  Interp a;
  Interp b;
  a.Eval("tb::file open s {} -shared; tb::set s.v!0 a 1");
  EXPECT_EQ(b.Eval("tb::get s.v!0 a"), "1");
  a.Delete();
  EXPECT_EQ(b.Error("tb::get s.v!0 a"),
            "view index is out of range: tag \"s\" is not open (tb::file open)");
  EXPECT_EQ(b.Eval("tb::file open"), "");
}

}  // namespace
