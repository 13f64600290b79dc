// `tabula verify EXE [--key PUBKEY]`: an installer checked whole (payload::VerifyInstaller).
#include <string>

#include "payload/operations.h"
#include "tools/cli.h"

namespace cli {

int Verify(int argc, char** argv) {
  std::string exe, keyFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--key" && i + 1 < argc) {
      keyFile = argv[++i];
    } else {
      const int status = TakeOperand(argv[0], arg, {&exe}, "more than one installer given");
      if (status >= 0) return status;
    }
  }
  if (exe.empty()) return Usage(argv[0], "needs an installer");
  return payload::VerifyInstaller(exe, keyFile);
}

}  // namespace cli
