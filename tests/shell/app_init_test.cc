// Application init's last step: adopting a main.tcl found inside the executable's path as the
// startup script, with argv0/argv/argc fixed up as a script started from the command line
// would see them. The executable's path is pointed at a scratch directory standing in for a
// mounted payload.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/shell.h"

namespace {

namespace fs = std::filesystem;

std::string GlobalVar(Tcl_Interp* interp, const char* name) {
  const char* value = Tcl_GetVar(interp, name, TCL_GLOBAL_ONLY);
  return value != nullptr ? value : "<unset>";
}

std::string StartupScript() {
  Tcl_Obj* path = Tcl_GetStartupScript(nullptr);
  return path != nullptr ? Tcl_GetString(path) : "<none>";
}

class AdoptStartupScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vessel-appinit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    interp_ = Tcl_CreateInterp();
  }
  void TearDown() override {
    Tcl_DeleteInterp(interp_);
    Tcl_SetStartupScript(nullptr, nullptr);
    fs::remove_all(dir_);
  }

  // Makes `info nameofexecutable` a directory, with or without a main.tcl in it.
  std::string FakeExecutable(bool with_main) {
    const fs::path exe = dir_ / "installer";
    fs::create_directory(exe);
    if (with_main) std::ofstream(exe / "main.tcl") << "# payload\n";
    Tcl_FindExecutable(exe.c_str());
    return exe.string();
  }

  // What Tcl_Main leaves behind for a command line (argv[0] is the runtime itself).
  void StartAs(const char* argv0, const char* argv, int argc, const char* named_script) {
    Tcl_SetVar(interp_, "argv0", argv0, TCL_GLOBAL_ONLY);
    Tcl_SetVar(interp_, "argv", argv, TCL_GLOBAL_ONLY);
    Tcl_SetVar2Ex(interp_, "argc", nullptr, Tcl_NewIntObj(argc), TCL_GLOBAL_ONLY);
    Tcl_SetVar(interp_, "tcl_interactive", "1", TCL_GLOBAL_ONLY);
    Tcl_SetVar(interp_, "errorInfo", "left over", TCL_GLOBAL_ONLY);
    Tcl_SetStartupScript(named_script ? Tcl_NewStringObj(named_script, -1) : nullptr, nullptr);
  }

  fs::path dir_;
  Tcl_Interp* interp_ = nullptr;
};

struct CommandLineCase {
  const char* label;
  const char* argv0;  // as Tcl_Main sets it
  const char* argv;
  int argc;
  const char* named_script;  // the startup script Tcl_Main took from the command line
  const char* expected_argv;
  const char* expected_argc;
};

const CommandLineCase kCommandLines[] = {
    {"script named", "script.tcl", "a b", 2, "script.tcl", "script.tcl a b", "3"},
    {"option first", "/opt/vessel", "-x y", 2, nullptr, "-x y", "2"},
    {"no arguments", "/opt/vessel", "", 0, nullptr, "", "0"},
};

TEST_F(AdoptStartupScriptTest, PayloadMainRunsInsteadOfCommandLine) {
  const std::string main_tcl = FakeExecutable(true) + "/main.tcl";
  for (const CommandLineCase& c : kCommandLines) {
    SCOPED_TRACE(c.label);
    StartAs(c.argv0, c.argv, c.argc, c.named_script);
    Vessel_AdoptPayloadStartupScript(interp_);
    EXPECT_EQ(StartupScript(), main_tcl);
    EXPECT_EQ(GlobalVar(interp_, "argv0"), main_tcl);
    EXPECT_EQ(GlobalVar(interp_, "argv"), c.expected_argv);
    EXPECT_EQ(GlobalVar(interp_, "argc"), c.expected_argc);
    EXPECT_EQ(GlobalVar(interp_, "tcl_interactive"), "0");
    EXPECT_EQ(GlobalVar(interp_, "errorInfo"), "");
    EXPECT_STREQ(Tcl_GetStringResult(interp_), "");
  }
}

TEST_F(AdoptStartupScriptTest, WithoutPayloadMainNothingChanges) {
  FakeExecutable(false);
  for (const CommandLineCase& c : kCommandLines) {
    SCOPED_TRACE(c.label);
    StartAs(c.argv0, c.argv, c.argc, c.named_script);
    Vessel_AdoptPayloadStartupScript(interp_);
    EXPECT_EQ(StartupScript(), c.named_script ? c.named_script : "<none>");
    EXPECT_EQ(GlobalVar(interp_, "argv0"), c.argv0);
    EXPECT_EQ(GlobalVar(interp_, "argv"), c.argv);
    EXPECT_EQ(GlobalVar(interp_, "argc"), std::to_string(c.argc));
    EXPECT_EQ(GlobalVar(interp_, "tcl_interactive"), "1");
    // The script's top-level `continue` leaves an error trace that must not survive.
    EXPECT_EQ(GlobalVar(interp_, "errorInfo"), "");
    EXPECT_STREQ(Tcl_GetStringResult(interp_), "");
  }
}

}  // namespace
